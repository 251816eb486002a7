import { useEffect, useRef, useState, type FormEvent, type ReactElement } from "react";
import { ArrowLeft, HardDrive, ShieldCheck } from "lucide-react";
import { Button, Field, Form, Logo, PasswordInput, RequiredCheck } from "../../shared/controls";
import { pageReady } from "../../shared/bindings";
import { useLanguage } from "../../shared/i18n";
import { mergeClassNames } from "../../shared/classNames";
import { VersionFooter } from "../update/VersionFooter";
import { masterPasswordProblem } from "./localVault";
import { LockFrame } from "./LockFrame";
import { BackAndCreate, SecretKeyPanel, UnlockSubmit } from "./AuthParts";
import { NotAVaultPanel, type NotAVault } from "./NotAVaultPanel";
import "./local.css";

/** What the root hands to the local-vault faces of the first screen. */
export interface LocalVaultProps {
  /** The Secret Key generated for the vault about to be created; empty until it arrives. */
  secretKey: string;
  onCreate: (values: { password: string; passwordConfirm: string; keySaved: boolean }) => Promise<void>;
  onUnlock: (values: { password: string; secretKey: string }) => Promise<void>;
  onExportRecoveryKit: () => Promise<void>;
  /** Shows the lock screen of the vault already on this computer. */
  onOpenExisting: () => void;
  /** The sign-in card's way in: the unlock when a local vault is at the path, else the create card. */
  onUseWithoutAccount: () => Promise<void>;
  /** A local vault is known to be at the path. */
  vaultPresent: boolean;
  /** Back to the cloud sign-in card. */
  onBack: () => void;
  /** Set when the file at the vault path holds no vault. */
  notAVault: NotAVault | null;
}

interface FaceProps {
  local: LocalVaultProps;
  authError: string;
  authNotice: string;
  busy: boolean;
  overlay: ReactElement | null;
}

function ErrorBox({ text }: { text: string }) {
  return text ? (
    <div className="auth-error ui-alert" role="alert" data-testid="auth-error">
      {text}
    </div>
  ) : null;
}

export function LocalCreateCard(props: FaceProps) {
  const { t } = useLanguage();
  const [step, setStep] = useState<0 | 1>(0);
  const [localError, setLocalError] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const passwordRef = useRef<HTMLInputElement>(null);
  const keyStepRef = useRef<HTMLFormElement>(null);
  // Each step starts in its first control: the form the focus was in is gone.
  useEffect(() => {
    if (step === 0) passwordRef.current?.focus();
    else keyStepRef.current?.querySelector<HTMLElement>("input:not(:disabled), button:not(:disabled)")?.focus();
  }, [step]);

  const continueToKey = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const problem = masterPasswordProblem(password, confirmation);
    if (problem) {
      setLocalError(t(problem));
      return;
    }
    setLocalError("");
    setStep(1);
  };

  const create = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const keySaved = new FormData(event.currentTarget).get("keySaved") === "on";
    void props.local.onCreate({ password, passwordConfirm: confirmation, keySaved });
  };

  const shownError = localError || props.authError;
  return (
    <main className="auth-shell" data-testid="auth-screen">
      <div className="auth-brand">
        <Logo />
      </div>
      <div className="auth-column">
        <div className="auth-card ui-card" data-testid="auth-card-local">
          <ol className="auth-progress local-progress" aria-label={t("local.progressLabel")}>
            {[t("local.progressPassword"), t("local.progressKey")].map((label, index) => (
              <li key={label} className={mergeClassNames("auth-progress-step", index <= step && "is-active")}>
                <span className="auth-progress-step__number">{index + 1}</span>
                <span className="auth-progress-step__label">{label}</span>
              </li>
            ))}
          </ol>
          <div className="auth-card__head">
            <span className="auth-card__eyebrow">{t("local.vaultOnDevice")}</span>
            <h1 className="auth-card__title">{step === 0 ? t("local.createTitle") : t("local.keyTitle")}</h1>
          </div>

          {step === 0 ? (
            <Form className="form-stack" onSubmit={continueToKey} hidden={props.local.notAVault !== null} data-testid="local-step-0">
              <p className="muted auth-lead">{t("local.createLead")}</p>
              <Field label={t("auth.masterPassword")} htmlFor="local-password" hint={t("local.passwordHint")}>
                <PasswordInput
                  ref={passwordRef}
                  id="local-password"
                  required
                  autoComplete="new-password"
                  value={password}
                  onChange={(event) => setPassword(event.target.value)}
                  disabled={props.busy}
                  data-testid="local-password"
                />
              </Field>
              <Field label={t("common.confirmMasterPassword")} htmlFor="local-confirm">
                <PasswordInput
                  id="local-confirm"
                  required
                  autoComplete="new-password"
                  value={confirmation}
                  onChange={(event) => setConfirmation(event.target.value)}
                  disabled={props.busy}
                  data-testid="local-password-confirm"
                />
              </Field>
              <Button type="submit" className="ui-button--block auth-submit" disabled={props.busy} data-testid="local-continue">
                {t("auth.continue")}
              </Button>
            </Form>
          ) : (
            <Form ref={keyStepRef} className="form-stack" onSubmit={create} hidden={props.local.notAVault !== null} data-testid="local-step-1">
              <p className="muted auth-lead">{t("local.keyLead")}</p>
              <SecretKeyPanel
                secretKey={props.local.secretKey}
                busy={props.busy}
                keyTestId="local-secret-key"
                downloadTestId="local-download-recovery-kit"
                onDownload={() => void props.local.onExportRecoveryKit()}
              />
              <div className="ui-alert ui-alert--info auth-kit-notice" data-testid="local-key-not-kept">
                {t("local.keyNotKept")}
              </div>
              <RequiredCheck
                id="local-key-saved"
                name="keySaved"
                label={t("local.keySaved")}
                missingText={t("local.confirmKeySaved")}
                disabled={props.busy}
                testId="local-key-saved"
              />
              <BackAndCreate
                busy={props.busy}
                ready={Boolean(props.local.secretKey)}
                onBack={() => setStep(0)}
                icon={<HardDrive aria-hidden />}
                label={t("local.createVault")}
                busyLabel={t("local.creatingVault")}
                testId="local-create"
              />
            </Form>
          )}

          {props.local.notAVault ? <NotAVaultPanel notAVault={props.local.notAVault} busy={props.busy} /> : <ErrorBox text={shownError} />}
          {!shownError && props.authNotice ? (
            <div className="ui-alert ui-alert--info" role="status" data-testid="auth-notice">
              {props.authNotice}
            </div>
          ) : null}
          <div className="local-links">
            <button type="button" className="local-link" disabled={props.busy} onClick={props.local.onBack} data-testid="local-back">
              <ArrowLeft aria-hidden />
              {t("local.backToSignIn")}
            </button>
            {/* Offered only for a vault that is there: a lock screen with nothing to open leads nowhere. */}
            {props.local.vaultPresent ? (
              <button type="button" className="local-link" disabled={props.busy} onClick={props.local.onOpenExisting} data-testid="local-open-existing">
                {t("local.openExisting")}
              </button>
            ) : null}
          </div>
          <VersionFooter />
          {props.overlay}
        </div>
        <p className="auth-security-note auth-security-note--below">
          <ShieldCheck aria-hidden />
          {t("local.useWithoutAccountHint")}
        </p>
      </div>
    </main>
  );
}

