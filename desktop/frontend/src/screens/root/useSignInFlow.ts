import { useCallback, useEffect, useState } from "react";
import {
  defaultServerUrl,
  PLACEHOLDER_SERVER_URL,
  acceptPairing,
  chooseBackupPath,
  chooseRecoveryKitPath,
  exportLocalEncryptedVault,
  exportRecoveryKit,
  generateSecretKey,
  loginAndSyncVault,
  registerUser,
  removeAccountFromDevice,
  replaceLocalVaultFromRemote,
  syncVault,
  unlockCloudVault,
} from "../../shared/bindings";
import { accountFailureMessage, actionFailedMessage, failureKind, failureStatus, friendlyErrorMessage } from "../../shared/errors";
import type { GenerationCounter } from "../../shared/guardedAsync";
import { parsePairingCode } from "../../shared/helpers";
import { useLanguage } from "../../shared/i18n";
import { pageStart } from "../../shared/pageRecovery";
import { EMAIL_KEY, removeStored } from "../../shared/storage";
import type { VaultDocument } from "../../shared/types";
import { isLocalVaultBlocked, localVaultBlockedReason, waitTwoFrames } from "../../model/items";
import type { AuthMode, AuthScreenProps, AuthSubmission } from "../auth/AuthScreen";
import type { AuthProgress } from "./authProgress";
import { useLocalVaultFlow } from "./useLocalVaultFlow";
import type { VaultSession } from "./useVaultSession";

const APPROVAL_ATTEMPTS = 60;
const APPROVAL_PAUSE_MS = 2_000;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The sign-in screens' side of the root: submitting the sign-in, unlock,
 * pairing and registration forms, the recovery kits, the way out of a blocked
 * local vault, and switching accounts. `onOpened` runs when a form opened the
 * workspace.
 */
