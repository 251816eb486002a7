// Page-side shaping of what the agent and device commands reply: the lists
// the panel shows, the audit table rows and the ids it abbreviates.
import type { DeviceInfo } from "../../shared/bindings";
import { formatted, type TextKey } from "../../shared/i18n";
import { en } from "../../shared/i18n/en";

export interface TrustedAgent {
  agent_id: string;
  agent_name: string;
}

export interface RegisteredAgent {
  agent_id: string;
  agent_name: string;
  created_at?: unknown;
}

export interface AuditRow {
  when: string;
  // In people's words when known, else the identifier as written.
  action: string;
  actionKnown: boolean;
  agent: string;
  detail: string;
}

export type McpTarget = "cursor" | "claude" | "codex";

export const MCP_TARGETS: ReadonlyArray<{ value: McpTarget; label: string }> = [
  { value: "cursor", label: "Cursor / Windsurf" },
  { value: "claude", label: "Claude Desktop" },
  { value: "codex", label: "Codex" },
];

// Where each client keeps its MCP configuration on Linux. The back end's hints
// name the Windows folders, so the page shows this computer's instead.
export const MCP_CONFIG_PATHS: Record<McpTarget, string> = {
  cursor: "~/.cursor/mcp.json",
  claude: "~/.config/Claude/claude_desktop_config.json",
  codex: "~/.codex/config.toml",
};

export const AUDIT_LIMIT = 30;
const DASH = "—";

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const text = (value: unknown): string | null => {
  if (typeof value === "string") return value.length ? value : null;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return null;
};

/** The agents of a list reply; anything without an id is left out. */
export function readAgents(reply: unknown): RegisteredAgent[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(isRecord).flatMap((item) => {
    const id = text(item.agent_id);
    if (!id) return [];
    return [{ agent_id: id, agent_name: text(item.agent_name) ?? id, created_at: item.created_at }];
  });
}

export function readTrusted(reply: unknown): TrustedAgent[] {
  return readAgents(reply).map(({ agent_id, agent_name }) => ({ agent_id, agent_name }));
}

export function readAuditEvents(reply: unknown): Record<string, unknown>[] {
  return Array.isArray(reply) ? reply.filter(isRecord) : [];
}

/** The agent the configurations are made for: this computer's, else the first listed. */
export function configAgentId(localId: unknown, agents: RegisteredAgent[]): string | null {
  const local = text(localId);
  if (local) return local;
  return agents[0]?.agent_id ?? null;
}

export function shortId(id: string, length: number, suffix: string): string {
  return id.slice(0, length) + suffix;
}

// Each action the back end writes to the agent audit log has its phrase
// under "agents.action.<action>"; own keys only, so an action named like an
// object's method is not known.
function auditActionKey(actionId: string): TextKey | undefined {
  const key = `agents.action.${actionId}`;
  return Object.hasOwn(en, key) ? (key as TextKey) : undefined;
}

/**
 * One row of the audit table; `formatTime` turns Unix seconds into local
 * text. An action this page does not know is shown as written, so a newer
 * back end's events are not hidden.
 */
export function auditRow(
  event: Record<string, unknown>,
  formatTime: (seconds: number) => string,
  t: (key: TextKey) => string,
): AuditRow {
  const ts = event.ts;
  const actionId = text(event.action) ?? DASH;
  const key = auditActionKey(actionId);
  return {
    when: typeof ts === "number" && Number.isFinite(ts) ? formatTime(ts) : DASH,
    action: key ? t(key) : actionId,
    actionKnown: key !== undefined,
    agent: text(event.agent_name) ?? text(event.agent_id) ?? DASH,
    detail: text(event.command) ?? text(event.decision) ?? text(event.entry_ref) ?? text(event.domain) ?? DASH,
  };
}

export function localDateTime(seconds: number, locale: "en" | "pt"): string {
  return formatted(
    new Date(seconds * 1000).toLocaleString(locale === "pt" ? "pt-BR" : "en-US", {
      day: "2-digit",
      month: "short",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    }),
  );
}

/** Devices still trusted, in the order the cloud listed them. */
export function activeDevices(devices: unknown): DeviceInfo[] {
  if (!Array.isArray(devices)) return [];
  return devices.filter((d): d is DeviceInfo => isRecord(d) && typeof d.id === "string" && !d.revoked_at);
}

/** The sentence cut around every occurrence of `needle`, so each can be styled as code. */
export function splitAround(sentence: string, needle: string): Array<{ text: string; match: boolean }> {
  if (!needle) return [{ text: sentence, match: false }];
  const parts: Array<{ text: string; match: boolean }> = [];
  let rest = sentence;
  for (let at = rest.indexOf(needle); at >= 0; at = rest.indexOf(needle)) {
    if (at > 0) parts.push({ text: rest.slice(0, at), match: false });
    parts.push({ text: needle, match: true });
    rest = rest.slice(at + needle.length);
  }
  if (rest) parts.push({ text: rest, match: false });
  return parts;
}
