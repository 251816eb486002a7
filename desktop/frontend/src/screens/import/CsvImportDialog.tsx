import type { WorkspaceProps } from "../workspace/types";

/** Import of entries from a CSV file, with its preview. */
export function CsvImportDialog(_props: WorkspaceProps & { open: boolean; onClose: () => void }) {
  return null;
}
