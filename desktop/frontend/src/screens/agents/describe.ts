// What the approval dialog shows of an agent's request, from the event's
// payload: everything that will run, so nothing runs unseen.
import type { AgentRequestPayload } from "../../shared/types";

export interface AgentRequestView {
  agentName: string;
  /** What the agent named: the entry reference, else the domain; null for neither. */
  item: string | null;
  /** The entry whose credentials go in, when the vault picked one. */
  entry: { id: string; name: string } | null;
  /** The command and its arguments joined by single spaces. */
  commandLine: string;
  /** The absolute program that runs; null when none was found. */
  program: string | null;
  args: string[];
  cwd: string | null;
  /** Each extra variable with its literal value or reference; value null when the event left it out. */
  env: Array<{ name: string; value: string | null; reference: boolean }>;
}

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

export function describeAgentRequest(request: AgentRequestPayload): AgentRequestView {
  const args = Array.isArray(request.args) ? request.args.map(String) : [];
  const values = request.env && typeof request.env === "object" ? request.env : null;
  const names = values ? Object.keys(values) : Array.isArray(request.env_keys) ? request.env_keys.map(String) : [];
  const entry =
    request.entry && typeof request.entry.id === "string"
      ? { id: request.entry.id, name: text(request.entry.name) ?? request.entry.id }
      : null;
  return {
    agentName: text(request.agent_name) ?? "",
    item: text(request.entry_ref) ?? text(request.domain),
    entry,
    commandLine: [request.command ?? "", ...args].join(" "),
    program: text(request.program),
    args,
    cwd: text(request.cwd),
    env: names.map((name) => {
      const value = values ? String(values[name]) : null;
      return { name, value, reference: value !== null && value.startsWith("quarn://") };
    }),
  };
}
