import { useCallback, useEffect, useState } from "react";
import {
  chooseRecoveryKitPath,
  exportLocalRecoveryKit,
  generateSecretKey,
  getDefaultVaultPath,
  getUnlockedVault,
  initializeVault,
  isUnlocked,
  unlockVault,
} from "../../shared/bindings";
import type { GenerationCounter } from "../../shared/guardedAsync";
import { useLanguage } from "../../shared/i18n";
import type { VaultDocument } from "../../shared/types";
import { waitTwoFrames } from "../../model/items";
import type { LocalVaultProps } from "../auth/LocalVaultScreens";
import { LOCAL_ACCOUNT, isLocalAccount, localVaultErrorMessage, masterPasswordProblem } from "../auth/localVault";
import type { AuthProgress } from "./useSignInFlow";
import type { VaultSession } from "./useVaultSession";

/** The local-only vault: creating it, unlocking it, its recovery kit. */
export function useLocalVaultFlow(guard: GenerationCounter, session: VaultSession, progress: AuthProgress, onOpened: () => void) {
  const { t } = useLanguage();
  const { unlocked, email, vaultPath, authMode, setAuthMode, authInFlight, openVault, rememberEmail, setEmail, setVaultPath } = session;
  const { setAuthError, showAuthNotice, setAuthBusy, setAuthBusyMessage } = progress;
  const [localSecretKey, setLocalSecretKey] = useState("");

  useEffect(() => {
    if (authMode !== "local" || localSecretKey) return;
    void guard.run(generateSecretKey, setLocalSecretKey);
  }, [guard, authMode, localSecretKey]);

  // Opening the local vault sends no event, so an unlock made in the unlock
  // window is found when this window is shown again.
  useEffect(() => {
    if (unlocked || !isLocalAccount(email)) return;
    const look = () => {
      void guard.run(
        () => isUnlocked().then((open) => (open ? getUnlockedVault() : null)),
        (fresh) => {
          if (!fresh || authInFlight.current) return;
          openVault(fresh);
          onOpened();
        },
      );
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
  }, [guard, unlocked, email, authInFlight, openVault, onOpened]);

  /** Runs one create or unlock of the local vault; the step returns the opened vault. */
  const runLocal = useCallback(
    async (message: string, step: (path: string) => Promise<VaultDocument | null>) => {
      authInFlight.current = true;
      const ticket = guard.ticket();
      try {
        setAuthBusy(true);
        setAuthBusyMessage(message);
        await waitTwoFrames();
        const path = vaultPath || (await getDefaultVaultPath());
        const opened = await step(path);
        if (ticket.stale || !opened) return;
        openVault(opened);
        rememberEmail(LOCAL_ACCOUNT);
        setVaultPath(path);
        setLocalSecretKey("");
        onOpened();
      } catch (reason) {
        if (!ticket.stale) setAuthError(localVaultErrorMessage(reason));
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

  const reset = useCallback(() => setLocalSecretKey(""), []);

  const screen: LocalVaultProps = {
    secretKey: localSecretKey,
    onCreate: createLocalVault,
    onUnlock: unlockLocalVault,
    onExportRecoveryKit: exportLocalKit,
    onOpenExisting: () => {
      setAuthError("");
      setEmail(LOCAL_ACCOUNT);
      setAuthMode("local-unlock");
    },
    onBack: () => {
      setAuthError("");
      setAuthMode("login");
    },
  };
  return { screen, reset };
}
