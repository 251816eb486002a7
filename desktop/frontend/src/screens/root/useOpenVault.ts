import { useCallback, useEffect, useRef, useState } from "react";
import {
  endSubscription,
  getSessionAccount,
  getUnlockedVault,
  lockVault,
  onVaultLocked,
  onVaultUnlocked,
  pageReadyOnceDrawn,
  removeAccountFromDevice,
} from "../../shared/bindings";
import { actionFailedMessage, failureKind } from "../../shared/errors";
import { SerialRun, type GenerationCounter } from "../../shared/guardedAsync";
import { pageStart } from "../../shared/pageRecovery";
import { EMAIL_KEY, readStored, removeStored } from "../../shared/storage";
import type { VaultDocument } from "../../shared/types";
import type { AccountView } from "./useAccountView";
import type { WorkingCopy } from "./useWorkingCopy";

interface OpenVaultParts {
  guard: GenerationCounter;
  copy: WorkingCopy;
  account: AccountView;
  setStatusMessage: (message: string) => void;
  /** Clears what the other parts of the root keep for the session. */
  onReset: () => void;
}

/**
 * Whether the workspace is open: the program's lock and unlock events, the
 * vault a page did not open itself (at its start, at an unlock, or handed
 * over to a standby), the lock and the account's removal. Every lock and
 * account change raises the generation.
 */
export function useOpenVault({ guard, copy, account, setStatusMessage, onReset }: OpenVaultParts) {
  const [unlocked, setUnlocked] = useState(false);
  // Whether the page has heard from the back end whether the vault is open.
  const [started, setStarted] = useState(false);
  // A standby shows no screen until the program hands it the window, with the open vault.
  const [standby, setStandby] = useState(() => pageStart() === "standby");
  const [taking] = useState(() => new SerialRun());
  const resetOthers = useRef(onReset);
  resetOthers.current = onReset;
  const { holder, replaceVault, clear } = copy;
  const { email, emailRef, rememberEmail, setDeviceReady, setAuthMode, setVaultPath, restoreAccountView } = account;

  /** Opens the workspace on a vault the back end handed over. */
  const openVault = useCallback(
    (fresh: VaultDocument) => {
      replaceVault(fresh);
      setUnlocked(true);
      setStandby(false);
    },
    [replaceVault],
  );

  const resetSessionView = useCallback(() => {
    clear();
    setUnlocked(false);
    setStatusMessage("");
    resetOthers.current();
  }, [clear, setStatusMessage]);

  const onLocked = useCallback(() => {
    const ticket = guard.invalidate();
    resetSessionView();
    setAuthMode("login");
    void restoreAccountView(emailRef.current || readStored(EMAIL_KEY) || "", ticket);
  }, [guard, resetSessionView, restoreAccountView, setAuthMode, emailRef]);

  /**
   * Takes a vault this page did not open (at its start, on "vault-unlocked",
   * when the program hands it the window) with the account it belongs to,
   * which the page that opened it would have kept. One read at a time; one
   * asked for meanwhile runs after it, so none answers for an earlier state.
   */
  const takeOpenVault = useCallback(
    (): Promise<void> =>
      taking.run(() =>
        guard.run(
          async () => {
            // Asked together, a round trip sooner; the account counts only with an open vault.
            const [fresh, account] = await Promise.all([getUnlockedVault(holder), getSessionAccount().catch(() => null)]);
            return fresh ? { fresh, account } : null;
          },
          (taken) => {
            if (!taken) return;
            if (taken.account?.email) rememberEmail(taken.account.email);
            if (taken.account?.vault_path) setVaultPath(taken.account.vault_path);
            openVault(taken.fresh);
            setDeviceReady(true);
          },
        ),
      ),
    [taking, guard, rememberEmail, setVaultPath, openVault, setDeviceReady, holder],
  );

  // Start-up: the program's lock events.
  useEffect(() => {
    const subscriptions = [onVaultUnlocked(() => void takeOpenVault()), onVaultLocked(() => onLocked())];
    // A page loaded while the vault is open (after a crash, or a window made
    // meanwhile) shows it: it asks once at its start. Until the answer it
    // shows neither screen, so no lock screen comes up over an open vault.
    void takeOpenVault().finally(() => setStarted(true));
    return () => subscriptions.forEach(endSubscription);
  }, [onLocked, takeOpenVault]);

  // A standby shows no lock screen, so it has no account view to restore.
  useEffect(() => {
    if (!standby && !unlocked && email.trim()) void restoreAccountView(email);
  }, [standby, unlocked, email, restoreAccountView]);

  // It says it shows the vault once a frame of it is drawn: a standby takes
  // the window over then, and must not come forward half drawn.
  useEffect(() => (unlocked ? pageReadyOnceDrawn("main", "vault") : undefined), [unlocked]);

  const lock = useCallback(async () => {
    try {
      await lockVault();
    } catch (reason) {
      // The back end still holds the vault open: the workspace says so rather than look locked.
      if (failureKind(reason) !== "locked") {
        setStatusMessage(actionFailedMessage("errors.lockFailed", reason));
        return;
      }
    }
    guard.invalidate();
    onLocked();
  }, [guard, onLocked, setStatusMessage]);

  /** Forgets the account on this device; the e-mail stays in the page. */
  const removeAccount = useCallback(async () => {
    // A refusal rejects to the settings screen, which stays open to show it.
    await removeAccountFromDevice(email);
    guard.invalidate();
    resetSessionView();
    removeStored(EMAIL_KEY);
    setDeviceReady(false);
    setAuthMode("login");
  }, [guard, email, resetSessionView, setDeviceReady, setAuthMode]);

  return { started, standby, unlocked, openVault, takeOpenVault, resetSessionView, lock, removeAccount };
}
