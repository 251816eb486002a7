import { useCallback, useEffect, useState } from "react";
import { checkForUpdate, installUpdateAndRestart } from "../../shared/bindings";
import { friendlyErrorMessage } from "../../shared/errors";
import { useGuardedAsync } from "../../shared/guardedAsync";
import type { AvailableUpdate } from "../../shared/types";

const UPDATE_CHECK_AFTER_MS = 2_000;

/** The update check shortly after start, and the notice that installs what it found. */
export function useUpdateNotice(setStatusMessage: (text: string) => void) {
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [installing, setInstalling] = useState(false);
  const page = useGuardedAsync();

  useEffect(() => {
    const timer = window.setTimeout(() => {
      void page.run(checkForUpdate, (found) => {
        if (found) setUpdate(found);
      });
    }, UPDATE_CHECK_AFTER_MS);
    return () => {
      page.invalidate();
      window.clearTimeout(timer);
    };
  }, [page]);

  const install = useCallback(async () => {
    if (!update) return;
    setInstalling(true);
    try {
      await installUpdateAndRestart(update);
    } catch (reason) {
      setStatusMessage(friendlyErrorMessage(reason));
      setInstalling(false);
    }
  }, [update, setStatusMessage]);

  return {
    update,
    installing,
    onInstall: () => void install(),
    onLater: () => setUpdate(null),
  };
}
