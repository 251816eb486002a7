import { useState, type FormEvent } from "react";
import { AlertTriangle, KeyRound, Trash2 } from "lucide-react";
import { changeMasterPassword } from "../../shared/bindings";
import { Button, Field, Form, PasswordInput, Spinner } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { isLocalAccount } from "../auth/localVault";
import { SectionHead } from "./SectionHead";
import type { TabProps } from "./tabs";

function useSecurityTab(props: TabProps) {
  const { t } = useLanguage();
  const [current, setCurrent] = useState("");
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
      await changeMasterPassword({ email: props.email, currentPassword: current, newPassword: next });
      setCurrent("");
      setNext("");
      setConfirm("");
      props.actions.masterPasswordChanged();
      props.showInfo(t("common.masterPasswordUpdated"));
    } catch (reason) {
      props.showError(reason);
    } finally {
      setChanging(false);
    }
  };

  const fields = [
    { id: "settings-current-password", label: "settings.currentPassword", autoComplete: "current-password", value: current, set: setCurrent },
    { id: "settings-new-password", label: "settings.newPassword", autoComplete: "new-password", value: next, set: setNext },
    { id: "settings-confirm-password", label: "settings.confirmNewPassword", autoComplete: "new-password", value: confirm, set: setConfirm },
  ] as const;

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
            <Field key={field.id} label={t(field.label)} htmlFor={field.id}>
              <PasswordInput
                id={field.id}
                data-testid={field.id}
                autoComplete={field.autoComplete}
                required
                value={field.value}
                onChange={(event) => field.set(event.target.value)}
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
