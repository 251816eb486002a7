import { useCallback, useEffect, useRef, useState } from "react";
import {
  endSubscription,
  getDefaultVaultPath,
  getSessionAccount,
  getUnlockedVault,
  isDeviceReady,
  lockVault,
  onEntriesMerged,
  onSyncError,
  onSyncStatus,
  onVaultLocked,
  onVaultSynced,
  onVaultUnlocked,
  recordUserActivity,
  pageReadyOnceDrawn,
  removeAccountFromDevice,
  restoreCloudSession,
  saveVault,
  syncVault,
} from "../../shared/bindings";
import { actionFailedMessage, failureKind, saveFailureMessage, setVaultFolder, syncProblemOf } from "../../shared/errors";
import { SaveTracker, type GenerationCounter, type Ticket } from "../../shared/guardedAsync";
import { translate, type TextKey } from "../../shared/i18n";
import { pageStart } from "../../shared/pageRecovery";
import { EMAIL_KEY, readStored, removeStored, writeStored } from "../../shared/storage";
import type { SyncProblem, SyncStatus, VaultDocument } from "../../shared/types";
import { emptyVault, newId, normalizeVault } from "../../model/items";
import type { AuthMode } from "../auth/AuthScreen";
import { isLocalAccount } from "../auth/localVault";
import { rebaseChange } from "./vaultChanges";

const ACTIVITY_EVERY_MS = 10_000;
const FOCUS_SYNC_EVERY_MS = 15_000;

export type VaultSession = ReturnType<typeof useVaultSession>;

/**
 * The page's view of the session: the working copy of the vault, whether the
 * workspace is open, the account on this device, and the save path. The
 * generation rises at every lock and account change; `onReset` clears what
 * the other parts of the root keep for the session.
 */
