import { useEffect, useRef, useState, type ChangeEvent } from "react";
import { FileSpreadsheet, LockKeyhole, Upload } from "lucide-react";
import { Button, Dialog, Field, Select, Spinner } from "../../shared/controls";
import { friendlyErrorMessage } from "../../shared/errors";
import { useGuardedAsync } from "../../shared/guardedAsync";
import { useLanguage } from "../../shared/i18n";
import { categoryLabel } from "../../model/items";
import { IMPORT_SOURCES, previewImport, type ImportPreview, type ImportSource } from "../../model/csvImport";
import { entryFromForm } from "../root/vaultChanges";
import type { WorkspaceProps } from "../workspace/types";
import "./import.css";

const SOURCE_LABELS: Record<ImportSource, string> = {
  generic: "",
  bitwarden: "Bitwarden",
  lastpass: "LastPass",
  "1password": "1Password",
};

const PREVIEW_ROWS = 6;

// The choice outlives the dialog, and a lock that remounts the workspace.
let lastSource: ImportSource = "generic";

/** Import of entries from a CSV file, with its preview. */
export function CsvImportDialog(props: WorkspaceProps & { open: boolean; onClose: () => void }) {
  const { t } = useLanguage();
  const { open, onClose, actions, activeVaultId } = props;
  const [source, setSource] = useState<ImportSource>(lastSource);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [fileName, setFileName] = useState("");
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  // A file read or an import still running when the dialog closes or the
  // vault changes is dropped.
  const generation = useGuardedAsync();
  const vaultRef = useRef(props.vault);
  vaultRef.current = props.vault;

  useEffect(() => {
    if (!open) return;
    generation.invalidate();
    setPreview(null);
    setFileName("");
    setBusy(false);
  }, [generation, open]);

  const chooseSource = (value: string) => {
    const next = (IMPORT_SOURCES as readonly string[]).includes(value) ? (value as ImportSource) : "generic";
    lastSource = next;
    setSource(next);
  };

  const readFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const element = event.currentTarget;
    const file = element.files?.[0];
    if (!file) return;
    const ticket = generation.invalidate();
    setBusy(true);
    actions.setStatusMessage("");
    try {
      const text = await file.text();
      if (ticket.stale) return;
      setPreview(previewImport(source, text, vaultRef.current.entries));
      setFileName(file.name);
    } catch (error) {
      if (!ticket.stale) actions.setStatusMessage(t("import.invalidFile", { reason: friendlyErrorMessage(error) }));
    } finally {
      if (!ticket.stale) setBusy(false);
      element.value = "";
    }
  };

  const importAll = async () => {
    if (!preview || !preview.items.length || busy) return;
    const ticket = generation.ticket();
    const entries = preview.items.map((form) => entryFromForm(form, null, activeVaultId));
    setBusy(true);
    try {
      await actions.importEntries(entries);
      if (ticket.stale) return;
      setPreview(null);
      setFileName("");
      onClose();
      actions.setStatusMessage(t("common.itemsImported", { count: entries.length }));
    } catch (error) {
      if (!ticket.stale) actions.setStatusMessage(friendlyErrorMessage(error));
    } finally {
      if (!ticket.stale) setBusy(false);
    }
  };

  const footer = (
    <>
      <Button variant="ghost" onClick={onClose} data-testid="csv-import-cancel">
        {t("common.cancel")}
      </Button>
      <Button disabled={busy || !preview || preview.items.length === 0} onClick={() => void importAll()} data-testid="csv-import-submit">
        {busy && preview ? <Spinner /> : <Upload aria-hidden />}
        {t("common.importItems")}
      </Button>
    </>
  );

  return (
    <Dialog open={open} size="lg" title={t("common.importPasswordManagerCsv")} onClose={onClose} footer={footer} closeTestId="csv-import-close">
      <div className="csv-import" data-testid="csv-import-dialog">
        <p className="csv-import__note">
          <LockKeyhole aria-hidden />
          <span>{t("import.localNote")}</span>
        </p>
        <div className="csv-import__choose">
          <Field label={t("import.source")} htmlFor="csv-import-source" className="csv-import__source">
            <Select id="csv-import-source" value={source} onChange={(event) => chooseSource(event.target.value)} data-testid="csv-import-source">
              {IMPORT_SOURCES.map((id) => (
                <option key={id} value={id}>
                  {id === "generic" ? t("import.genericCsv") : SOURCE_LABELS[id]}
                </option>
              ))}
            </Select>
          </Field>
          <Button variant="secondary" disabled={busy} onClick={() => input.current?.click()} data-testid="csv-import-choose">
            {busy && !preview ? <Spinner /> : <FileSpreadsheet aria-hidden />} {t("import.chooseCsv")}
          </Button>
          <input
            ref={input}
            type="file"
            accept=".csv,text/csv"
            className="sr-only"
            tabIndex={-1}
            aria-hidden
            onChange={(event) => void readFile(event)}
            data-testid="csv-import-file"
          />
        </div>
        {preview ? (
          <div className="csv-import__preview" data-testid="csv-import-preview">
            <div className="csv-import__preview-head">
              <strong>{t("common.importPreview")}</strong>
              {fileName ? <span className="muted">{t("import.chosenFile", { name: fileName })}</span> : null}
            </div>
            <p className="csv-import__summary" data-testid="csv-import-summary">
              {t("common.importValidRows", { valid: preview.items.length, total: preview.totalRows })}{" "}
              {t("import.ignoredAndDuplicates", { ignored: preview.ignoredRows, duplicates: preview.duplicates })}
            </p>
            {preview.items.length ? (
              <table className="csv-import__table">
                <thead>
                  <tr>
                    <th>{t("import.previewColumnName")}</th>
                    <th>{t("import.previewColumnType")}</th>
                    <th>{t("import.previewColumnDetail")}</th>
                  </tr>
                </thead>
                <tbody>
                  {preview.items.slice(0, PREVIEW_ROWS).map((form, at) => (
                    <tr key={at} data-testid="csv-import-row">
                      <td data-user-text>{form.name}</td>
                      <td>{categoryLabel(form.category)}</td>
                      <td className="muted" data-user-text>
                        {form.username || form.url || form.identity_email || "—"}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : null}
            {preview.items.length > PREVIEW_ROWS ? (
              <p className="muted csv-import__more">{t("import.previewMore", { count: preview.items.length - PREVIEW_ROWS })}</p>
            ) : null}
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
