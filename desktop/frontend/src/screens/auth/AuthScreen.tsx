import { useEffect, useRef, useState, type FormEvent } from "react";
import { FolderOutput, KeyRound, MonitorSmartphone, RefreshCcw, ShieldCheck, Smartphone } from "lucide-react";
import { isOutsideDesktop } from "../../bootstrap";
import { Button, Field, Form, Input, Logo, PasswordInput, RequiredCheck, Spinner } from "../../shared/controls";
import { pageReady } from "../../shared/bindings";
import { useLanguage } from "../../shared/i18n";
import { MOCK_MASTER_PASSWORD } from "../../shared/mockAccount";
import { mergeClassNames } from "../../shared/classNames";
import { VersionFooter } from "../update/VersionFooter";
import { LockFrame } from "./LockFrame";
import { BackAndCreate, SecretKeyPanel, UnlockSubmit } from "./AuthParts";
import { LocalCreateCard, LocalLockScreen, LocalVaultEntry, type LocalVaultProps } from "./LocalVaultScreens";

/** "local" creates a vault without an account, "local-unlock" opens it. */
export type AuthMode = "login" | "register" | "pair" | "unlock" | "local" | "local-unlock";

/** Values of the sign-in forms, by the names the submission reads. */
export interface AuthSubmission {
  email?: string;
  password?: string;
  passwordConfirm?: string;
  secretKey?: string;
  path?: string;
  pairingId?: string;
  saveRecoveryKit?: boolean;
  includeMasterPasswordInRecovery?: boolean;
  recoveryConfirmed?: boolean;
}

export interface AuthScreenProps {
  mode: AuthMode;
  setMode: (mode: AuthMode) => void;
  deviceReady: boolean;
  email: string;
  vaultPath: string;
  authError: string;
  /** A success of the last step (a kit saved), shown apart from errors. */
  authNotice?: string;
  blockedReason: string;
  busy: boolean;
  busyMessage: string;
  registrationSecretKey: string;
  pairingCodeInput: string;
  setPairingCodeInput: (value: string) => void;
  pairingPolling: boolean;
  onSubmit: (mode: AuthMode, values: AuthSubmission) => Promise<void>;
  onWaitForApproval: (typedEmail: string | null) => Promise<void>;
  onExportRecoveryKit: (values: { email?: string; password?: string; includeMasterPassword: boolean }) => Promise<void>;
  onUseAnotherAccount: () => Promise<void>;
  onExportLocalVault: () => Promise<void>;
  onReplaceFromRemote: () => Promise<void>;
  /** The local-only vault; without it the first screen offers the cloud only. */
  local?: LocalVaultProps;
}

function readForm(form: HTMLFormElement): AuthSubmission {
  const data = new FormData(form);
  const text = (name: string) => {
    const value = data.get(name);
    return value === null ? undefined : String(value);
  };
  return {
    email: text("email"),
    password: text("password"),
    passwordConfirm: text("passwordConfirm"),
    secretKey: text("secretKey"),
    path: text("path"),
    pairingId: text("pairingId"),
    saveRecoveryKit: data.get("saveRecoveryKit") === "on",
    includeMasterPasswordInRecovery: data.get("includeMasterPasswordInRecovery") === "on",
    recoveryConfirmed: data.get("recoveryConfirmed") === "on",
  };
}

export function AuthLoadingOverlay({ message }: { message: string }) {
  const { t } = useLanguage();
  return (
    <div className="auth-loading-overlay" role="status" aria-live="polite" aria-busy="true">
      <span className="auth-loading-spinner" aria-hidden />
      <span className="auth-loading-message">{message || t("common.pleaseWait")}</span>
    </div>
  );
}

export function VaultOpeningOverlay({ message }: { message?: string }) {
  const { t } = useLanguage();
  return (
    <div className="auth-loading-overlay vault-opening-overlay" role="status" aria-live="polite">
      <span className="auth-loading-spinner" aria-hidden />
      <strong>{t("common.openingVault")}</strong>
      <span className="auth-loading-message">{message || t("common.downloadingVault")}</span>
    </div>
  );
}

