// In-page simulation of the desktop program, used when the page runs in an
// ordinary browser (development and previews). Never used inside the program.
import { MOCK_EMAIL, MOCK_MASTER_PASSWORD, MOCK_SECRET_KEY } from "./mockAccount";
import type { VaultDocument, VaultEntry } from "./types";

type Handler = (payload: unknown) => void;
type Args = Record<string, unknown>;

const DELAY_MS = 40;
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
      entry({ id: "e1", name: "GitHub", category: "Login", username: "ana-souza", password: "t7#Lq9!vRw2@pXz4", url: "https://github.com", totp_secret: "JBSWY3DPEHPK3PXP", favorite: true, updated_at: isoDaysAgo(0) }),
      entry({ id: "e2", name: "Figma", category: "Login", username: "ana@studio.design", password: "Figma2024", url: "figma.com", updated_at: isoDaysAgo(3) }),
      entry({ id: "e3", name: "Nubank", category: "Card", username: "ANA M SOUZA", password: "5162 9100 4432 1187", notes: "Expires 09/29", updated_at: isoDaysAgo(9) }),
      entry({ id: "e4", name: "Wi-Fi passwords", category: "Note", notes: "Home: maré-alta-2019\nOffice: ask reception", updated_at: isoDaysAgo(20) }),
      entry({ id: "e5", name: "Ana Souza", category: "Identity", identity: { full_name: "Ana Martins Souza", email: MOCK_EMAIL, phone: "+55 11 98765-4321", document_id: "123.456.789-09", address: "Rua Augusta, 1500, São Paulo" }, updated_at: isoDaysAgo(40) }),
      entry({ id: "e6", name: "Deploy server (ssh)", category: "Login", username: "deploy", password: "Figma2024", url: "ssh://deploy.studio.internal", updated_at: isoDaysAgo(400) }),
    ],
    stored_passkeys: [],
    attachment_refs: [],
    sharing_keypair: null,
    recipient_key_pins: [],
    security_findings: [],
    environment_revisions: [],
  };
}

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

  listen(event: string, handler: Handler): () => void {
    const set = this.listeners.get(event) ?? new Set<Handler>();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  readonly calls: Array<{ name: string; args: Args }> = [];
  /** The next call of a command rejects with this text (previews of failures). */
  readonly failures = new Map<string, string>();

  async invoke(name: string, args: Args): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args) });
    const slow = name === "get_unlocked_vault_cmd" && this.slowReads > 0;
    if (slow) this.slowReads -= 1;
    await new Promise((resolve) => setTimeout(resolve, slow ? 15 * DELAY_MS : DELAY_MS));
    const failure = this.failures.get(name);
    if (failure !== undefined) {
      this.failures.delete(name);
      throw failure;
    }
    return this.answer(name, args);
  }

  /** The security commands over the held vault, roughly as the program answers them. */
  private security(name: string, a: Args): unknown {
    if (!this.vault) throw "Vault is locked";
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
      throw 'Este dispositivo ainda nao tem a Secret Key salva. Use "Usar outra conta" e entre com email, senha e Secret Key uma vez.';
    }
    if (account.password !== password) throw "Failed to unwrap account key";
    this.vault = structuredClone(this.stored);
    setTimeout(() => this.emit("vault-unlocked"), 0);
    setTimeout(() => this.emit("sync-status", "synced"), 300);
    return structuredClone(this.vault);
  }

  private answer(name: string, a: Args): unknown {
    const email = String(a.email ?? "").trim().toLowerCase();
    switch (name) {
      case "get_default_vault_path_cmd":
        return "C:\\Users\\ana\\AppData\\Roaming\\pemberdax\\vault.db";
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
        if (!this.vault) throw "Vault is locked";
        this.vault = structuredClone(a.vault as VaultDocument);
        this.stored = structuredClone(this.vault);
        setTimeout(() => this.emit("sync-status", "syncing"), 50);
        setTimeout(() => this.emit("sync-status", "synced"), 600);
        return null;
      case "lock_vault_cmd":
        this.vault = null;
        setTimeout(() => this.emit("vault-locked"), 0);
        return null;
      case "remove_account_from_device_cmd":
        this.readyDevices.delete(email);
        this.vault = null;
        return null;
      case "replace_local_vault_from_remote_cmd":
        return "C:\\Users\\ana\\AppData\\Roaming\\pemberdax\\vault.db.backup-1";
      case "accept_pairing_cmd":
        throw "Pairing not approved yet (pending)";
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
        return { used_bytes: 0, limit_bytes: 104_857_600, can_upload: true };
      case "plugin:app|version":
        return "0.0.0-mock";
      case "plugin:dialog|open":
        return null;
      case "plugin:dialog|save":
        return (a.options as Args | undefined)?.defaultPath ?? null;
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
      syncIn: (entry: VaultEntry) => mockBackEnd.syncIn(entry),
      failNext: (name: string, error: string) => mockBackEnd.failures.set(name, error),
    }),
  });
}