export function useVaultSession(guard: GenerationCounter, onReset: () => void) {
  const [vault, setVaultState] = useState<VaultDocument>(emptyVault);
  const [unlocked, setUnlocked] = useState(false);
  // Whether the page has heard from the back end whether the vault is open.
  const [started, setStarted] = useState(false);
  // A standby shows no screen until the program hands it the window, with the open vault.
  const [standby, setStandby] = useState(() => pageStart() === "standby");
  const [authMode, showAuthMode] = useState<AuthMode>("login");
  const [deviceReady, setDeviceReady] = useState(false);
  const [email, setEmail] = useState(() => readStored(EMAIL_KEY) ?? "");
  const [vaultPath, setVaultPath] = useState("");
  const [statusMessage, setStatusMessage] = useState("");
  const [syncStatus, setSyncStatus] = useState<SyncStatus>("synced");
  // What stopped the last sync; it stays on screen until a sync succeeds.
  const [syncProblem, setSyncProblem] = useState<SyncProblem | null>(null);

  /** Set while a sign-in form runs; the account-view restore waits for it. */
  const authInFlight = useRef(false);
  /**
   * Counts the sign-in card's changes: a tab the person picked, or a flow's
   * next step, stands over a cloud restore that began before it.
   */
  const modeChanges = useRef(0);
  const setAuthMode = useCallback((mode: AuthMode) => {
    modeChanges.current += 1;
    showAuthMode(mode);
  }, []);
  const vaultRef = useRef<VaultDocument>(emptyVault);
  const readAgain = useRef<() => void>(() => undefined);
  /** The mark of the back end's copy the working copy was made from; sent with every save. */
  const viewMark = useRef<string | undefined>(undefined);
  /** This page's own name, so the back end keeps its copy known whatever other windows do. */
  const [holder] = useState(() => newId());
  const [saves] = useState(() => new SaveTracker());
  const emailRef = useRef(email);
  emailRef.current = email;
  const stale = useRef(false);
  const refreshing = useRef<Promise<void> | null>(null);
  const lastActivity = useRef(0);
  const focusSync = useRef({ inFlight: false, last: 0 });
  const resetOthers = useRef(onReset);
  resetOthers.current = onReset;

  const setVault = useCallback((next: VaultDocument) => {
    vaultRef.current = next;
    setVaultState(next);
  }, []);
  /** A vault the back end handed over becomes the working copy. */
  const replaceVault = useCallback(
    (fresh: VaultDocument) => {
      const { view_mark: mark, ...vault } = fresh;
      viewMark.current = mark;
      setVault(normalizeVault(vault));
      stale.current = false;
    },
    [setVault],
  );
  /**
   * For a read of the back end's vault begun now: applies its answer unless
   * the session moved on or a save of the page's overlapped it. An answer
   * dropped for a save leaves the copy marked stale and is read again once
   * no save runs (by the last save's end, or here when that came first).
   */
  const readTicket = useCallback(() => {
    const session = guard.ticket();
    const own = saves.ticket();
    return (fresh: VaultDocument | null | undefined) => {
      if (!fresh || session.stale) return;
      if (!own.stale) return replaceVault(fresh);
      stale.current = true;
      if (!saves.busy) readAgain.current();
    };
  }, [guard, saves, replaceVault]);
  /** Opens the workspace on a vault the back end handed over. */
  const openVault = useCallback(
    (fresh: VaultDocument) => {
      replaceVault(fresh);
      setUnlocked(true);
      setStandby(false);
    },
    [replaceVault],
  );
  /** Keeps the account for the next start and for the unlock window. */
  const rememberEmail = useCallback((account: string) => {
    setEmail(account);
    writeStored(EMAIL_KEY, account);
  }, []);

  const resetSessionView = useCallback(() => {
    setVault(emptyVault);
    viewMark.current = undefined;
    stale.current = false;
    setUnlocked(false);
    setStatusMessage("");
    resetOthers.current();
  }, [setVault]);

  const restoreAccountView = useCallback(
    async (candidate: string, ticket: Ticket = guard.ticket()) => {
      const account = candidate.trim();
      if (!account || authInFlight.current) return;
      const changes = modeChanges.current;
      const overtaken = () => ticket.stale || modeChanges.current !== changes;
      if (isLocalAccount(account)) {
        // A local vault has no cloud session to restore and no device secret to look for.
        rememberEmail(account);
        setDeviceReady(false);
        setAuthMode("local-unlock");
        return;
      }
      try {
        await restoreCloudSession(account);
        if (overtaken()) return;
        const ready = await isDeviceReady(account);
        if (overtaken()) return;
        rememberEmail(account);
        setDeviceReady(ready);
        showAuthMode(ready ? "unlock" : "login");
      } catch {
        // The sign-in card stays; the person can sign in again.
      }
    },
    [guard, rememberEmail, setAuthMode],
  );

  const onLocked = useCallback(() => {
    const ticket = guard.invalidate();
    resetSessionView();
    setAuthMode("login");
    void restoreAccountView(emailRef.current || readStored(EMAIL_KEY) || "", ticket);
  }, [guard, resetSessionView, restoreAccountView, setAuthMode]);

  /**
   * Takes a vault this page did not open (at its start, on "vault-unlocked",
   * when the program hands it the window) with the account it belongs to,
   * which the page that opened it would have kept. One read at a time; one
   * asked for meanwhile runs after it, so none answers for an earlier state.
   */
  const taking = useRef<{ run: Promise<void> | null; again: boolean }>({ run: null, again: false });
  const takeOpenVault = useCallback((): Promise<void> => {
    const state = taking.current;
    if (state.run) {
      state.again = true;
      return state.run;
    }
    const run = guard
      .run(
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
      )
      .then(() => undefined)
      .finally(() => {
        state.run = null;
        if (state.again) {
          state.again = false;
          void takeOpenVault();
        }
      });
    state.run = run;
    return run;
  }, [guard, rememberEmail, openVault, holder]);

  const refreshVault = useCallback((): Promise<void> => {
    const apply = readTicket();
    const run: Promise<void> = getUnlockedVault(holder)
      .then(apply)
      .finally(() => {
        if (refreshing.current === run) refreshing.current = null;
      });
    refreshing.current = run;
    return run;
  }, [readTicket, holder]);
  readAgain.current = () => void refreshVault().catch(() => undefined);

  const backEndChanged = useCallback(() => {
    stale.current = true;
    // Nobody asked for this reload; while it fails the copy stays marked stale and the next save tries again.
    refreshVault().catch(() => undefined);
  }, [refreshVault]);

  /**
   * Applies a change to the working copy and saves the whole vault at once,
   * naming the copy it was made from. When the back end cannot tell what the
   * change was (it no longer knows that copy, and the vault changed since),
   * the vault is read again and the change made again on it; only a failure
   * after that is the person's to see. A failed save puts the back end's
   * vault back on screen, so nothing looks saved that is not; `failed` words
   * the failure on the status line (none: as a save; null: the caller shows
   * it, as the editor does).
   */
  const applyChange = useCallback(
    async (change: (current: VaultDocument) => VaultDocument | null, failed?: TextKey | null): Promise<boolean> => {
      // A change the back end told us of should reach the working copy before
      // this save; the mark keeps what the page did not change either way.
      if (stale.current || refreshing.current) {
        await (refreshing.current ?? refreshVault()).catch(() => undefined);
      }
      const before = vaultRef.current;
      const next = change(before);
      if (!next) return false;
      const save = saves.begin();
      setVault(next);
      try {
        let answer: { view_mark?: string } | null;
        try {
          answer = await saveVault(next, viewMark.current, holder);
        } catch (reason) {
          if (failureKind(reason) !== "stale_context") throw reason;
          const fresh = await getUnlockedVault(holder);
          if (!fresh) throw reason;
          const { view_mark: mark, ...current } = fresh;
          const again = rebaseChange(before, next, normalizeVault(current));
          setVault(again.vault);
          answer = await saveVault(again.vault, mark, holder);
          if (again.both.length) setStatusMessage(translate("workspace.changedInTwoPlaces", { names: again.both.join(", ") }));
        }
        if (save.latest && answer?.view_mark) viewMark.current = answer.view_mark;
        return true;
      } catch (reason) {
        stale.current = true;
        if (failed !== null) setStatusMessage(failed ? actionFailedMessage(failed, reason) : saveFailureMessage(reason));
        throw reason;
      } finally {
        save.end();
        // What overlapped the save, or the save's failure, is read again once no save runs.
        if (stale.current && !saves.busy) refreshVault().catch(() => undefined);
      }
    },
    [refreshVault, saves, setVault, holder],
  );

  // Start-up: the program's lock events, the default path, keys of an earlier version.
  useEffect(() => {
    const subscriptions = [onVaultUnlocked(() => void takeOpenVault()), onVaultLocked(() => onLocked())];
    // A page loaded while the vault is open (after a crash, or a window made
    // meanwhile) shows it: it asks once at its start. Until the answer it
    // shows neither screen, so no lock screen comes up over an open vault.
    void takeOpenVault().finally(() => setStarted(true));
    // The session's own path, taken with an open vault, stands.
    getDefaultVaultPath()
      .then((path) => setVaultPath((current) => current || path))
      .catch(() => setVaultPath((current) => current || "pemberdax.vault.json"));
    // The account view for a stored e-mail is restored by the effect below.
    removeStored("quarn_vaults");
    removeStored("quarn_vault_name");
    return () => subscriptions.forEach(endSubscription);
  }, [onLocked, takeOpenVault]);

  useEffect(() => {
    const subscriptions = [
      onVaultSynced(() => backEndChanged()),
      onSyncStatus((status) => {
        setSyncStatus(status);
        if (status === "synced") setSyncProblem(null);
      }),
      onSyncError((failure) => setSyncProblem(syncProblemOf(failure))),
      // Told once, where the person looks for what a save or a sync did; what the back end now holds is read.
      onEntriesMerged((merged) => {
        const names = merged.entries.map((entry) => entry.name).join(", ");
        if (names) setStatusMessage(translate("workspace.changedInTwoPlaces", { names }));
        backEndChanged();
      }),
    ];
    return () => subscriptions.forEach(endSubscription);
  }, [email, vaultPath, backEndChanged]);

  // A storage failure names the folder of the vault this page works on.
  useEffect(() => setVaultFolder(vaultPath), [vaultPath]);

  // A standby shows no lock screen, so it has no account view to restore.
  useEffect(() => {
    if (!standby && !unlocked && email.trim()) void restoreAccountView(email);
  }, [standby, unlocked, email, restoreAccountView]);

  // It says it shows the vault once a frame of it is drawn: a standby takes
  // the window over then, and must not come forward half drawn.
  useEffect(() => (unlocked ? pageReadyOnceDrawn("main", "vault") : undefined), [unlocked]);

  // Activity reports for the idle lock.
  useEffect(() => {
    if (!unlocked) return;
    const report = () => {
      const now = Date.now();
      if (lastActivity.current && now - lastActivity.current < ACTIVITY_EVERY_MS) return;
      lastActivity.current = now;
      // Only feeds the idle lock; a missed report at worst locks a little early.
      recordUserActivity().catch(() => undefined);
    };
    const options = { passive: true } as const;
    window.addEventListener("mousedown", report, options);
    window.addEventListener("keydown", report, options);
    window.addEventListener("touchstart", report, options);
    return () => {
      window.removeEventListener("mousedown", report);
      window.removeEventListener("keydown", report);
      window.removeEventListener("touchstart", report);
    };
  }, [unlocked]);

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
  }, [guard, onLocked]);

  /** Forgets the account on this device; the e-mail stays in the page. */
  const removeAccount = useCallback(async () => {
    // A refusal rejects to the settings screen, which stays open to show it.
    await removeAccountFromDevice(email);
    guard.invalidate();
    resetSessionView();
    removeStored(EMAIL_KEY);
    setDeviceReady(false);
    setAuthMode("login");
  }, [guard, email, resetSessionView, setAuthMode]);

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

  return {
    vault,
    vaultRef,
    started,
    standby,
    unlocked,
    authMode,
    setAuthMode,
    deviceReady,
    setDeviceReady,
    email,
    setEmail,
    rememberEmail,
    vaultPath,
    setVaultPath,
    statusMessage,
    setStatusMessage,
    syncStatus,
    syncProblem,
    authInFlight,
    openVault,
    takeOpenVault,
    resetSessionView,
    refreshVault,
    backEndChanged,
    applyChange,
    lock,
    removeAccount,
    syncFromSettings,
  };
}
