// The stand-in's project environments, security findings and attachments.
import { COMMANDS } from "../names";
import type { MockBackEnd } from "../mock";
import type { VaultEntry } from "../types";
import { MOCK_SESSION_CONTEXT, rejection, type Args } from "./samples";
import type { HandlerTable } from "./table";

function mutateEnvironment(m: MockBackEnd, input: Args): { environment_id: string | null } {
  const now = new Date().toISOString();
  const target = m.environments.find((e) => e.id === input.id);
  const needTarget = () => {
    if (!target) throw rejection("Environment not found", "not_found");
    target.updated_at = now;
    return target;
  };
  let changed: string | null;
  switch (input.operation) {
    case "create": {
      const created = { id: crypto.randomUUID(), name: String(input.name), updated_at: now, variables: [] };
      m.environments.push(created);
      changed = created.id;
      break;
    }
    case "rename":
      needTarget().name = String(input.name);
      changed = target!.id;
      break;
    case "delete":
      needTarget();
      m.environments = m.environments.filter((e) => e !== target);
      changed = target!.id;
      break;
    case "unset": {
      const env = needTarget();
      if (!env.variables.some((v) => v.name === input.name)) throw rejection("Variable not found", "not_found");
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
      throw rejection("Unknown environment operation", "invalid_input");
  }
  const revisions = m.environments.map((e) => ({ id: e.id, updated_at: e.updated_at }));
  if (m.vault) m.vault = { ...m.vault, environment_revisions: revisions };
  m.stored = { ...m.stored, environment_revisions: revisions };
  return { environment_id: changed };
}

export const environmentHandlers: HandlerTable = {
  [COMMANDS.listProjectEnvironments]: (m) => ({
    session_context: MOCK_SESSION_CONTEXT,
    environments: m.environments.map((e) => ({
      id: e.id,
      name: e.name,
      updated_at: e.updated_at,
      variables: e.variables.map((v) => ({ name: v.name, masked: v.masked })),
    })),
  }),
  [COMMANDS.revealEnvironmentVariable]: (m, a) => {
    const found = m.environments.find((e) => e.id === a.id)?.variables.find((v) => v.name === a.name);
    if (!found) throw rejection("Variable not found", "not_found");
    return found.value;
  },
  [COMMANDS.mutateProjectEnvironment]: (m, a) => mutateEnvironment(m, (a.input ?? {}) as Args),
};

/** What every security command reads from the held vault, roughly as the program does. */
function securityScope(m: MockBackEnd, a: Args) {
  if (!m.vault) throw rejection("Vault is locked", "locked");
  const vault = m.vault;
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
  return { vault, scope, logins, findings, finding };
}

export const securityHandlers: HandlerTable = {
  [COMMANDS.runSecurityScan]: (m, a) => {
    const { vault, logins, findings, finding } = securityScope(m, a);
    const kept = findings.filter((f) => f.dismissed || f.finding_type === "BreachedPassword");
    const key = (f: Record<string, unknown>) => `${f.entry_id}|${f.finding_type}`;
    const keys = new Set(kept.map(key));
    const counts = new Map<string, number>();
    for (const login of logins) counts.set(login.password!, (counts.get(login.password!) ?? 0) + 1);
    const fresh = logins.flatMap((login) => [
      ...(login.password!.length < 12 ? [finding(login, "WeakPassword", "High", "senha curta ou simples.", "Gere uma senha forte com 16+ caracteres.")] : []),
      ...((counts.get(login.password!) ?? 0) > 1
        ? [finding(login, "ReusedPassword", "High", "senha usada em mais de um login.", "Use uma senha única para cada site.")]
        : []),
      ...(!login.totp_secret ? [finding(login, "MissingTotp", "Low", "sem autenticação em dois fatores.", "Ative o TOTP neste serviço.")] : []),
    ]);
    vault.security_findings = [...kept, ...fresh.filter((f) => !keys.has(key(f)))];
    return structuredClone(vault.security_findings);
  },
  [COMMANDS.checkBreachedPasswords]: (m, a) => {
    const { vault, logins, findings, finding } = securityScope(m, a);
    const skip = new Set(findings.filter((f) => f.dismissed && f.finding_type === "BreachedPassword").map((f) => f.entry_id));
    const hits = logins.filter((login) => login.password === "Figma2024" && !skip.has(login.id));
    vault.security_findings = [
      ...findings,
      ...hits.map((login) => finding(login, "BreachedPassword", "Critical", "senha encontrada em vazamentos públicos.", "Troque esta senha agora.")),
    ];
    return hits.map((login) => login.id);
  },
  [COMMANDS.getActiveSecurityFindings]: (m, a) => {
    const { scope, findings } = securityScope(m, a);
    const ids = new Set(scope.map((e) => e.id));
    return structuredClone(findings.filter((f) => !f.dismissed && (!a.vaultId || ids.has(String(f.entry_id)))));
  },
  [COMMANDS.dismissSecurityFinding]: (m, a) => {
    const { findings } = securityScope(m, a);
    const target = findings.find((f) => f.id === a.findingId);
    if (!target) throw rejection("Finding not found", "not_found");
    target.dismissed = true;
    return null;
  },
  [COMMANDS.runAdvancedSecurityAudit]: (m, a) => {
    const { logins, findings } = securityScope(m, a);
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
        .map((f, at) => ({
          priority_rank: at + 1,
          entry_id: f.entry_id,
          finding_type: f.finding_type,
          severity: f.severity,
          risk_score: f.severity === "Critical" ? 95 : 70 - at * 4,
          group_key: f.finding_type,
          reason: f.reason,
          recommended_action: f.recommended_action,
        })),
      groups: groups.map((g) => ({
        key: g.type,
        label: { BreachedPassword: "Senhas vazadas", WeakPassword: "Senhas fracas", ReusedPassword: "Senhas reutilizadas", MissingTotp: "Sem 2FA" }[g.type],
        finding_count: g.count,
        highest_severity: "High",
        risk_score: 60,
      })),
      reuse_clusters:
        reused.length > 1
          ? [
              {
                cluster_id: "c1",
                cluster_label: `${reused.length} logins com a mesma senha`,
                entry_ids: reused.map((e) => e.id),
                entry_names: reused.map((e) => e.name),
                exposure_count: reused.length,
                risk_score: 70,
              },
            ]
          : [],
      passkey_opportunities_available: logins.length > 0,
    };
  },
};