export function AuthScreen(props: AuthScreenProps) {
  if (props.local && (props.mode === "local" || props.mode === "local-unlock")) {
    const face = {
      local: props.local,
      authError: props.authError,
      authNotice: props.authNotice ?? "",
      busy: props.busy,
      overlay: props.busy ? <AuthLoadingOverlay message={props.busyMessage} /> : null,
    };
    return props.mode === "local" ? (
      <LocalCreateCard {...face} />
    ) : (
      <LocalLockScreen {...face} onUseAnotherAccount={props.onUseAnotherAccount} />
    );
  }
  const lockScreen = props.deviceReady && props.mode === "unlock" && props.email.trim() !== "";
  return lockScreen ? <LockScreen {...props} /> : <SignInCard {...props} />;
}

function LockScreen(props: AuthScreenProps) {
  const { t } = useLanguage();
  const passwordRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    passwordRef.current?.focus();
    void pageReady("main", "lock");
  }, []);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void props.onSubmit("unlock", readForm(event.currentTarget));
  };
  return (
    <LockFrame
      testId="lock-screen"
      prompt={t("common.vaultLockedPrompt")}
      story="auth.unlockPrivacy"
      account={{ avatar: (props.email.trim()[0] ?? "?").toUpperCase(), label: t("auth.accountOnDevice"), name: props.email }}
      authError={props.authError}
      authNotice={props.authNotice}
      busy={props.busy}
      overlay={props.busy ? <AuthLoadingOverlay message={props.busyMessage} /> : null}
      onUseAnotherAccount={props.onUseAnotherAccount}
      note={t("auth.deviceSecretProtected")}
      footerExtra={isOutsideDesktop ? t("auth.mockFooter", { password: MOCK_MASTER_PASSWORD }) : undefined}
    >
      {props.blockedReason ? (
        <div className="unlock-blocked" data-testid="local-vault-blocked">
          <strong>{t("auth.localVaultBlockedTitle")}</strong>
          <p>{t("auth.localVaultBlockedBody")}</p>
          <p className="mono unlock-blocked__reason">{props.blockedReason}</p>
          <div className="unlock-blocked__actions">
            <Button variant="secondary" size="sm" disabled={props.busy} onClick={() => void props.onExportLocalVault()}>
              <FolderOutput aria-hidden />
              {t("auth.exportLocalVault")}
            </Button>
            <Button variant="secondary" size="sm" disabled={props.busy} onClick={() => void props.onReplaceFromRemote()}>
              <RefreshCcw aria-hidden />
              {t("auth.replaceFromRemote")}
            </Button>
          </div>
        </div>
      ) : null}
      <Form className="unlock-form" onSubmit={submit} data-testid="unlock-form">
        <input type="hidden" name="email" value={props.email} />
        <input type="hidden" name="path" value={props.vaultPath} />
        <Field label={t("auth.masterPassword")} htmlFor="lock-password">
          <PasswordInput
            ref={passwordRef}
            id="lock-password"
            name="password"
            required
            autoComplete="current-password"
            placeholder={isOutsideDesktop ? MOCK_MASTER_PASSWORD : t("common.enterPassword")}
            data-user-text={isOutsideDesktop ? "" : undefined}
            defaultValue={isOutsideDesktop ? MOCK_MASTER_PASSWORD : undefined}
            disabled={props.busy}
            data-testid="master-password"
          />
        </Field>
        <UnlockSubmit busy={props.busy} />
      </Form>
    </LockFrame>
  );
}

interface Remembered {
  email: string;
  password: string;
  passwordConfirm: string;
}

