import { useCallback, useRef, useState } from "react";
import { getUnlockedVault } from "../../shared/bindings";
import { SaveTracker, type GenerationCounter } from "../../shared/guardedAsync";
import type { VaultDocument } from "../../shared/types";
import { emptyVault, newId, normalizeVault } from "../../model/items";

export type WorkingCopy = ReturnType<typeof useWorkingCopy>;

/**
 * The page's working copy of the vault and the reads that bring the back
 * end's copy into it. The copy keeps the mark of the back end's copy it was
 * made from. A read whose asking or answering overlapped a save of the page's
 * is dropped and the copy marked stale; it is read again once no save runs.
 */
export function useWorkingCopy(guard: GenerationCounter) {
  const [vault, setVaultState] = useState<VaultDocument>(emptyVault);
  const vaultRef = useRef<VaultDocument>(emptyVault);
  /** The mark of the back end's copy the working copy was made from; sent with every save. */
  const viewMark = useRef<string | undefined>(undefined);
  /** This page's own name, so the back end keeps its copy known whatever other windows do. */
  const [holder] = useState(() => newId());
  const [saves] = useState(() => new SaveTracker());
  const stale = useRef(false);
  const refreshing = useRef<Promise<void> | null>(null);
  const readAgain = useRef<() => void>(() => undefined);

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
  const clear = useCallback(() => {
    setVault(emptyVault);
    viewMark.current = undefined;
    stale.current = false;
  }, [setVault]);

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
      readAgain.current();
    };
  }, [guard, saves, replaceVault]);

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
  /** A stale copy is read again once no save of the page's runs. */
  const readAgainWhenIdle = useCallback(() => {
    if (stale.current && !saves.busy) refreshVault().catch(() => undefined);
  }, [saves, refreshVault]);
  readAgain.current = readAgainWhenIdle;

  const backEndChanged = useCallback(() => {
    stale.current = true;
    // Nobody asked for this reload; while it fails the copy stays marked stale and the next save tries again.
    refreshVault().catch(() => undefined);
  }, [refreshVault]);

  /**
   * The read a change the back end told of waits on, so that it reaches the
   * copy before the page changes it; null while the copy is current.
   */
  const catchUp = useCallback((): Promise<void> | null => {
    if (!stale.current && !refreshing.current) return null;
    return (refreshing.current ?? refreshVault()).catch(() => undefined);
  }, [refreshVault]);

  return {
    vault,
    vaultRef,
    viewMark,
    holder,
    saves,
    stale,
    setVault,
    replaceVault,
    clear,
    readTicket,
    refreshVault,
    readAgainWhenIdle,
    backEndChanged,
    catchUp,
  };
}