export const attachmentHandlers: HandlerTable = {
  [COMMANDS.getAttachmentQuota]: (m) => ({ ...m.quota }),
  [COMMANDS.listEntryAttachments]: (m, a) =>
    (m.vault?.attachment_refs ?? []).filter((ref) => ref.entry_id === a.entryId && !ref.deleted_at),
  [COMMANDS.uploadEntryAttachment]: (m, a) => {
    if (!m.vault) throw rejection("Cofre bloqueado", "failure");
    const target = m.vault.entries.find((e) => e.id === a.entryId && !e.deleted_at);
    if (!target) throw rejection("Entrada nao encontrada", "not_found");
    const name = String(a.filePath ?? "").split(/[\\/]/).pop() || "file";
    const size = 1_000 + name.length * 97;
    const now = new Date().toISOString();
    const ref = {
      id: `att-${++m.attachmentCount}`,
      entry_id: target.id,
      vault_id: target.vault_id || "personal",
      display_name: name,
      content_type: "application/octet-stream",
      ciphertext_size_bytes: size,
      storage_key: `blob/${m.attachmentCount}`,
      encryption_nonce: "bW9jaw==",
      encryption_key_material: "bW9jaw==",
      created_at: now,
      updated_at: now,
      version: "",
      deleted_at: null,
      cipher_format: "v2-chunked",
    };
    m.vault = { ...m.vault, attachment_refs: [...m.vault.attachment_refs, ref] };
    m.stored = structuredClone(m.vault);
    m.quota = { ...m.quota, used_bytes: m.quota.used_bytes + size };
    return ref;
  },
  [COMMANDS.deleteEntryAttachment]: (m, a) => {
    if (!m.vault) throw rejection("Cofre bloqueado", "failure");
    const ref = m.vault.attachment_refs.find((r) => r.id === a.attachmentId && !r.deleted_at);
    if (!ref) throw rejection("Anexo nao encontrado", "not_found");
    const now = new Date().toISOString();
    m.vault = {
      ...m.vault,
      attachment_refs: m.vault.attachment_refs.map((r) => (r === ref ? { ...r, deleted_at: now, updated_at: now, encryption_key_material: null } : r)),
    };
    m.stored = structuredClone(m.vault);
    m.quota = { ...m.quota, used_bytes: Math.max(0, m.quota.used_bytes - Number(ref.ciphertext_size_bytes ?? 0)) };
    return null;
  },
  [COMMANDS.downloadEntryAttachment]: (m, a) => {
    if (!m.vault?.attachment_refs.some((r) => r.id === a.attachmentId && !r.deleted_at)) throw rejection("Anexo nao encontrado", "not_found");
    return null;
  },
};
