import { useEffect, useState, type FormEvent } from "react";
import { Button, Dialog, Field, Form, PasswordInput } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";

/** Asks for the master password in a masked field (the platform's prompt box shows it in clear). */
export function PasswordPromptDialog({
  open,
  title,
  onSubmit,
  onCancel,
}: {
  open: boolean;
  title: string;
  onSubmit: (password: string) => void;
  onCancel: () => void;
}) {
  const { t } = useLanguage();
  const [password, setPassword] = useState("");
  useEffect(() => {
    if (!open) setPassword("");
  }, [open]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (password) onSubmit(password);
  };
  return (
    <Dialog open={open} title={title} onClose={onCancel} closeTestId="password-prompt-close">
      <Form className="form-stack" onSubmit={submit}>
        <Field label={t("auth.masterPassword")} htmlFor="prompt-password">
          <PasswordInput
            id="prompt-password"
            autoFocus
            autoComplete="current-password"
            placeholder={t("common.enterPassword")}
            value={password}
            onChange={(event) => setPassword(event.target.value)}
            data-testid="password-prompt-input"
          />
        </Field>
        <div className="form-actions">
          <Button variant="secondary" onClick={onCancel}>
            {t("common.cancel")}
          </Button>
          <Button type="submit" disabled={!password} data-testid="password-prompt-submit">
            {t("common.confirm")}
          </Button>
        </div>
      </Form>
    </Dialog>
  );
}
