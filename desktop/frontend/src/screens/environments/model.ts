// The screen's dialogs and what each sends to the back end, apart from React
// so the rules can be tested on their own.
import { failureKind, friendlyErrorMessage } from "../../shared/errors";
import { isValidEnvironmentVariable } from "../../shared/helpers";
import type { TextKey } from "../../shared/i18n";

export interface EnvironmentSummary {
  id: string;
  name: string;
  variables: Array<{ name: string; masked: boolean }>;
}

export type EnvironmentDialog =
  | { kind: "create"; name: string }
  | { kind: "rename"; name: string }
  | { kind: "delete" }
  | { kind: "unset"; variable: string }
  | { kind: "variable"; name: string; value: string; masked: boolean; existing: boolean };

export type EnvironmentMutation =
  | { operation: "create"; name: string }
  | { operation: "rename"; id: string; name: string }
  | { operation: "delete"; id: string }
  | { operation: "unset"; id: string; name: string }
  | { operation: "set"; id: string; name: string; value: string; masked: boolean };

export type MutationPlan = { send: EnvironmentMutation } | { refuse: TextKey } | null;

/** What submitting the dialog sends; nothing for a blank name or a missing selection. */
export function planMutation(dialog: EnvironmentDialog, selectedId: string | null): MutationPlan {
  if (dialog.kind === "create") {
    const name = dialog.name.trim();
    return name ? { send: { operation: "create", name } } : null;
  }
  if (!selectedId) return null;
  switch (dialog.kind) {
    case "rename": {
      const name = dialog.name.trim();
      return name ? { send: { operation: "rename", id: selectedId, name } } : null;
    }
    case "delete":
      return { send: { operation: "delete", id: selectedId } };
    case "unset":
      return { send: { operation: "unset", id: selectedId, name: dialog.variable } };
    case "variable":
      if (!isValidEnvironmentVariable(dialog.name, dialog.value)) return { refuse: "environments.invalidVariable" };
      return { send: { operation: "set", id: selectedId, name: dialog.name, value: dialog.value, masked: dialog.masked } };
  }
}

export function dialogTitle(dialog: EnvironmentDialog): TextKey {
  switch (dialog.kind) {
    case "create":
      return "environments.create";
    case "rename":
      return "environments.rename";
    case "delete":
      return "environments.delete";
    case "unset":
      return "environments.removeVariable";
    case "variable":
      return dialog.existing ? "environments.editVariable" : "environments.addVariable";
  }
}

/** The environment to show after a list: the preferred one, else the current one, else the first. */
export function chooseSelection(
  environments: EnvironmentSummary[],
  preferred: string | null | undefined,
  current: string | null,
): string | null {
  if (preferred && environments.some((e) => e.id === preferred)) return preferred;
  if (current && environments.some((e) => e.id === current)) return current;
  return environments[0]?.id ?? null;
}

export type FailureStep = { reload: true; notice: TextKey } | { reload: false; error: string };

/**
 * What the screen does after a command failed. The session changed since the
 * list was read: every retry with it would fail the same way, so the list is
 * read again and the person told why; anything else is shown as it is.
 */
export function afterFailure(failure: unknown): FailureStep {
  if (failureKind(failure) === "stale_context") return { reload: true, notice: "environments.sessionRefreshed" };
  return { reload: false, error: friendlyErrorMessage(failure) };
}
