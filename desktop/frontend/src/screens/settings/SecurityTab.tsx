import { useState, type FormEvent } from "react";
import { AlertTriangle, KeyRound, Trash2 } from "lucide-react";
import { changeMasterPassword } from "../../shared/bindings";
import { Button, Field, Form, PasswordInput, Spinner } from "../../shared/controls";
import { friendlyErrorMessage } from "../../shared/errors";
import { useLanguage, type TextKey } from "../../shared/i18n";
import { isLocalAccount, localVaultErrorMessage } from "../auth/localVault";
import { SectionHead } from "./SectionHead";
import type { TabProps } from "./tabs";

interface PasswordField {
  id: string;
  label: TextKey;
  hint?: TextKey;
  autoComplete: string;
  value: string;
  set: (value: string) => void;
  secretKey?: boolean;
}

function useSecurityTab(props: TabProps) {
  const { t } = useLanguage();
  const local = isLocalAccount(props.email);
  const [current, setCurrent] = useState("");
  const [secretKey, setSecretKey] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [changing, setChanging] = useState(false);
  const [confirmRemoval, setConfirmRemoval] = useState(false);
  const [removing, setRemoving] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    props.clearMessage();
    if (next !== confirm) {
      props.showError(t("settings.passwordsMismatch"));
      return;
    }
    setChanging(true);
    try {
      // A local vault has no account and this computer keeps none of its
      // Secret Key: the person gives it, as at every unlock.
      await changeMasterPassword({ email: props.email, currentPassword: current, newPassword: next, secretKey: local ? secretKey : null });
      setCurrent("");
      setSecretKey("");
      setNext("");
      setConfirm("");
      props.actions.masterPasswordChanged();
      props.showInfo(t("common.masterPasswordUpdated"));
    } catch (reason) {
      props.showError(reason, local ? localVaultErrorMessage : friendlyErrorMessage);
    } finally {
      setChanging(false);
    }
  };

  const fields: ReadonlyArray<PasswordField> = [
    { id: "settings-current-password", label: "settings.currentPassword", autoComplete: "current-password", value: current, set: setCurrent },
    ...(local
      ? [
          {
            id: "settings-secret-key",
            label: "auth.secretKey",
            hint: "settings.secretKeyHintLocal",
            autoComplete: "off",
            value: secretKey,
            set: setSecretKey,
            secretKey: true,
          } satisfies PasswordField,
        ]
      : []),
    { id: "settings-new-password", label: "settings.newPassword", autoComplete: "new-password", value: next, set: setNext },
    { id: "settings-confirm-password", label: "settings.confirmNewPassword", autoComplete: "new-password", value: confirm, set: setConfirm },
  ];

  const remove = async () => {
    setRemoving(true);
    try {
      await props.actions.removeAccount();
    } catch (reason) {
      props.showError(reason);
    } finally {
      setRemoving(false);
    }
  };
  return { changing, confirmRemoval, setConfirmRemoval, removing, submit, fields, remove };
}

export function SecurityTab(props: TabProps) {
  const { t } = useLanguage();
  const { changing, confirmRemoval, setConfirmRemoval, removing, submit, fields, remove } = useSecurityTab(props);
  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead
          icon={KeyRound}
          title={t("settings.changeMasterPassword")}
          hint={t(isLocalAccount(props.email) ? "settings.masterPasswordHintLocal" : "settings.masterPasswordHint")}
        />
        <Form className="settings-form" onSubmit={(event) => void submit(event)}>
          {fields.map((field) => (
            <Field key={field.id} label={t(field.label)} htmlFor={field.id} hint={field.hint ? t(field.hint) : undefined}>
              <PasswordInput
                id={field.id}
                data-testid={field.id}
                autoComplete={field.autoComplete}
                required
                value={field.value}
                onChange={(event) => field.set(event.target.value)}
                {...(field.secretKey ? { className: "mono", spellCheck: false, placeholder: "ABCDE-ABCDE-...", "data-user-text": true } : {})}
              />
            </Field>
          ))}
          <Button type="submit" className="ui-button--block" disabled={changing} data-testid="settings-change-password">
            {changing ? <Spinner /> : <KeyRound aria-hidden />}
            {t("settings.changeMasterPassword")}
          </Button>
        </Form>
      </section>
{isLocalAccount(props.email) ? null : (
      <section className="settings-section settings-danger">
        <div className="settings-danger__body">
          <AlertTriangle aria-hidden />
          <p>{t("settings.removeAccountBody")}</p>
        </div>
        {confirmRemoval ? (
          <div className="settings-confirm" data-testid="settings-remove-account-confirmation">
            <p>
              <strong>{t("settings.removeAccountConfirmTitle")}</strong> {t("settings.removeAccountConfirmBody", { email: props.email })}
            </p>
            <div className="settings-actions">
              <Button variant="secondary" onClick={() => setConfirmRemoval(false)} disabled={removing} data-testid="settings-remove-account-cancel">
                {t("common.cancel")}
              </Button>
              <Button variant="destructive" onClick={() => void remove()} disabled={removing} data-testid="settings-remove-account-confirm">
                {removing ? <Spinner /> : <Trash2 aria-hidden />}
                {t("settings.removeAccountConfirmButton")}
              </Button>
            </div>
          </div>
        ) : (
          <Button variant="destructive" className="ui-button--block" onClick={() => setConfirmRemoval(true)} data-testid="settings-remove-account">
            <Trash2 aria-hidden />
            {t("settings.removeAccount")}
          </Button>
        )}
      </section>
      )}
    </div>
  );
}
