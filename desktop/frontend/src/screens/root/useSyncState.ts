import { useCallback, useEffect, useRef, useState } from "react";
import { endSubscription, onSyncError, onSyncStatus, onVaultSynced, syncVault } from "../../shared/bindings";
import { syncProblemOf } from "../../shared/errors";
import type { SyncProblem, SyncStatus } from "../../shared/types";
import { isLocalAccount } from "../auth/localVault";
import type { WorkingCopy } from "./useWorkingCopy";

const FOCUS_SYNC_EVERY_MS = 15_000;

interface SyncParts {
  unlocked: boolean;
  email: string;
  vaultPath: string;
  copy: WorkingCopy;
}

/**
 * The sync's state as the back end tells it, what stopped the last sync (on
 * screen until one succeeds), and the page's own syncs: one when the window
 * comes back, and the one the settings ask for.
 */
export function useSyncState({ unlocked, email, vaultPath, copy }: SyncParts) {
  const [syncStatus, setSyncStatus] = useState<SyncStatus>("synced");
  const [syncProblem, setSyncProblem] = useState<SyncProblem | null>(null);
  const focusSync = useRef({ inFlight: false, last: 0 });
  const { holder, readTicket, backEndChanged } = copy;

  useEffect(() => {
    const subscriptions = [
      onVaultSynced(() => backEndChanged()),
      onSyncStatus((status) => {
        setSyncStatus(status);
        if (status === "synced") setSyncProblem(null);
      }),
      onSyncError((failure) => setSyncProblem(syncProblemOf(failure))),
    ];
    return () => subscriptions.forEach(endSubscription);
  }, [email, vaultPath, backEndChanged]);

  // A sync of the page's own that failed in a way the sync's state names.
  const noteSyncFailure = useCallback((reason: unknown) => {
    const problem = syncProblemOf(reason, true);
    if (problem) setSyncProblem(problem);
  }, []);

  // A sync when the window comes back, one at a time and spaced out.
  useEffect(() => {
    if (!unlocked || !email || isLocalAccount(email)) return;
    const start = () => {
      const state = focusSync.current;
      const now = Date.now();
      if (state.inFlight || (state.last && now - state.last < FOCUS_SYNC_EVERY_MS)) return;
      state.last = now;
      state.inFlight = true;
      const apply = readTicket();
      syncVault({ email, path: vaultPath, force: false, holder })
        // Nothing to tell beyond the sync's state: the person did not ask.
        .then((answer) => {
          setSyncProblem(null);
          apply(answer);
        }, noteSyncFailure)
        .finally(() => {
          state.inFlight = false;
        });
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") start();
    };
    window.addEventListener("focus", start);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", start);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [unlocked, email, vaultPath, readTicket, noteSyncFailure, holder]);

  const syncFromSettings = useCallback(async () => {
    if (!email || !vaultPath || isLocalAccount(email)) return;
    const apply = readTicket();
    try {
      apply(await syncVault({ email, path: vaultPath, force: true, holder }));
      setSyncProblem(null);
    } catch (reason) {
      noteSyncFailure(reason);
      console.error("Sync silencioso falhou:", reason);
    }
  }, [email, vaultPath, readTicket, noteSyncFailure, holder]);

  return { syncStatus, syncProblem, syncFromSettings };
}
