import { useCallback, useMemo } from "react";
import { getUnlockedVault, saveVault } from "../../shared/bindings";
import { actionFailedMessage, saveFailureMessage } from "../../shared/errors";
import { translate, type TextKey } from "../../shared/i18n";
import type { VaultDocument } from "../../shared/types";
import { saveChange, type SaveCalls } from "./saveChange";
import type { WorkingCopy } from "./useWorkingCopy";

/**
 * Applies a change to the working copy and saves the whole vault at once,
 * naming the copy it was made from (made again on a fresh read when the back
 * end cannot place it: `saveChange`). A failed save puts the back end's
 * vault back on screen, so nothing looks saved that is not; `failed` words
 * the failure on the status line (none: as a save; null: the caller shows
 * it, as the editor does).
 */
export function useSavePath(copy: WorkingCopy, setStatusMessage: (message: string) => void) {
  const { vaultRef, viewMark, holder, saves, stale, setVault, catchUp, readAgainWhenIdle } = copy;
  const calls = useMemo<SaveCalls>(
    () => ({ save: (vault, base) => saveVault(vault, base, holder), read: () => getUnlockedVault(holder) }),
    [holder],
  );

  return useCallback(
    async (change: (current: VaultDocument) => VaultDocument | null, failed?: TextKey | null): Promise<boolean> => {
      // A change the back end told us of should reach the working copy before
      // this save; the mark keeps what the page did not change either way.
      const reading = catchUp();
      if (reading) await reading;
      const before = vaultRef.current;
      const next = change(before);
      if (!next) return false;
      const save = saves.begin();
      setVault(next);
      try {
        const saved = await saveChange(before, next, viewMark.current, calls, setVault);
        if (saved.both.length) setStatusMessage(translate("workspace.changedInTwoPlaces", { names: saved.both.join(", ") }));
        if (save.latest && saved.mark) viewMark.current = saved.mark;
        return true;
      } catch (reason) {
        stale.current = true;
        if (failed !== null) setStatusMessage(failed ? actionFailedMessage(failed, reason) : saveFailureMessage(reason));
        throw reason;
      } finally {
        save.end();
        // What overlapped the save, or the save's failure, is read again once no save runs.
        readAgainWhenIdle();
      }
    },
    [catchUp, vaultRef, saves, setVault, viewMark, calls, stale, setStatusMessage, readAgainWhenIdle],
  );
}
