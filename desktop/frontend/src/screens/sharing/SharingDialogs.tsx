import { useCallback, useEffect, useState } from "react";
import type { VaultEntry } from "../../shared/types";
import type { ShareRequest, WorkspaceProps } from "../workspace/types";
import { QuickShareDialog } from "./QuickShareDialog";
import { ShareInbox } from "./ShareInbox";
import { ShareLinkDialog } from "./ShareLinkDialog";
import { shareLinkRequest } from "./shareLinkRequest";
import { ShareWithUserDialog } from "./ShareWithUserDialog";
import "./sharing.css";

type Props = WorkspaceProps & { request: ShareRequest | null; onClose: () => void };

/** The dialogs for sharing an entry with a user, by link, or quickly, and the share inbox. */
export function SharingDialogs(props: Props) {
  const { request, onClose, vault } = props;
  const [userEntryId, setUserEntryId] = useState<string | null>(null);
  const [quickEntryId, setQuickEntryId] = useState<string | null>(null);
  const [linkEntry, setLinkEntry] = useState<VaultEntry | null>(null);

  useEffect(() => shareLinkRequest.subscribe(setLinkEntry), []);

  // A request from the entry menu opens its dialog; the dialogs then keep
  // their own state, so the workspace's request is handed back at once.
  useEffect(() => {
    if (!request) return;
    if (request.mode === "share-user") setUserEntryId(request.entry.id);
    else if (request.mode === "quick-share") setQuickEntryId(request.entry.id);
    else shareLinkRequest.open(request.entry);
    onClose();
  }, [request, onClose]);

  const byId = useCallback((id: string | null) => (id ? vault.entries.find((e) => e.id === id) ?? null : null), [vault]);
  const userEntry = byId(userEntryId);
  const quickEntry = byId(quickEntryId);

  return (
    <>
      <ShareWithUserDialog {...props} entry={userEntry} onClose={() => setUserEntryId(null)} />
      <ShareLinkDialog
        {...props}
        entry={linkEntry}
        onClose={() => shareLinkRequest.close()}
        onContinueToUser={(entry) => {
          shareLinkRequest.close();
          setUserEntryId(entry.id);
        }}
      />
      <QuickShareDialog {...props} entry={quickEntry} onClose={() => setQuickEntryId(null)} />
      <ShareInbox {...props} />
    </>
  );
}
