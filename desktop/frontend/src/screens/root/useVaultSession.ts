import { useState } from "react";
import type { GenerationCounter } from "../../shared/guardedAsync";
import { useAccountView } from "./useAccountView";
import { useActivityReports } from "./useActivityReports";
import { useMergedNotice } from "./useMergedNotice";
import { useOpenVault } from "./useOpenVault";
import { useSavePath } from "./useSavePath";
import { useSyncState } from "./useSyncState";
import { useWorkingCopy } from "./useWorkingCopy";

export type VaultSession = ReturnType<typeof useVaultSession>;

/**
 * The page's view of the session: the working copy of the vault, whether the
 * workspace is open, the account on this device, and the save path. The
 * generation rises at every lock and account change; `onReset` clears what
 * the other parts of the root keep for the session.
 */
export function useVaultSession(guard: GenerationCounter, onReset: () => void) {
  const [statusMessage, setStatusMessage] = useState("");
  const copy = useWorkingCopy(guard);
  const account = useAccountView(guard);
  const open = useOpenVault({ guard, copy, account, setStatusMessage, onReset });
  const sync = useSyncState({ unlocked: open.unlocked, email: account.email, vaultPath: account.vaultPath, copy });
  useMergedNotice(setStatusMessage, copy.backEndChanged);
  useActivityReports(open.unlocked);
  const applyChange = useSavePath(copy, setStatusMessage);

  return {
    vault: copy.vault,
    vaultRef: copy.vaultRef,
    started: open.started,
    standby: open.standby,
    unlocked: open.unlocked,
    authMode: account.authMode,
    setAuthMode: account.setAuthMode,
    deviceReady: account.deviceReady,
    setDeviceReady: account.setDeviceReady,
    email: account.email,
    setEmail: account.setEmail,
    rememberEmail: account.rememberEmail,
    vaultPath: account.vaultPath,
    setVaultPath: account.setVaultPath,
    statusMessage,
    setStatusMessage,
    syncStatus: sync.syncStatus,
    syncProblem: sync.syncProblem,
    authInFlight: account.authInFlight,
    openVault: open.openVault,
    takeOpenVault: open.takeOpenVault,
    resetSessionView: open.resetSessionView,
    refreshVault: copy.refreshVault,
    backEndChanged: copy.backEndChanged,
    applyChange,
    lock: open.lock,
    removeAccount: open.removeAccount,
    syncFromSettings: sync.syncFromSettings,
  };
}
