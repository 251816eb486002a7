// In-page simulation of the desktop program, used when the page runs in an
// ordinary browser (development and previews). Never used inside the program.
import { MOCK_EMAIL, MOCK_MASTER_PASSWORD, MOCK_SECRET_KEY } from "./mockAccount";
import type { VaultDocument, VaultEntry } from "./types";

/** A rejection as the program's page gets one: the text, with its kind beside it. */
function rejection(text: string, kind: string) {
  return Object.freeze({ message: text, kind, status: 0, toString: () => text });
}

type Handler = (payload: unknown) => void;
type Args = Record<string, unknown>;

const DELAY_MS = 40;
const VIEWS = new Set(["get_unlocked_vault_cmd", "sync_vault_cmd", "unlock_cloud_vault_cmd", "unlock_vault_cmd", "login_and_sync_vault_cmd"]);
const DAY = 86_400_000;

function isoDaysAgo(days: number): string {
  return new Date(Date.now() - days * DAY).toISOString();
}

function entry(partial: Partial<VaultEntry> & { id: string; name: string; category: string }): VaultEntry {
  return {
    vault_id: "personal",
    username: null,
    password: null,
    secret_key: null,
    totp_secret: null,
    url: null,
    notes: null,
    favorite: false,
    identity: null,
    updated_at: isoDaysAgo(1),
    deleted_at: null,
    history: [],
    ...partial,
  };
}

function sampleVault(): VaultDocument {
  return {
    vaults: [
      { id: "personal", name: "Personal vault", kind: "personal", updated_at: isoDaysAgo(30), deleted_at: null },
      { id: "8d1f4f7e-2a55-4e0e-9a57-7d3c1d9e0b11", name: "Studio", kind: "work", updated_at: isoDaysAgo(12), deleted_at: null },
    ],
    entries: [
      entry({ id: "e1", name: "GitHub", category: "Login", username: "ana-souza", password: "t7#Lq9!vRw2@pXz4", url: "https://github.com", totp_secret: "JBSWY3DPEHPK3PXP", favorite: true, updated_at: isoDaysAgo(0), created_at: isoDaysAgo(200),
        history: [
          { timestamp: isoDaysAgo(3), name: "GitHub", category: "Login", username: "ana-souza", password: "ghp-Old-Pass-2025", secret_key: null, totp_secret: "JBSWY3DPEHPK3PXP", url: "https://github.com", notes: null, identity: null, favorite: true },
          { timestamp: isoDaysAgo(45), name: "GitHub", category: "Login", username: "ana.souza", password: "github123", secret_key: null, totp_secret: null, url: "github.com", notes: "Personal account", identity: null, favorite: false },
        ] }),
      entry({ id: "e2", name: "Figma", category: "Login", username: "ana@studio.design", password: "Figma2024", url: "figma.com", updated_at: isoDaysAgo(3) }),
      entry({ id: "e3", name: "Nubank", category: "Card", username: "ANA M SOUZA", password: "5162 9100 4432 1187", notes: "Expires 09/29", updated_at: isoDaysAgo(9) }),
      entry({ id: "e4", name: "Wi-Fi passwords", category: "Note", notes: "Home: maré-alta-2019\nOffice: ask reception", updated_at: isoDaysAgo(20) }),
      entry({ id: "e5", name: "Ana Souza", category: "Identity", identity: { full_name: "Ana Martins Souza", email: MOCK_EMAIL, phone: "+55 11 98765-4321", document_id: "123.456.789-09", address: "Rua Augusta, 1500, São Paulo" }, updated_at: isoDaysAgo(40) }),
      entry({ id: "e6", name: "Deploy server (ssh)", category: "Login", username: "deploy", password: "Figma2024", url: "ssh://deploy.studio.internal", updated_at: isoDaysAgo(400) }),
    ],
    stored_passkeys: [],
    attachment_refs: [
      { id: "att-sample", entry_id: "e1", vault_id: "personal", display_name: "github-recovery-codes.pdf", content_type: "application/pdf", ciphertext_size_bytes: 18_734, deleted_at: null },
    ],
    sharing_keypair: null,
    recipient_key_pins: [],
    security_findings: [],
    environment_revisions: [],
  };
}

