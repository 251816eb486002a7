// The security centre's view of the back end's findings and audit, and the
// health cards computed from the vault in the page.
import type { TextKey } from "../shared/i18n";
import type { VaultHealth } from "./strength";

export type Severity = "Critical" | "High" | "Medium" | "Low";

export interface SecurityFinding {
  id: string;
  entry_id: string;
  finding_type: string;
  severity: string;
  reason: string;
  recommended_action: string;
  dismissed: boolean;
}

export interface AuditPriority {
  priority_rank: number;
  entry_id: string;
  finding_type: string;
  risk_score: number;
  reason: string;
}

export interface AuditGroup {
  key: string;
  label: string;
  finding_count: number;
}

export interface SecurityAudit {
  score: number;
  priorities: AuditPriority[];
  groups: AuditGroup[];
  reuse_clusters: Array<{ cluster_label: string; members: number }>;
  passkey_opportunities_available: boolean;
}

const text = (value: unknown): string => (typeof value === "string" ? value : value === null || value === undefined ? "" : String(value));
const number = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const list = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((item): item is Record<string, unknown> => item !== null && typeof item === "object") : [];

/** The findings as the page shows them: records it cannot read are left out. */
export function readFindings(values: unknown[]): SecurityFinding[] {
  return list(values)
    .filter((item) => typeof item.id === "string")
    .map((item) => ({
      id: text(item.id),
      entry_id: text(item.entry_id),
      finding_type: text(item.finding_type),
      severity: text(item.severity),
      reason: text(item.reason),
      recommended_action: text(item.recommended_action),
      dismissed: item.dismissed === true,
    }));
}

export function readAudit(value: unknown): SecurityAudit | null {
  if (value === null || typeof value !== "object") return null;
  const audit = value as Record<string, unknown>;
  return {
    score: number(audit.score),
    priorities: list(audit.priorities).map((p) => ({
      priority_rank: number(p.priority_rank),
      entry_id: text(p.entry_id),
      finding_type: text(p.finding_type),
      risk_score: number(p.risk_score),
      reason: text(p.reason),
    })),
    groups: list(audit.groups).map((g) => ({ key: text(g.key), label: text(g.label), finding_count: number(g.finding_count) })),
    reuse_clusters: list(audit.reuse_clusters).map((c) => ({
      cluster_label: text(c.cluster_label),
      members: Array.isArray(c.entry_ids) ? c.entry_ids.length : 0,
    })),
    passkey_opportunities_available: audit.passkey_opportunities_available === true,
  };
}

const FINDING_LABELS: Record<string, TextKey> = {
  WeakPassword: "security.finding.weak",
  ReusedPassword: "security.finding.reused",
  BreachedPassword: "security.finding.breached",
  StalePassword: "security.finding.stale",
  MissingTotp: "security.finding.missingTotp",
};

// The back end writes a finding's reason and advice in one fixed language; the
// page shows its own, in the person's language, chosen by the finding's type.
const FINDING_TEXTS: Record<string, { reason: TextKey; action: TextKey }> = {
  WeakPassword: { reason: "security.reason.weak", action: "security.action.weak" },
  ReusedPassword: { reason: "security.reason.reused", action: "security.action.reused" },
  BreachedPassword: { reason: "security.reason.breached", action: "security.action.breached" },
  StalePassword: { reason: "security.reason.stale", action: "security.action.stale" },
  MissingTotp: { reason: "security.reason.missingTotp", action: "security.action.missingTotp" },
};

// The audit's groups by their key, for the same reason.
const GROUP_LABELS: Record<string, TextKey> = {
  "password-strength": "security.group.strength",
  "password-reuse": "security.group.reuse",
  "known-exposure": "security.group.exposure",
  maintenance: "security.group.maintenance",
  "account-hardening": "security.group.hardening",
  WeakPassword: "security.group.strength",
  ReusedPassword: "security.group.reuse",
  BreachedPassword: "security.group.exposure",
  StalePassword: "security.group.maintenance",
  MissingTotp: "security.group.hardening",
};

const own = <T,>(table: Record<string, T>, key: string): T | null => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null);

/** The page's reason and advice keys for a finding type, or null for a type it does not know. */
export function findingTextKeys(type: string): { reason: TextKey; action: TextKey } | null {
  return own(FINDING_TEXTS, type);
}

/** The label key of an audit group, or null for a group the page does not know. */
export function groupLabelKey(key: string): TextKey | null {
  return own(GROUP_LABELS, key);
}

/** The label key of a finding type, or null for a type the page does not know (shown as it is). */
export function findingLabelKey(type: string): TextKey | null {
  return Object.prototype.hasOwnProperty.call(FINDING_LABELS, type) ? FINDING_LABELS[type] : null;
}

export function severityOf(text: string): Severity {
  return text === "Critical" || text === "High" || text === "Medium" ? text : "Low";
}

export interface HealthCards {
  total: number;
  logins: number;
  strong: number;
  strongPct: number | null;
  weak: number;
  reused: number;
  old: number;
  withTotp: number;
  withoutTotp: number;
}

/** The numbers of the health cards. Total counts every live entry; each figure counts the logins it names. */
export function healthCards(health: VaultHealth): HealthCards {
  const total = health.total;
  // A login without a password is listed as weak but is no password to rate.
  const rated = [...health.weakPasswords, ...health.reusedPasswords, ...health.oldPasswords].filter((entry) => String(entry.password ?? "").trim() !== "");
  const flagged = new Set(rated.map((entry) => entry.id));
  const withPassword = health.loginsWithPassword;
  const strong = Math.max(0, withPassword - flagged.size);
  return {
    total,
    logins: health.logins,
    strong,
    strongPct: withPassword > 0 ? Math.round((strong / withPassword) * 100) : null,
    weak: health.weakPasswords.length,
    reused: health.reusedPasswords.length,
    old: health.oldPasswords.length,
    withTotp: health.logins - health.missingTotp.length,
    withoutTotp: health.missingTotp.length,
  };
}
