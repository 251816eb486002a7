import type { EntryAction, WorkspaceDialogs, WorkspaceProps } from "./types";

/** What a choice of the entry menu does; the entry is selected and shown first. */
export function runEntryAction(props: WorkspaceProps, dialogs: WorkspaceDialogs, id: string, action: EntryAction): void {
  const entry = props.index.byId.get(id);
  if (!entry) return;
  const { actions } = props;
  actions.select(id);
  switch (action) {
    case "edit":
      actions.editEntry(id);
      break;
    case "delete":
      dialogs.confirmDelete(entry);
      break;
    case "favorite":
      // A failed save is on screen already: the save path shows it before it rejects.
      void actions.toggleFavorite(id).catch(() => undefined);
      break;
    case "move-environment":
      actions.moveEntry(id);
      break;
    case "share-user":
    case "share-link":
    case "quick-share":
      dialogs.share({ mode: action, entry });
      break;
  }
}