interface MockEnvironment {
  id: string;
  name: string;
  updated_at: string;
  variables: Array<{ name: string; value: string; masked: boolean }>;
}

function sampleEnvironments(): MockEnvironment[] {
  return [
    {
      id: "3f6c2a1e-9b7d-4c5e-8a21-6d0f4b9e7c13",
      name: "studio-web (development)",
      updated_at: isoDaysAgo(2),
      variables: [
        { name: "DATABASE_URL", value: "postgres://studio:dev-pass-4431@localhost:5432/studio", masked: true },
        { name: "STRIPE_SECRET_KEY", value: "sk_test_51Hx9mockKey", masked: true },
        { name: "LOG_LEVEL", value: "debug", masked: false },
      ],
    },
    { id: "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", name: "studio-web (staging)", updated_at: isoDaysAgo(6), variables: [] },
  ];
}

const MOCK_SESSION_CONTEXT = { auth_generation: "1", plaintext_generation: "1", email: MOCK_EMAIL, server_url: "mock" };

interface Account {
  password: string;
  secretKey: string;
}

class MockBackEnd {
  private listeners = new Map<string, Set<Handler>>();
  private accounts = new Map<string, Account>([[MOCK_EMAIL, { password: MOCK_MASTER_PASSWORD, secretKey: MOCK_SECRET_KEY }]]);
  private readyDevices = new Set<string>([MOCK_EMAIL]);
  private vault: VaultDocument | null = null;
  private stored: VaultDocument = sampleVault();
  private autostart = false;
  // The local-only vault: its credentials and what its file holds.
  private localVault: { password: string; secretKey: string; stored: VaultDocument } | null = null;
  private heldLocal = false;
  private environments: MockEnvironment[] = sampleEnvironments();
  private quota = { used_bytes: 512, limit_bytes: 1_073_741_824, can_upload: true };
  private attachmentCount = 0;
  /** Answers the next file dialogs give, in order (previews and tests stage them). */
  readonly dialogAnswers: Array<string | null> = [];

  /** Fills the stored vault with many generated logins (list previews at scale). */
  seedEntries(count: number): void {
    const entries: VaultEntry[] = [];
    const now = Date.now();
    for (let i = 0; i < count; i++) {
      entries.push(
        entry({
          id: `seed-${i}`,
          name: `Service ${String(i).padStart(5, "0")}`,
          category: i % 7 === 0 ? "Note" : "Login",
          username: `user${i}@example.com`,
          password: i % 3 === 0 ? "short" : `Seeded-${i}-Passphrase!`,
          url: `https://service${i}.example.com`,
          updated_at: new Date(now - i * 60_000).toISOString(),
        }),
      );
    }
    this.stored = { ...this.stored, entries };
    if (this.vault) this.vault = structuredClone(this.stored);
  }

  setQuota(quota: { used_bytes: number; limit_bytes: number; can_upload: boolean }): void {
    this.quota = { ...quota };
  }
  private confirmedRecipients = new Set<string>();
  private shareLinks: Array<{ id: string; created_at: number; expires_at: number; max_claims: number; claim_count: number; revoked: boolean }> = [];

  /** What a background sync does: the held vault gains an entry from elsewhere. */
  syncIn(entry: VaultEntry): void {
    if (!this.vault) return;
    this.vault = { ...this.vault, entries: [...this.vault.entries, entry] };
    this.stored = structuredClone(this.vault);
    // The page's reload after a sync is slow on a busy machine; act it out.
    this.slowReads = 1;
  }

  private slowReads = 0;
  /** Saves so far: the mark of the copy last saved. */
  private saves = 0;

