import { Trash2 } from "lucide-react";
import { Button, Dialog } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import type { VaultEntry } from "../../shared/types";

/** Asks before an entry goes to the deleted items; nothing changes until the person confirms. */
export function DeleteEntryDialog({
  entry,
  local = false,
  onCancel,
  onConfirm,
}: {
  entry: VaultEntry | null;
  /** A local vault lives on one computer: no "every device". */
  local?: boolean;
  onCancel: () => void;
  onConfirm: (id: string) => void;
}) {
  const { t } = useLanguage();
  return (
    <Dialog
      open={entry !== null}
      title={t("workspace.deleteEntryTitle")}
      onClose={onCancel}
      footer={
        <>
          <Button variant="secondary" onClick={onCancel} data-testid="entry-delete-cancel">
            {t("common.cancel")}
          </Button>
          <Button variant="destructive" onClick={() => entry && onConfirm(entry.id)} data-testid="entry-delete-confirm">
            <Trash2 aria-hidden />
            {t("common.delete")}
          </Button>
        </>
      }
    >
      <p data-testid="entry-delete-body">{t(local ? "workspace.deleteEntryBodyLocal" : "workspace.deleteEntryBody", { name: entry?.name ?? "" })}</p>
    </Dialog>
  );
}