export function LocalLockScreen(props: FaceProps & { onUseAnotherAccount: () => Promise<void> }) {
  const { t } = useLanguage();
  const passwordRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    passwordRef.current?.focus();
    void pageReady("main", "lock");
  }, []);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const data = new FormData(event.currentTarget);
    void props.local.onUnlock({ password: String(data.get("password") ?? ""), secretKey: String(data.get("secretKey") ?? "") });
  };
  return (
    <LockFrame
      testId="local-lock-screen"
      prompt={t("local.unlockPrompt")}
      story="local.unlockPrivacy"
      account={{ avatar: <HardDrive className="local-avatar-icon" />, label: t("local.onlyThisDevice"), name: t("local.vaultOnDevice") }}
      authError={props.authError}
      authNotice={props.authNotice}
      busy={props.busy}
      overlay={props.overlay}
      onUseAnotherAccount={props.onUseAnotherAccount}
      note={t("local.keyTypedEachTime")}
    >
      {props.local.notAVault ? <NotAVaultPanel notAVault={props.local.notAVault} busy={props.busy} /> : null}
      <Form className="unlock-form" onSubmit={submit} hidden={props.local.notAVault !== null} data-testid="local-unlock-form">
        <Field label={t("auth.masterPassword")} htmlFor="local-lock-password">
          <PasswordInput
            ref={passwordRef}
            id="local-lock-password"
            name="password"
            required
            autoComplete="current-password"
            placeholder={t("common.enterPassword")}
            disabled={props.busy}
            data-testid="master-password"
          />
        </Field>
        <Field label={t("auth.secretKey")} htmlFor="local-lock-secret-key" hint={t("local.secretKeyHint")}>
          <PasswordInput
            id="local-lock-secret-key"
            name="secretKey"
            autoComplete="off"
            spellCheck={false}
            className="mono"
            placeholder="ABCDE-ABCDE-..." data-user-text
            disabled={props.busy}
            data-testid="local-secret-key-input"
          />
        </Field>
        <UnlockSubmit busy={props.busy} />
      </Form>
    </LockFrame>
  );
}

/** The way from the cloud sign-in card to a vault without an account, with its rule toward the card's forms. */
export function LocalVaultEntry({ busy, local, below = false }: { busy: boolean; local: LocalVaultProps; below?: boolean }) {
  const { t } = useLanguage();
  return (
    <div className="local-entry">
      {below ? <span className="local-entry__rule" aria-hidden /> : null}
      <Button variant="outline" className="ui-button--block" disabled={busy} onClick={() => void local.onUseWithoutAccount()} data-testid="local-choose">
        <HardDrive aria-hidden />
        {local.vaultPresent ? t("local.openOnDevice") : t("local.useWithoutAccount")}
      </Button>
      <p className="muted local-entry__hint">{local.vaultPresent ? t("local.openOnDeviceHint") : t("local.useWithoutAccountHint")}</p>
      {below ? null : <span className="local-entry__rule" aria-hidden />}
    </div>
  );
}
