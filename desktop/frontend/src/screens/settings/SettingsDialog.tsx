import type { WorkspaceProps } from "../workspace/types";

/** The settings dialog and its tabs. */
export function SettingsDialog(_props: WorkspaceProps & { open: boolean; onClose: () => void; onImportCsv: () => void }) {
  return null;
}