export function useSignInFlow(guard: GenerationCounter, session: VaultSession, onOpened: () => void) {
  const { t } = useLanguage();
  const { email, vaultPath, authMode, setAuthMode, setDeviceReady, authInFlight } = session;
  const { openVault, rememberEmail, setEmail, setVaultPath, setStatusMessage, resetSessionView } = session;
  const [authError, setAuthErrorText] = useState("");
  const [authNotice, setAuthNotice] = useState("");
  const setAuthError = useCallback((text: string) => {
    setAuthErrorText(text);
    setAuthNotice("");
  }, []);
  const showAuthNotice = useCallback((text: string) => {
    setAuthErrorText("");
    setAuthNotice(text);
  }, []);
  const [blockedReason, setBlockedReason] = useState("");
  const [authBusy, setAuthBusy] = useState(false);
  const [authBusyMessage, setAuthBusyMessage] = useState("");
  const [registrationSecretKey, setRegistrationSecretKey] = useState("");
  const [pairingCodeInput, setPairingCodeInput] = useState("");
  const [pairingPolling, setPairingPolling] = useState(false);
  const [passwordPromptOpen, setPasswordPromptOpen] = useState(false);
  const progress: AuthProgress = { setAuthError, showAuthNotice, setAuthBusy, setAuthBusyMessage };
  useEffect(() => {
    if (pageStart() !== "recovered") return;
    showAuthNotice(t("common.pageRecovered"));
    setStatusMessage(t("common.pageRecovered"));
    // Once, at the page's start.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const local = useLocalVaultFlow(guard, session, progress, onOpened);
  const resetLocal = local.reset;

  useEffect(() => {
    if (authMode !== "register" || registrationSecretKey) return;
    void guard.run(generateSecretKey, setRegistrationSecretKey);
  }, [guard, authMode, registrationSecretKey]);

  const submitAuth = useCallback(
    async (mode: AuthMode, form: AuthSubmission) => {
      authInFlight.current = true;
      const ticket = guard.ticket();
      setAuthError("");
      const password = form.password ?? "";
      const account = (form.email ?? email).trim();
      const secretKey = (form.secretKey ?? "").trim();
      const path = (form.path ?? vaultPath).trim();
      const say = async (message: string) => {
        setAuthBusyMessage(message);
        await waitTwoFrames();
      };
      try {
        if (!password) {
          setAuthError(t("common.enterMasterPasswordShort"));
          return;
        }
        setAuthBusy(true);
        await say(t("common.validatingData"));
        let opened: VaultDocument;
        if (mode === "unlock") {
          await say(t("common.unlockingVault"));
          setBlockedReason("");
          opened = await unlockCloudVault({ email: account, password, path: path || null });
          if (ticket.stale) return;
          await say(t("common.vaultUnlocked"));
        } else if (mode === "pair") {
          await say(t("common.connectingDevice"));
          const code = parsePairingCode(pairingCodeInput || form.pairingId || "");
          if (!code.pairingId) return setAuthError(t("common.enterPairingCode"));
          if (!code.pairingSecret) return setAuthError(t("common.pairingPayloadHint"));
          if (!account) return setAuthError(t("common.enterEmail"));
          await acceptPairing({ email: account, pairingId: code.pairingId, pairingSecret: code.pairingSecret });
          if (ticket.stale) return;
          await say(t("common.syncingVault"));
          opened = await syncVault({ email: account, path, password, secretKey: secretKey || null, force: true });
          if (ticket.stale) return;
        } else if (mode === "login") {
          if (!secretKey) return setAuthError(t("common.enterSecretKey"));
          await say(t("common.authenticatingDevice"));
          opened = await loginAndSyncVault({ email: account, password, secretKey, path: path || null });
          if (ticket.stale) return;
          await say(t("common.vaultUnlocked"));
        } else {
          if (password !== (form.passwordConfirm ?? "")) return setAuthError(t("local.passwordsDiffer"));
          if (!form.recoveryConfirmed) return setAuthError(t("common.confirmRecoveryKit"));
          if (!registrationSecretKey) return setAuthError(t("common.waitSecretKey"));
          await say(t("common.creatingAccount"));
          await registerUser({
            email: account,
            password,
            secretKey: registrationSecretKey,
            vaultPath: path || null,
            saveRecoveryKit: Boolean(form.saveRecoveryKit),
            includeMasterPasswordInRecovery: Boolean(form.includeMasterPasswordInRecovery),
          });
          if (ticket.stale) return;
          await say(t("common.uploadingVault"));
          opened = await syncVault({ email: account, path, password, secretKey: registrationSecretKey, force: true });
          if (ticket.stale) return;
        }
        openVault(opened);
        rememberEmail(account);
        setDeviceReady(true);
        if (path) setVaultPath(path);
        onOpened();
      } catch (reason) {
        if (ticket.stale) return;
        if (mode === "unlock" && isLocalVaultBlocked(reason)) {
          setBlockedReason(localVaultBlockedReason(reason));
          setAuthError(t("auth.localVaultBlockedTitle"));
        } else if (isLocalVaultBlocked(reason)) {
          // The sign-in card has no recovery box: name the problem and its reason, not the marker.
          setAuthError(`${t("auth.localVaultBlockedTitle")}: ${localVaultBlockedReason(reason)}`);
        } else if (
          (mode === "unlock" || mode === "login") &&
          // This device holds no usable session (or Secret Key): sign in again.
          (failureKind(reason) === "not_signed_in" ||
            (mode === "unlock" &&
              (failureKind(reason) === "http_status" || failureKind(reason) === "login_refused") &&
              failureStatus(reason) === 401))
        ) {
          setDeviceReady(false);
          setAuthMode("login");
          setAuthError(t("common.sessionRestoreFailed"));
        } else {
          setAuthError(accountFailureMessage(reason, defaultServerUrl, PLACEHOLDER_SERVER_URL));
        }
      } finally {
        authInFlight.current = false;
        setAuthBusy(false);
        setAuthBusyMessage("");
      }
    },
    [
      guard,
      email,
      vaultPath,
      pairingCodeInput,
      registrationSecretKey,
      authInFlight,
      openVault,
      rememberEmail,
      setVaultPath,
      setAuthMode,
      setDeviceReady,
      onOpened,
      setAuthError,
      t,
    ],
  );

  const waitForApproval = useCallback(
    async (typedEmail: string | null) => {
      const code = parsePairingCode(pairingCodeInput);
      const account = (typedEmail ?? email).trim();
      if (!code.pairingId || !code.pairingSecret || !account) return;
      const ticket = guard.ticket();
      setPairingPolling(true);
      try {
        for (let attempt = 0; attempt < APPROVAL_ATTEMPTS; attempt++) {
          if (ticket.stale) return;
          try {
            await acceptPairing({ email: account, pairingId: code.pairingId, pairingSecret: code.pairingSecret });
            if (!ticket.stale) {
              setEmail(account);
              setAuthMode("unlock");
            }
            return;
          } catch (reason) {
            // Only a pairing still waiting (or a network blip) is worth asking again.
            const kind = failureKind(reason);
            if (kind !== "pending" && kind !== "transport") {
              if (!ticket.stale) setAuthError(friendlyErrorMessage(reason));
              return;
            }
          }
          await sleep(APPROVAL_PAUSE_MS);
        }
      } finally {
        setPairingPolling(false);
      }
    },
    [guard, pairingCodeInput, email, setEmail, setAuthMode, setAuthError],
  );

  const exportKit = useCallback(
    async (form: { email?: string; password?: string; includeMasterPassword: boolean }) => {
      setAuthError("");
      const account = (form.email ?? "").trim() || email;
      const secretKey = registrationSecretKey.trim();
      if (!secretKey) {
        setAuthError(t("common.waitSecretKeyShort"));
        return;
      }
      const path = await chooseRecoveryKitPath(account);
      if (!path) return;
      try {
        await exportRecoveryKit({
          path,
          email: account,
          secretKey,
          includePassword: form.includeMasterPassword,
          password: form.password ? form.password : null,
        });
        showAuthNotice(t("common.recoveryKitExported"));
      } catch (reason) {
        // The person can export again; nothing was written.
        setAuthError(actionFailedMessage("errors.recoveryKitExportFailed", reason));
      }
    },
    [email, registrationSecretKey, setAuthError, showAuthNotice, t],
  );

  const exportBlockedVault = useCallback(async () => {
    try {
      const path = await chooseBackupPath(email || "vault");
      if (!path) return;
      await exportLocalEncryptedVault(path, vaultPath || null);
      setStatusMessage(t("auth.exportLocalVault"));
    } catch (reason) {
      // Left as it was; the person may pick another place.
      setAuthError(actionFailedMessage("errors.exportFailed", reason));
    }
  }, [email, vaultPath, setStatusMessage, setAuthError, t]);

  const replaceBlockedVault = useCallback(
    async (password: string) => {
      setPasswordPromptOpen(false);
      if (!password) return;
      const ticket = guard.ticket();
      setAuthBusy(true);
      try {
        const backup = await replaceLocalVaultFromRemote({ email, password, path: vaultPath || null });
        if (ticket.stale) return;
        setBlockedReason("");
        setAuthError(backup ? `${t("auth.replaceFromRemoteDone")} (${backup})` : t("auth.replaceFromRemoteDone"));
      } catch (reason) {
        if (!ticket.stale) setAuthError(friendlyErrorMessage(reason));
      } finally {
        if (!ticket.stale) setAuthBusy(false);
      }
    },
    [guard, email, vaultPath, setAuthError, t],
  );

  /** "Use another account": forgets this one on the device and goes back to the sign-in card. */
  const switchAccount = useCallback(async () => {
    guard.invalidate();
    resetSessionView();
    const account = email.trim();
    try {
      if (account) await removeAccountFromDevice(account);
    } catch (reason) {
      setAuthError(friendlyErrorMessage(reason));
      return;
    }
    removeStored(EMAIL_KEY);
    setEmail("");
    setDeviceReady(false);
    setAuthMode("login");
    setAuthError("");
  }, [guard, email, resetSessionView, setEmail, setAuthMode, setDeviceReady, setAuthError]);

  /** Part of the session view's reset. */
  const reset = useCallback(() => {
    setRegistrationSecretKey("");
    resetLocal();
    setPairingCodeInput("");
    setAuthError("");
    setPairingPolling(false);
  }, [resetLocal, setAuthError]);

  const screen: AuthScreenProps = {
    mode: authMode,
    setMode: (mode) => {
      setAuthMode(mode);
      setDeviceReady(false);
    },
    deviceReady: session.deviceReady,
    email,
    vaultPath,
    authError,
    authNotice,
    blockedReason,
    busy: authBusy,
    busyMessage: authBusyMessage,
    registrationSecretKey,
    pairingCodeInput,
    setPairingCodeInput,
    pairingPolling,
    onSubmit: submitAuth,
    onWaitForApproval: waitForApproval,
    onExportRecoveryKit: exportKit,
    onUseAnotherAccount: switchAccount,
    onExportLocalVault: exportBlockedVault,
    onReplaceFromRemote: async () => setPasswordPromptOpen(true),
    local: local.screen,
  };
  const prompt = {
    open: passwordPromptOpen,
    onSubmit: (password: string) => void replaceBlockedVault(password),
    onCancel: () => setPasswordPromptOpen(false),
  };
  return { screen, prompt, reset };
}