function SignInCard(props: AuthScreenProps) {
  const { t } = useLanguage();
  const [step, setStep] = useState<0 | 1 | 2>(0);
  const [localError, setLocalError] = useState("");
  const [remembered, setRemembered] = useState<Remembered>({ email: props.email, password: "", passwordConfirm: "" });
  const emailRef = useRef<HTMLInputElement>(null);
  const kitFormRef = useRef<HTMLFormElement>(null);
  const mode = props.mode;

  useEffect(() => {
    if (mode !== "register") {
      setStep(0);
      setLocalError("");
    }
  }, [mode]);

  const chooseTab = (next: AuthMode) => {
    props.setMode(next);
    setLocalError("");
    if (next === "register") setStep(0);
  };

  const title =
    mode === "register"
      ? [t("auth.createTitle"), t("auth.twoKeysTitle"), t("auth.saveKitTitle")][step]
      : mode === "pair"
        ? t("auth.newDevice")
        : t("common.signIn");
  const shownError = localError || props.authError;

  const submitStepZero = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const values = readForm(event.currentTarget);
    if ((values.password ?? "") !== (values.passwordConfirm ?? "")) {
      setLocalError(t("local.passwordsDiffer"));
      return;
    }
    setRemembered({ email: (values.email ?? "").trim(), password: values.password ?? "", passwordConfirm: values.passwordConfirm ?? "" });
    setLocalError("");
    setStep(1);
  };

  const submitMain = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void props.onSubmit(mode, readForm(event.currentTarget));
  };

  const tabs: Array<{ id: AuthMode; label: string }> = [
    { id: "login", label: t("common.signIn") },
    { id: "register", label: t("auth.register") },
    { id: "pair", label: t("auth.newDevice") },
  ];

  return (
    <main className="auth-shell" data-testid="auth-screen">
      <div className="auth-brand">
        <Logo />
      </div>
      <div className="auth-column">
        <div className="auth-card ui-card" data-testid={`auth-card-${mode}`}>
          {mode === "register" ? (
            <ol className="auth-progress" aria-label={t("auth.progressLabel")}>
              {[t("auth.progressAccount"), t("auth.progressProtection"), t("auth.progressRecovery")].map((label, index) => (
                <li key={label} className={mergeClassNames("auth-progress-step", index <= step && "is-active")}>
                  <span className="auth-progress-step__number">{index + 1}</span>
                  <span className="auth-progress-step__label">{label}</span>
                </li>
              ))}
            </ol>
          ) : null}
          <div className="auth-card__head">
            <span className="auth-card__eyebrow">Pemberdax</span>
            <h1 className="auth-card__title">{title}</h1>
          </div>
          {/* On the sign-in card the way without an account is the first stop; under registration, the last. */}
          {props.local && mode === "login" ? <LocalVaultEntry busy={props.busy} local={props.local} /> : null}

          {mode === "register" && step === 0 ? (
            <Form className="form-stack" onSubmit={submitStepZero} data-testid="register-step-0">
              <p className="muted auth-lead">{t("auth.masterNeverServer")}</p>
              <Field label={t("common.email")} htmlFor="register-email">
                <Input
                  id="register-email"
                  name="email"
                  type="email"
                  required
                  autoComplete="email"
                  defaultValue={remembered.email}
                  disabled={props.busy}
                  data-testid="register-email"
                />
              </Field>
              <Field label={t("auth.masterPassword")} htmlFor="register-password" hint={t("auth.uniquePhrase")}>
                <PasswordInput
                  id="register-password"
                  name="password"
                  required
                  autoComplete="new-password"
                  defaultValue={remembered.password}
                  disabled={props.busy}
                  data-testid="register-password"
                />
              </Field>
              <Field label={t("common.confirmMasterPassword")} htmlFor="register-confirm">
                <PasswordInput
                  id="register-confirm"
                  name="passwordConfirm"
                  required
                  autoComplete="new-password"
                  defaultValue={remembered.passwordConfirm}
                  disabled={props.busy}
                  data-testid="register-password-confirm"
                />
              </Field>
              <Button type="submit" className="ui-button--block auth-submit" disabled={props.busy} data-testid="register-continue">
                {t("auth.continue")}
              </Button>
            </Form>
          ) : null}

          {mode === "register" && step === 1 ? (
            <div className="form-stack" data-testid="register-step-1">
              <p className="muted auth-lead">{t("auth.twoKeysBody")}</p>
              <div className="auth-explain">
                <div className="auth-explain__item">
                  <span className="auth-hero-icon"><MonitorSmartphone aria-hidden /></span>
                  <div>
                    <strong>{t("auth.newDevicesTitle")}</strong>
                    <p className="muted">{t("auth.newDevicesBody")}</p>
                  </div>
                </div>
                <div className="auth-explain__item">
                  <span className="auth-hero-icon"><KeyRound aria-hidden /></span>
                  <div>
                    <strong>{t("auth.unlockTitle")}</strong>
                    <p className="muted">{t("auth.unlockBody")}</p>
                  </div>
                </div>
              </div>
              <div className="form-actions form-actions--split">
                <Button variant="secondary" disabled={props.busy} onClick={() => setStep(0)}>
                  {t("auth.back")}
                </Button>
                <Button disabled={props.busy} onClick={() => setStep(2)} data-testid="register-show-secret-key">
                  {t("auth.showSecretKey")}
                </Button>
              </div>
            </div>
          ) : null}

          {mode === "register" && step === 2 ? (
            <Form ref={kitFormRef} className="form-stack" onSubmit={submitMain} data-testid="register-step-2">
              <input type="hidden" name="email" value={remembered.email} />
              <input type="hidden" name="password" value={remembered.password} />
              <input type="hidden" name="passwordConfirm" value={remembered.passwordConfirm} />
              <input type="hidden" name="path" value={props.vaultPath} />
              <SecretKeyPanel
                secretKey={props.registrationSecretKey}
                busy={props.busy}
                keyTestId="registration-secret-key"
                downloadTestId="download-recovery-kit"
                onDownload={() => {
                  const form = kitFormRef.current;
                  const values = form ? readForm(form) : {};
                  void props.onExportRecoveryKit({
                    email: values.email,
                    password: values.password,
                    includeMasterPassword: Boolean(values.includeMasterPasswordInRecovery),
                  });
                }}
              />
              <div className="ui-alert ui-alert--info auth-kit-notice">
                <strong>{t("auth.serverHasNoCopy")}</strong> {t("auth.recoveryWarning")}
              </div>
              <label className="ui-check auth-check-row">
                <input type="checkbox" name="saveRecoveryKit" defaultChecked disabled={props.busy} />
                <span>{t("common.saveRecoveryKit")}</span>
              </label>
              <label className="ui-check auth-check-row">
                <input type="checkbox" name="includeMasterPasswordInRecovery" disabled={props.busy} />
                <span>{t("common.includeMasterPasswordInItem")}</span>
              </label>
              <RequiredCheck
                id="recovery-confirmed"
                name="recoveryConfirmed"
                label={t("auth.recoveryConfirmed")}
                missingText={t("common.confirmRecoveryKit")}
                disabled={props.busy}
                testId="recovery-confirmed"
              />
              <BackAndCreate
                busy={props.busy}
                ready={Boolean(props.registrationSecretKey)}
                onBack={() => setStep(1)}
                label={t("common.createAccount")}
                busyLabel={t("common.creatingAccount")}
                testId="register-submit"
              />
            </Form>
          ) : null}

          {mode !== "register" ? (
            <Form className="form-stack" onSubmit={submitMain} data-testid="signin-form">
              <p className="muted auth-lead">{mode === "pair" ? t("auth.newDeviceCopy") : t("common.signInCloudHint")}</p>
              <Field label={t("common.email")} htmlFor="signin-email">
                <Input
                  ref={emailRef}
                  id="signin-email"
                  name="email"
                  type="email"
                  required
                  autoComplete="email"
                  defaultValue={props.email}
                  disabled={props.busy}
                  data-testid="signin-email"
                />
              </Field>
              <input type="hidden" name="path" value={props.vaultPath} />
              {mode === "pair" ? (
                <div className="pair-box">
                  <Field label={t("common.pairingCodeQr")} htmlFor="pairing-code" hint={t("common.pairingPayloadHint")}>
                    <Input
                      id="pairing-code"
                      name="pairingId"
                      required
                      className="mono"
                      placeholder='{"type":"pemberdax-pair",...}'
                      value={props.pairingCodeInput}
                      onChange={(event) => props.setPairingCodeInput(event.target.value)}
                      disabled={props.busy}
                      data-testid="pairing-code"
                    />
                  </Field>
                  <Button
                    variant="secondary"
                    size="sm"
                    disabled={props.pairingPolling || props.busy}
                    onClick={() => void props.onWaitForApproval(emailRef.current ? emailRef.current.value : null)}
                    data-testid="wait-device-approval"
                  >
                    {props.pairingPolling ? <Spinner /> : <Smartphone aria-hidden />}
                    {props.pairingPolling ? t("common.waitingDeviceApproval") : t("common.waitDeviceApproval")}
                  </Button>
                </div>
              ) : null}
              <Field label={t("auth.masterPassword")} htmlFor="signin-password">
                <PasswordInput
                  id="signin-password"
                  name="password"
                  required
                  autoComplete="current-password"
                  disabled={props.busy}
                  data-testid="signin-password"
                />
              </Field>
              <Field label={t("auth.secretKey")} htmlFor="signin-secret-key" hint={t("common.findSecretKeyInRecovery")}>
                <PasswordInput
                  id="signin-secret-key"
                  name="secretKey"
                  required={mode !== "unlock"}
                  autoComplete="off"
                  spellCheck={false}
                  className="mono"
                  placeholder="ABCDE-ABCDE-..." data-user-text
                  disabled={props.busy}
                  data-testid="signin-secret-key"
                />
              </Field>
              <Button type="submit" className="ui-button--block auth-submit" disabled={props.busy} data-testid="signin-submit">
                {props.busy ? <Spinner /> : null}
                {mode === "pair"
                  ? props.busy
                    ? t("common.syncing")
                    : t("auth.pairDevice")
                  : props.busy
                    ? t("common.authenticatingDevice")
                    : t("common.signIn")}
              </Button>
            </Form>
          ) : null}

          {shownError ? (
            <div className="auth-error ui-alert" role="alert" data-testid="auth-error">
              {shownError}
            </div>
          ) : props.authNotice ? (
            <div className="ui-alert ui-alert--info" role="status" data-testid="auth-notice">
              {props.authNotice}
            </div>
          ) : null}
          <div className="auth-tabs" role="tablist">
            {tabs.map((tab) => (
              <button
                key={tab.id}
                type="button"
                role="tab"
                aria-selected={mode === tab.id}
                className={mergeClassNames("auth-tab", mode === tab.id && "is-current")}
                disabled={props.busy}
                onClick={() => chooseTab(tab.id)}
                data-testid={`auth-tab-${tab.id}`}
              >
                {tab.label}
              </button>
            ))}
          </div>
          {props.local && mode === "register" && step === 0 ? <LocalVaultEntry busy={props.busy} local={props.local} below /> : null}
          <p className="sr-only" aria-live="polite">
            {props.busy ? props.busyMessage || t("common.pleaseWait") : ""}
          </p>
          <VersionFooter />
          {props.busy ? <AuthLoadingOverlay message={props.busyMessage} /> : null}
        </div>
        <p className="auth-security-note auth-security-note--below">
          <ShieldCheck aria-hidden />
          {t("auth.encryptedBeforeLeaving")}
        </p>
      </div>
    </main>
  );
}
