import type { WorkspaceProps } from "../workspace/types";

/** The main window's approval dialogs for agent registrations and requests. */
export function AgentConsentDialogs(_props: WorkspaceProps) {
  return null;
}