  listen(event: string, handler: Handler): () => void {
    const set = this.listeners.get(event) ?? new Set<Handler>();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown = null): void {
    if (event === "agent-unlock-request" && payload && typeof payload === "object") this.waitingAgentRequest = payload as Args;
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  /** The last request that waited for the unlock, sent again with its entry once presented. */
  private waitingAgentRequest: Args | null = null;
  readonly calls: Array<{ name: string; args: Args }> = [];
  /** The next call of a command rejects with this text (previews of failures). */
  readonly failures = new Map<string, string | ReturnType<typeof rejection>>();

  /** Commands whose answers wait until released: a browser test looks at the page meanwhile. */
  private readonly held = new Map<string, Array<() => void>>();
  hold(name: string): void {
    if (!this.held.has(name)) this.held.set(name, []);
  }
  release(name: string): void {
    const waiting = this.held.get(name) ?? [];
    this.held.delete(name);
    for (const answer of waiting) answer();
  }

  /** Calls not yet answered: a browser test waits for none before it looks. */
  private unanswered = 0;
  idle(): boolean {
    return this.unanswered === 0;
  }

  async invoke(name: string, args: Args): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args) });
    this.unanswered += 1;
    try {
      const slow = name === "get_unlocked_vault_cmd" && this.slowReads > 0;
      if (slow) this.slowReads -= 1;
      await new Promise((resolve) => setTimeout(resolve, slow ? 15 * DELAY_MS : DELAY_MS));
      const waiting = this.held.get(name);
      if (waiting) await new Promise<void>((resolve) => waiting.push(resolve));
      const failure = this.failures.get(name);
      if (failure !== undefined) {
        this.failures.delete(name);
        throw failure;
      }
      const value = this.answer(name, args);
      // Every vault view names the saved copy it shows, as the program's do.
      return VIEWS.has(name) && value ? { ...(value as object), view_mark: `mark-${this.saves}` } : value;
    } finally {
      this.unanswered -= 1;
    }
  }

  /** The security commands over the held vault, roughly as the program answers them. */
  private security(name: string, a: Args): unknown {
    if (!this.vault) throw rejection("Vault is locked", "locked");
    const vault = this.vault;
    const scope = vault.entries.filter((e) => !e.deleted_at && (!a.vaultId || e.vault_id === a.vaultId));
    const logins = scope.filter((e) => e.category === "Login" && e.password);
    const findings = vault.security_findings as Array<Record<string, unknown>>;
    const finding = (entry: VaultEntry, type: string, severity: string, reason: string, action: string) => ({
      id: crypto.randomUUID(),
      entry_id: entry.id,
      finding_type: type,
      severity,
      reason: `${entry.name}: ${reason}`,
      recommended_action: action,
      created_at: new Date().toISOString(),
      updated_at: new Date().toISOString(),
      dismissed: false,
    });
    switch (name) {
      case "run_security_scan_cmd": {
        const kept = findings.filter((f) => f.dismissed || f.finding_type === "BreachedPassword");
        const key = (f: Record<string, unknown>) => `${f.entry_id}|${f.finding_type}`;
        const keys = new Set(kept.map(key));
        const counts = new Map<string, number>();
        for (const login of logins) counts.set(login.password!, (counts.get(login.password!) ?? 0) + 1);
        const fresh = logins.flatMap((login) => [
          ...(login.password!.length < 12 ? [finding(login, "WeakPassword", "High", "senha curta ou simples.", "Gere uma senha forte com 16+ caracteres.")] : []),
          ...((counts.get(login.password!) ?? 0) > 1 ? [finding(login, "ReusedPassword", "High", "senha usada em mais de um login.", "Use uma senha única para cada site.")] : []),
          ...(!login.totp_secret ? [finding(login, "MissingTotp", "Low", "sem autenticação em dois fatores.", "Ative o TOTP neste serviço.")] : []),
        ]);
        vault.security_findings = [...kept, ...fresh.filter((f) => !keys.has(key(f)))];
        return structuredClone(vault.security_findings);
      }
      case "check_breached_passwords_cmd": {
        const skip = new Set(findings.filter((f) => f.dismissed && f.finding_type === "BreachedPassword").map((f) => f.entry_id));
        const hits = logins.filter((login) => login.password === "Figma2024" && !skip.has(login.id));
        vault.security_findings = [
          ...findings,
          ...hits.map((login) => finding(login, "BreachedPassword", "Critical", "senha encontrada em vazamentos públicos.", "Troque esta senha agora.")),
        ];
        return hits.map((login) => login.id);
      }
      case "get_active_security_findings_cmd": {
        const ids = new Set(scope.map((e) => e.id));
        return structuredClone(findings.filter((f) => !f.dismissed && (!a.vaultId || ids.has(String(f.entry_id)))));
      }
      case "dismiss_security_finding_cmd": {
        const target = findings.find((f) => f.id === a.findingId);
        if (!target) throw "Finding not found";
        target.dismissed = true;
        return null;
      }
      default: {
        const open = findings.filter((f) => !f.dismissed);
        const reused = logins.filter((login) => open.some((f) => f.entry_id === login.id && f.finding_type === "ReusedPassword"));
        const groups = ["BreachedPassword", "WeakPassword", "ReusedPassword", "MissingTotp"]
          .map((type) => ({ type, count: open.filter((f) => f.finding_type === type).length }))
          .filter((g) => g.count > 0);
        return {
          score: Math.max(0, 100 - open.length * 9),
          total_active_logins: logins.length,
          priorities: open
            .filter((f) => f.finding_type !== "MissingTotp")
            .map((f, at) => ({ priority_rank: at + 1, entry_id: f.entry_id, finding_type: f.finding_type, severity: f.severity, risk_score: f.severity === "Critical" ? 95 : 70 - at * 4, group_key: f.finding_type, reason: f.reason, recommended_action: f.recommended_action })),
          groups: groups.map((g) => ({ key: g.type, label: { BreachedPassword: "Senhas vazadas", WeakPassword: "Senhas fracas", ReusedPassword: "Senhas reutilizadas", MissingTotp: "Sem 2FA" }[g.type], finding_count: g.count, highest_severity: "High", risk_score: 60 })),
          reuse_clusters: reused.length > 1 ? [{ cluster_id: "c1", cluster_label: `${reused.length} logins com a mesma senha`, entry_ids: reused.map((e) => e.id), entry_names: reused.map((e) => e.name), exposure_count: reused.length, risk_score: 70 }] : [],
          passkey_opportunities_available: logins.length > 0,
        };
      }
    }
  }

  private unlockWith(email: string, password: string): VaultDocument {
    const account = this.accounts.get(email.trim().toLowerCase());
    if (!account || !this.readyDevices.has(email.trim().toLowerCase())) {
      throw rejection(
        'Este dispositivo ainda nao tem a Secret Key salva. Use "Usar outra conta" e entre com email, senha e Secret Key uma vez.',
        "not_signed_in",
      );
    }
    if (account.password !== password) throw "Failed to unwrap account key";
    this.vault = structuredClone(this.stored);
    this.heldLocal = false;
    setTimeout(() => this.emit("vault-unlocked"), 0);
    setTimeout(() => this.emit("sync-status", "synced"), 300);
    return structuredClone(this.vault);
  }

  private initializeLocal(a: Args): null {
    const password = String(a.password ?? "");
    const secretKey = String(a.secretKey ?? "").replace(/[-\s]/g, "").toUpperCase();
    if ([...password].length < 12) throw "Master password must be at least 12 characters.";
    if (secretKey.length !== 40) throw "Secret Key deve ter 40 caracteres (8 grupos de 5)";
    if (this.localVault) throw "Local vault already exists. Unlock and sync it before replacing it.";
    this.localVault = { password, secretKey, stored: { ...sampleVault(), vaults: sampleVault().vaults.slice(0, 1), entries: [] } };
    this.vault = structuredClone(this.localVault.stored);
    this.heldLocal = true;
    return null;
  }

  private unlockLocal(a: Args): VaultDocument {
    if (!this.localVault) throw `Vault file not found at ${String(a.path ?? "")}`;
    if (a.secretKey === null || a.secretKey === undefined) throw "Secret Key required to unlock";
    const typed = String(a.secretKey).replace(/[-\s]/g, "").toUpperCase();
    if (a.password !== this.localVault.password || typed !== this.localVault.secretKey) {
      throw "Failed to unwrap account key (wrong password?): aead open failed";
    }
    this.vault = structuredClone(this.localVault.stored);
    this.heldLocal = true;
    return structuredClone(this.vault);
  }

  private mutateEnvironment(input: Args): { environment_id: string | null } {
    const now = new Date().toISOString();
    const target = this.environments.find((e) => e.id === input.id);
    const needTarget = () => {
      if (!target) throw "Environment not found";
      target.updated_at = now;
      return target;
    };
    let changed: string | null;
    switch (input.operation) {
      case "create": {
        const created = { id: crypto.randomUUID(), name: String(input.name), updated_at: now, variables: [] };
        this.environments.push(created);
        changed = created.id;
        break;
      }
      case "rename":
        needTarget().name = String(input.name);
        changed = target!.id;
        break;
      case "delete":
        needTarget();
        this.environments = this.environments.filter((e) => e !== target);
        changed = target!.id;
        break;
      case "unset": {
        const env = needTarget();
        if (!env.variables.some((v) => v.name === input.name)) throw "Variable not found";
        env.variables = env.variables.filter((v) => v.name !== input.name);
        changed = env.id;
        break;
      }
      case "set": {
        const env = needTarget();
        const variable = { name: String(input.name), value: String(input.value), masked: input.masked !== false };
        const at = env.variables.findIndex((v) => v.name === variable.name);
        if (at >= 0) env.variables[at] = variable;
        else env.variables.push(variable);
        changed = env.id;
        break;
      }
      default:
        throw "Unknown environment operation";
    }
    const revisions = this.environments.map((e) => ({ id: e.id, updated_at: e.updated_at }));
    if (this.vault) this.vault = { ...this.vault, environment_revisions: revisions };
    this.stored = { ...this.stored, environment_revisions: revisions };
    return { environment_id: changed };
  }

  private answer(name: string, a: Args): unknown {
    const email = String(a.email ?? "").trim().toLowerCase();
    switch (name) {
      case "get_default_vault_path_cmd":
        return "C:\\Users\\ana\\AppData\\Roaming\\pemberdax\\vault.db";
      case "vault_file_kind_cmd":
        return this.localVault ? "local" : "absent";
      case "generate_secret_key_cmd": {
        const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        const bytes = crypto.getRandomValues(new Uint8Array(40));
        const symbols = [...bytes].map((b) => alphabet[b & 31]).join("");
        return symbols.match(/.{5}/g)!.join("-");
      }
      case "is_unlocked_cmd":
        return this.vault !== null;
      case "is_device_ready_cmd":
        return this.readyDevices.has(email);
      case "restore_cloud_session_cmd":
        return this.readyDevices.has(email);
      case "unlock_cloud_vault_cmd":
        return this.unlockWith(email, String(a.password ?? ""));
      case "initialize_vault_cmd":
        return this.initializeLocal(a);
      case "unlock_vault_cmd":
        return this.unlockLocal(a);
      case "login_and_sync_vault_cmd": {
        const account = this.accounts.get(email);
        if (!account || account.password !== a.password || account.secretKey !== a.secretKey) {
          throw "Login finish failed: invalid credentials";
        }
        this.readyDevices.add(email);
        return this.unlockWith(email, String(a.password));
      }
      case "register_user_cmd": {
        if (this.accounts.has(email)) throw "Registration failed (409): account already exists";
        this.accounts.set(email, { password: String(a.password), secretKey: String(a.secretKey) });
        this.readyDevices.add(email);
        this.stored = { ...sampleVault(), entries: [] };
        this.vault = structuredClone(this.stored);
        return a.secretKey;
      }
      case "sync_vault_cmd":
        if (!this.vault) {
          if (a.force && a.password) return this.unlockWith(email, String(a.password));
          throw "No vault loaded";
        }
        return structuredClone(this.vault);
      case "get_unlocked_vault_cmd":
        return this.vault ? structuredClone(this.vault) : null;
      case "save_vault_cmd":
        if (!this.vault) throw rejection("Vault is locked", "locked");
        this.vault = structuredClone(a.vault as VaultDocument);
        this.saves += 1;
        this.stored = structuredClone(this.vault);
        if (this.heldLocal && this.localVault) this.localVault.stored = structuredClone(this.vault);
        setTimeout(() => this.emit("sync-status", "syncing"), 50);
        setTimeout(() => this.emit("sync-status", "synced"), 600);
        return { view_mark: `mark-${this.saves}` };
      case "lock_vault_cmd":
        this.vault = null;
        this.heldLocal = false;
        setTimeout(() => this.emit("vault-locked"), 0);
        return null;
      case "remove_account_from_device_cmd":
        this.readyDevices.delete(email);
        this.vault = null;
        return null;
      case "replace_local_vault_from_remote_cmd":
        return "C:\\Users\\ana\\AppData\\Roaming\\pemberdax\\vault.db.backup-1";
      case "accept_pairing_cmd":
        throw rejection("Pairing not approved yet (pending)", "pending");
      case "create_pairing_cmd":
        return {
          pairing_id: "mock-pairing",
          qr_payload: JSON.stringify({ type: "pemberdax-pair", pairing_id: "mock-pairing", pairing_secret: "mock-secret" }),
          expires_at: Math.floor(Date.now() / 1000) + 300,
          pairing_secret: "mock-secret",
        };
      case "generate_password_cmd": {
        const chars = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&*";
        const bytes = crypto.getRandomValues(new Uint8Array(Number(a.length ?? 20)));
        return [...bytes].map((b) => chars[b % chars.length]).join("");
      }
      case "is_autostart_enabled_cmd":
        return this.autostart;
      case "toggle_autostart_cmd":
        this.autostart = !this.autostart;
        return this.autostart;
      case "list_devices_cmd":
        return [{ id: "d1", name: "Pemberdax Desktop", trusted_at: isoDaysAgo(30), revoked_at: null }];
      case "get_bridge_token_cmd":
        return "mock-bridge-token";
      case "read_agent_audit_log_cmd":
      case "list_agents_cmd":
      case "list_trusted_agents_cmd":
        return [];
      case "run_security_scan_cmd":
      case "check_breached_passwords_cmd":
      case "get_active_security_findings_cmd":
      case "dismiss_security_finding_cmd":
      case "run_advanced_security_audit_cmd":
        return this.security(name, a);
      case "read_local_agent_id_cmd":
        return null;
      case "list_project_environments_cmd":
        return {
          session_context: MOCK_SESSION_CONTEXT,
          environments: this.environments.map((e) => ({
            id: e.id,
            name: e.name,
            updated_at: e.updated_at,
            variables: e.variables.map((v) => ({ name: v.name, masked: v.masked })),
          })),
        };
      case "reveal_environment_variable_cmd": {
        const found = this.environments.find((e) => e.id === a.id)?.variables.find((v) => v.name === a.name);
        if (!found) throw "Variable not found";
        return found.value;
      }
      case "mutate_project_environment_cmd":
        return this.mutateEnvironment((a.input ?? {}) as Args);
      case "approve_agent_register_cmd":
        return { agent_id: "7f3a9c2e".repeat(8), agent_token: "0d4b8e1f".repeat(8) };
      case "approve_agent_request_cmd":
      case "approve_agent_request_after_unlock_cmd":
        if (typeof a.approvalDigest !== "string" || !a.approvalDigest) throw "approval digest is required: approve the request as it was shown";
        return { exit_code: 0, status: "success", stderr: "", stdout: "" };
      case "present_agent_request_after_unlock_cmd": {
        const waiting = this.waitingAgentRequest;
        if (!waiting || waiting.request_id !== a.requestId) throw "request is not awaiting unlock";
        const payload = { ...waiting, entry: { id: "mock-entry", name: "GitHub" }, awaiting_unlock: true, entry_resolved: true, approval_digest: "mock-digest-after-unlock" };
        setTimeout(() => this.emit("agent-request", payload), 0);
        return payload;
      }
      case "start_agent_register_cmd":
        return "mock-register";
      case "generate_mcp_config_cmd": {
        const native = typeof a.nativeAgentId === "string";
        const server = native
          ? { command: "quarn-mcp", args: [], env: { QUARN_AGENT_ID: a.nativeAgentId } }
          : { command: "npx", args: ["-y", "pemberdax-mcp-server"] };
        return {
          config: JSON.stringify({ mcpServers: { quarn: server } }, null, 2),
          path_hint: a.target === "claude" ? "%APPDATA%\\Claude\\claude_desktop_config.json" : "%USERPROFILE%\\.cursor\\mcp.json",
          install_hint: native ? "Put quarn-mcp.exe in a folder on PATH." : "Needs Node.js 18+ (npx included).",
          releases_url: "https://pemberdax.app/downloads/mcp/latest",
        };
      }
      // Sharing: a recipient with a key unless the address says otherwise,
      // links kept for the preview's lifetime, an empty inbox.
      case "register_share_key_cmd":
        return "bW9jay1zaGFyaW5nLWtleS0wMDAwMDAwMDAwMDAwMDA=";
      case "get_user_share_key_cmd":
        if (email.startsWith("nobody")) return null;
        return {
          user_id: 42,
          email,
          public_key: "cmVjaXBpZW50LWtleS0wMDAwMDAwMDAwMDAwMDAwMDA=",
          fingerprint: "SHA256:9f2c4be07d51a3e86b0f4c2d7a19e35b6c08d4f1a2e7b9c3d5f60718293a4b5c",
          trusted: this.confirmedRecipients.has(email),
          retired: false,
          previous_fingerprint: null,
        };
      case "confirm_recipient_share_key_cmd":
        this.confirmedRecipients.add(email);
        return "SHA256:9f2c4be07d51a3e86b0f4c2d7a19e35b6c08d4f1a2e7b9c3d5f60718293a4b5c";
      case "prepare_shared_entry_cmd":
        return ["bm9uY2U=:Y2lwaGVy", "d3JhcHBlZA==", "bm9uY2U=", "ZXBoZW1lcmFs"];
      case "create_share_link_cmd": {
        const id = crypto.randomUUID();
        const now = Math.floor(Date.now() / 1000);
        this.shareLinks.push({ id, created_at: now, expires_at: now + Number(a.expiresInDays) * 86_400, max_claims: Number(a.maxClaims), claim_count: 0, revoked: false });
        return [id, "bW9jay1saW5rLWtleS0wMDAwMDAwMDAwMDAwMDAwMDA="];
      }
      case "list_share_links_cmd":
        return structuredClone(this.shareLinks);
      case "revoke_share_link_cmd":
        this.shareLinks = this.shareLinks.map((link) => (link.id === a.linkId ? { ...link, revoked: true } : link));
        return null;
      case "get_share_inbox_cmd":
        // A preview can stage received items to show the inbox.
        return (window as unknown as { __pemberdaxMockInbox?: unknown[] }).__pemberdaxMockInbox ?? [];
      case "get_attachment_quota_cmd":
        return { ...this.quota };
      case "list_entry_attachments_cmd":
        return (this.vault?.attachment_refs ?? []).filter((ref) => ref.entry_id === a.entryId && !ref.deleted_at);
      case "upload_entry_attachment_cmd": {
        if (!this.vault) throw "Cofre bloqueado";
        const target = this.vault.entries.find((e) => e.id === a.entryId && !e.deleted_at);
        if (!target) throw "Entrada nao encontrada";
        const name = String(a.filePath ?? "").split(/[\\/]/).pop() || "file";
        const size = 1_000 + name.length * 97;
        const now = new Date().toISOString();
        const ref = {
          id: `att-${++this.attachmentCount}`,
          entry_id: target.id,
          vault_id: target.vault_id || "personal",
          display_name: name,
          content_type: "application/octet-stream",
          ciphertext_size_bytes: size,
          storage_key: `blob/${this.attachmentCount}`,
          encryption_nonce: "bW9jaw==",
          encryption_key_material: "bW9jaw==",
          created_at: now,
          updated_at: now,
          version: "",
          deleted_at: null,
          cipher_format: "v2-chunked",
        };
        this.vault = { ...this.vault, attachment_refs: [...this.vault.attachment_refs, ref] };
        this.stored = structuredClone(this.vault);
        this.quota = { ...this.quota, used_bytes: this.quota.used_bytes + size };
        return ref;
      }
      case "delete_entry_attachment_cmd": {
        if (!this.vault) throw "Cofre bloqueado";
        const ref = this.vault.attachment_refs.find((r) => r.id === a.attachmentId && !r.deleted_at);
        if (!ref) throw "Anexo nao encontrado";
        const now = new Date().toISOString();
        this.vault = {
          ...this.vault,
          attachment_refs: this.vault.attachment_refs.map((r) => (r === ref ? { ...r, deleted_at: now, updated_at: now, encryption_key_material: null } : r)),
        };
        this.stored = structuredClone(this.vault);
        this.quota = { ...this.quota, used_bytes: Math.max(0, this.quota.used_bytes - Number(ref.ciphertext_size_bytes ?? 0)) };
        return null;
      }
      case "open_external_url_cmd": {
        const url = String(a.url ?? "");
        if (!url.startsWith("https://") && !url.startsWith("http://localhost")) throw "Only HTTPS URLs can be opened externally";
        return null;
      }
      case "download_entry_attachment_cmd":
        if (!this.vault?.attachment_refs.some((r) => r.id === a.attachmentId && !r.deleted_at)) throw "Anexo nao encontrado";
        return null;
      case "plugin:app|version":
        return "0.0.0-mock";
      case "plugin:dialog|open":
        return this.dialogAnswers.length ? this.dialogAnswers.shift() : null;
      case "plugin:dialog|save":
        return this.dialogAnswers.length ? this.dialogAnswers.shift() : (a.options as Args | undefined)?.defaultPath ?? null;
      case "plugin:updater|check":
        // A preview can stage an update to show the notice.
        return (window as unknown as { __pemberdaxMockUpdate?: unknown }).__pemberdaxMockUpdate ?? null;
      case "plugin:updater|download_and_install":
        throw "Update signature could not be verified";
      case "plugin:process|restart":
        window.location.reload();
        return null;
      default:
        // Every other command succeeds without a result in the preview.
        return null;
    }
  }
}

export const mockBackEnd = new MockBackEnd();

// Lets a preview (or a browser test) play the desktop program's side: emit an
// event or look at the commands the page called.
if (typeof window !== "undefined") {
  Object.defineProperty(window, "__pemberdaxMock", {
    value: Object.freeze({
      emit: (event: string, payload: unknown = null) => mockBackEnd.emit(event, payload),
      calls: () => mockBackEnd.calls.map((call) => ({ ...call })),
      idle: () => mockBackEnd.idle(),
      syncIn: (entry: VaultEntry) => mockBackEnd.syncIn(entry),
      failNext: (name: string, error: string, kind?: string) =>
        mockBackEnd.failures.set(name, kind ? rejection(error, kind) : error),
      seedEntries: (count: number) => mockBackEnd.seedEntries(count),
      setQuota: (quota: { used_bytes: number; limit_bytes: number; can_upload: boolean }) => mockBackEnd.setQuota(quota),
      answerDialog: (answer: string | null) => mockBackEnd.dialogAnswers.push(answer),
      hold: (name: string) => mockBackEnd.hold(name),
      release: (name: string) => mockBackEnd.release(name),
    }),
  });
}
