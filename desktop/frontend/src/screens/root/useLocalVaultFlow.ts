import { useCallback, useEffect, useRef, useState } from "react";
import {
  chooseRecoveryKitPath,
  chooseVaultFile,
  exportLocalRecoveryKit,
  generateSecretKey,
  getDefaultVaultPath,
  getUnlockedVault,
  initializeVault,
  setAsideVaultFile,
  unlockVault,
  vaultFileKind,
  type VaultFileKind,
} from "../../shared/bindings";
import { failureKind } from "../../shared/errors";
import type { GenerationCounter } from "../../shared/guardedAsync";
import { useLanguage } from "../../shared/i18n";
import type { VaultDocument } from "../../shared/types";
import { waitTwoFrames } from "../../model/items";
import type { LocalVaultProps } from "../auth/LocalVaultScreens";
import { LOCAL_ACCOUNT, isLocalAccount, localVaultErrorMessage, masterPasswordProblem } from "../auth/localVault";
import type { AuthProgress } from "./authProgress";
import type { VaultSession } from "./useVaultSession";

/** The local-only vault: creating it, unlocking it, its recovery kit. */
export function useLocalVaultFlow(guard: GenerationCounter, session: VaultSession, progress: AuthProgress, onOpened: () => void) {
  const { t } = useLanguage();
  const { unlocked, email, vaultPath, authMode, setAuthMode, authInFlight, openVault, takeOpenVault, rememberEmail, setEmail, setVaultPath } = session;
  const { setAuthError, showAuthNotice, setAuthBusy, setAuthBusyMessage } = progress;
  const [localSecretKey, setLocalSecretKey] = useState("");
  // The path of a file that holds no vault, while the local faces offer the ways past it.
  const [notAVaultPath, setNotAVaultPath] = useState<string | null>(null);

  // What the file at the vault path is, asked once at start. With no account
  // remembered, a local vault there is the first screen (its unlock), and a
  // file that holds no vault is named first, before anything is typed; a
  // remembered local vault that is gone leads to its creation, not to a lock
  // screen that cannot open. A cloud account's file leaves the card as it is.
  const [fileKind, setFileKind] = useState<VaultFileKind | null>(null);
  const start = useRef({ email, authMode, asked: false });
  const current = useRef({ email, authMode });
  current.current = { email, authMode };
  useEffect(() => {
    if (start.current.asked) return;
    start.current.asked = true;
    void guard.run(
      async () => {
        const path = vaultPath || (await getDefaultVaultPath());
        return { path, kind: await vaultFileKind(path) };
      },
      ({ path, kind }) => {
        setFileKind(kind);
        if (authInFlight.current) return;
        const now = current.current;
        const noAccount = !start.current.email.trim() && !now.email.trim() && now.authMode === start.current.authMode;
        // The restore of a remembered local vault shows its lock screen; nothing else moved since.
        const localLock = isLocalAccount(start.current.email) && isLocalAccount(now.email) && now.authMode === "local-unlock";
        if (kind === "local" && noAccount) {
          setEmail(LOCAL_ACCOUNT);
          setAuthMode("local-unlock");
        } else if (kind === "not_a_vault" && (noAccount || localLock)) {
          setNotAVaultPath(path);
          if (noAccount) setAuthMode("local");
        } else if (kind === "absent" && localLock) {
          setAuthMode("local");
        }
      },
    );
  }, [guard, vaultPath, setEmail, setAuthMode, authInFlight]);

  useEffect(() => {
    if (authMode !== "local" || localSecretKey) return;
    void guard.run(generateSecretKey, setLocalSecretKey);
  }, [guard, authMode, localSecretKey]);

  // Opening the local vault sends no event, so an unlock made in the unlock
  // window is found when this window is shown again (a standby is told).
  useEffect(() => {
    if (unlocked || session.standby || !isLocalAccount(email)) return;
    const look = () => {
      if (!authInFlight.current) void takeOpenVault();
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") look();
    };
    window.addEventListener("focus", look);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", look);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [unlocked, session.standby, email, authInFlight, takeOpenVault]);

  /** Runs one create or unlock of the local vault; the step returns the opened vault. */
  const runLocal = useCallback(
    async (message: string, step: (path: string) => Promise<VaultDocument | null>) => {
      authInFlight.current = true;
      const ticket = guard.ticket();
      let path = vaultPath;
      try {
        setAuthBusy(true);
        setAuthBusyMessage(message);
        await waitTwoFrames();
        path ||= await getDefaultVaultPath();
        const opened = await step(path);
        if (ticket.stale || !opened) return;
        openVault(opened);
        setNotAVaultPath(null);
        rememberEmail(LOCAL_ACCOUNT);
        setVaultPath(path);
        setLocalSecretKey("");
        onOpened();
      } catch (reason) {
        if (ticket.stale) return;
        // Decided on the kind: the file is named and the ways past it shown.
        if (failureKind(reason) === "not_a_vault" && path) {
          setAuthError("");
          setNotAVaultPath(path);
        } else {
          // A vault made meanwhile (another window): its unlock is offered.
          if (failureKind(reason) === "vault_exists") setFileKind("local");
          setAuthError(localVaultErrorMessage(reason));
        }
      } finally {
        authInFlight.current = false;
        setAuthBusy(false);
        setAuthBusyMessage("");
      }
    },
    [guard, vaultPath, authInFlight, openVault, rememberEmail, setVaultPath, onOpened, setAuthBusy, setAuthBusyMessage, setAuthError],
  );

  const createLocalVault = useCallback(
    async (values: { password: string; passwordConfirm: string; keySaved: boolean }) => {
      setAuthError("");
      if (!values.password) return setAuthError(t("common.enterMasterPasswordShort"));
      const problem = masterPasswordProblem(values.password, values.passwordConfirm);
      if (problem) return setAuthError(t(problem));
      if (!values.keySaved) return setAuthError(t("local.confirmKeySaved"));
      const secretKey = localSecretKey;
      if (!secretKey) return;
      await runLocal(t("local.creatingVault"), async (path) => {
        await initializeVault({ path, password: values.password, secretKey });
        return getUnlockedVault();
      });
    },
    [localSecretKey, runLocal, setAuthError, t],
  );

  const unlockLocalVault = useCallback(
    async (values: { password: string; secretKey: string }) => {
      setAuthError("");
      if (!values.password) return setAuthError(t("common.enterMasterPasswordShort"));
      // A blank key lets the back end use one this device may keep for the account.
      const secretKey = values.secretKey.trim() || null;
      await runLocal(t("common.unlockingVault"), (path) =>
        unlockVault({ path, email: LOCAL_ACCOUNT, password: values.password, secretKey }),
      );
    },
    [runLocal, setAuthError, t],
  );

  const exportLocalKit = useCallback(async () => {
    setAuthError("");
    const secretKey = localSecretKey;
    if (!secretKey) return;
    const path = await chooseRecoveryKitPath("local");
    if (!path) return;
    try {
      await exportLocalRecoveryKit({ path, email: LOCAL_ACCOUNT, secretKey });
      showAuthNotice(t("common.recoveryKitExported"));
    } catch (reason) {
      setAuthError(localVaultErrorMessage(reason));
    }
  }, [localSecretKey, setAuthError, showAuthNotice, t]);

  const chooseOtherVault = useCallback(async () => {
    setAuthError("");
    let chosen: string | null;
    try {
      chosen = await chooseVaultFile();
    } catch (reason) {
      setAuthError(localVaultErrorMessage(reason));
      return;
    }
    if (!chosen) return;
    setNotAVaultPath(null);
    setVaultPath(chosen);
    setEmail(LOCAL_ACCOUNT);
    setAuthMode("local-unlock");
  }, [setAuthError, setVaultPath, setEmail, setAuthMode]);

  // Never deletes or writes the file: the back end renames it beside itself.
  const setAsideAndCreate = useCallback(async () => {
    const path = notAVaultPath;
    if (!path) return;
    setAuthError("");
    setAuthBusy(true);
    try {
      const kept = await setAsideVaultFile(path);
      setNotAVaultPath(null);
      setVaultPath(path);
      setAuthMode("local");
      showAuthNotice(t("local.setAsideDone", { path: kept }));
    } catch (reason) {
      setAuthError(localVaultErrorMessage(reason));
    } finally {
      setAuthBusy(false);
    }
  }, [notAVaultPath, setAuthError, setAuthBusy, setVaultPath, setAuthMode, showAuthNotice, t]);

  const openExisting = useCallback(() => {
    setAuthError("");
    setEmail(LOCAL_ACCOUNT);
    setAuthMode("local-unlock");
  }, [setAuthError, setEmail, setAuthMode]);

  // A local vault already at the path is opened, never created over, and a
  // file that holds no vault is named before anything is typed; the file is
  // asked about again, as another window may have changed it since.
  const useWithoutAccount = useCallback(async () => {
    setAuthError("");
    let kind: VaultFileKind | null = null;
    const path = vaultPath || (await getDefaultVaultPath().catch(() => ""));
    try {
      if (path) kind = await vaultFileKind(path);
    } catch {
      // Unknown: the create card says what the file is once the person goes on.
    }
    setFileKind(kind);
    if (kind === "local") return openExisting();
    if (kind === "not_a_vault") setNotAVaultPath(path);
    setAuthMode("local");
  }, [vaultPath, setAuthError, openExisting, setAuthMode]);

  const reset = useCallback(() => {
    setLocalSecretKey("");
    setNotAVaultPath(null);
  }, []);

  const screen: LocalVaultProps = {
    secretKey: localSecretKey,
    onCreate: createLocalVault,
    onUnlock: unlockLocalVault,
    onExportRecoveryKit: exportLocalKit,
    notAVault: notAVaultPath ? { path: notAVaultPath, onChooseOther: chooseOtherVault, onSetAside: setAsideAndCreate } : null,
    onOpenExisting: openExisting,
    vaultPresent: fileKind === "local",
    onUseWithoutAccount: useWithoutAccount,
    onBack: () => {
      setAuthError("");
      setNotAVaultPath(null);
      // The sign-in card is a cloud account's: it does not start with the local vault's name.
      if (isLocalAccount(email)) setEmail("");
      setAuthMode("login");
    },
  };
  return { screen, reset };
}
