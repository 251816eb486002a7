import type { ShareRequest, WorkspaceProps } from "../workspace/types";

/** The dialogs for sharing an entry with a user, by link, or quickly. */
export function SharingDialogs(_props: WorkspaceProps & { request: ShareRequest | null; onClose: () => void }) {
  return null;
}
