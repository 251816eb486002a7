import { useEffect } from "react";
import { endSubscription, onEntriesMerged } from "../../shared/bindings";
import { translate } from "../../shared/i18n";

/**
 * Entries a merge or a save kept changed in two places are named once on the
 * status line, where the person looks for what a save or a sync did; what
 * the back end now holds is read.
 */
export function useMergedNotice(setStatusMessage: (message: string) => void, backEndChanged: () => void) {
  useEffect(() => {
    const subscription = onEntriesMerged((merged) => {
      const names = merged.entries.map((entry) => entry.name).join(", ");
      if (names) setStatusMessage(translate("workspace.changedInTwoPlaces", { names }));
      backEndChanged();
    });
    return () => endSubscription(subscription);
  }, [setStatusMessage, backEndChanged]);
}
