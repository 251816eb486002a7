import { useRef, type FormEvent } from "react";
import { Button, Dialog, Field, Form, Input, Spinner } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { EnvironmentValueInput } from "./EnvironmentValueInput";
import { dialogTitle, type EnvironmentDialog } from "./model";

export function EnvironmentDialogView({
  dialog,
  environmentName,
  busy,
  canSubmit,
  error,
  onChange,
  onClose,
  onSubmit,
}: {
  dialog: EnvironmentDialog | null;
  environmentName: string;
  busy: boolean;
  canSubmit: boolean;
  error: string;
  onChange: (dialog: EnvironmentDialog) => void;
  onClose: () => void;
  onSubmit: (event: FormEvent) => void;
}) {
  const { t } = useLanguage();
  // The last dialog stays on screen while the closing animation plays.
  const shownRef = useRef<EnvironmentDialog | null>(null);
  if (dialog) shownRef.current = dialog;
  const shown = dialog ?? shownRef.current;
  const destructive = shown?.kind === "delete" || shown?.kind === "unset";
  const formId = "environment-form";
  return (
    <Dialog
      open={dialog !== null}
      title={shown ? t(dialogTitle(shown)) : ""}
      onClose={onClose}
      closeTestId="environment-dialog-close"
      footer={
        <>
          <Button variant="outline" onClick={onClose} disabled={busy} data-testid="environment-cancel">
            {t("environments.cancel")}
          </Button>
          <Button
            type="submit"
            form={formId}
            variant={destructive ? "destructive" : "default"}
            disabled={busy || !canSubmit}
            data-testid="environment-save"
          >
            {busy ? <Spinner /> : null}
            {destructive ? t("environments.confirmDelete") : t("environments.save")}
          </Button>
        </>
      }
    >
      {shown ? (
        <Form id={formId} className="form-stack env-form" onSubmit={onSubmit} data-testid="environment-form">
          {shown.kind === "create" || shown.kind === "rename" ? (
            <Field label={t("environments.environmentName")} htmlFor="environment-name-input">
              <Input
                id="environment-name-input"
                value={shown.name}
                maxLength={160}
                required
                autoFocus
                autoComplete="off"
                disabled={busy}
                onChange={(event) => onChange({ ...shown, name: event.target.value })}
                data-testid="environment-name-input"
              />
            </Field>
          ) : null}
          {shown.kind === "variable" ? (
            <>
              <Field label={t("environments.variableName")} htmlFor="environment-variable-name-input">
                <Input
                  id="environment-variable-name-input"
                  className="env-mono"
                  value={shown.name}
                  required
                  pattern="[A-Za-z_][A-Za-z0-9_]*"
                  data-invalid-text={t("environments.invalidVariable")}
                  readOnly={shown.existing}
                  autoFocus={!shown.existing}
                  autoComplete="off"
                  spellCheck={false}
                  disabled={busy}
                  onChange={(event) => onChange({ ...shown, name: event.target.value })}
                  data-testid="environment-variable-name-input"
                />
              </Field>
              <Field label={t("environments.value")} htmlFor="environment-variable-value-input">
                <EnvironmentValueInput
                  id="environment-variable-value-input"
                  value={shown.value}
                  disabled={busy}
                  focus={shown.existing}
                  onChange={(value) => onChange({ ...shown, value })}
                />
              </Field>
              <label className="ui-check">
                <input
                  type="checkbox"
                  checked={shown.masked}
                  disabled={busy}
                  onChange={(event) => onChange({ ...shown, masked: event.target.checked })}
                  data-testid="environment-variable-masked"
                />
                <span>{t("environments.maskCheckbox")}</span>
              </label>
              <p className="env-note">{t("environments.literalHelp")}</p>
            </>
          ) : null}
          {shown.kind === "delete" ? (
            <p className="env-confirm">{t("environments.deleteConfirmation", { name: environmentName })}</p>
          ) : null}
          {shown.kind === "unset" ? (
            <p className="env-confirm">{t("environments.removeConfirmation", { name: shown.variable })}</p>
          ) : null}
          {error ? (
            <p className="ui-alert" role="alert" data-testid="environment-error">
              {error}
            </p>
          ) : null}
        </Form>
      ) : null}
    </Dialog>
  );
}
