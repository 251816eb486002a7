import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { listProjectEnvironments, mutateProjectEnvironment, revealEnvironmentVariable, type SessionContext } from "../../shared/bindings";
import { failureKind, friendlyErrorMessage } from "../../shared/errors";
import { environmentRevisionKey, environmentRunCommand } from "../../shared/helpers";
import { useGuardedAsync } from "../../shared/guardedAsync";
import { useLanguage } from "../../shared/i18n";
import { copyToClipboard } from "../../model/items";
import { isLocalAccount } from "../auth/localVault";
import type { WorkspaceProps } from "../workspace/types";
import { afterFailure, chooseSelection, planMutation, type EnvironmentDialog, type EnvironmentSummary } from "./model";

export interface Revealed {
  name: string;
  value: string;
}

/** The environments screen's state: the list, the chosen one, its dialog and what was revealed. */
export function useEnvironments(props: WorkspaceProps) {
  const { t } = useLanguage();
  const revision = environmentRevisionKey(props.vault.environment_revisions);
  const onVaultChanged = props.actions.refreshVault;
  // Environments live with a cloud account: a local vault never asks for them.
  const local = isLocalAccount(props.email);

  const [environments, setEnvironments] = useState<EnvironmentSummary[]>([]);
  const [context, setContext] = useState<SessionContext | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [dialog, setDialog] = useState<EnvironmentDialog | null>(null);
  const [revealed, setRevealed] = useState<Revealed | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  // The back end has no cloud session to keep environments with.
  const [needsSession, setNeedsSession] = useState(false);

  // Lists and the work on one environment go stale apart: leaving the window
  // or picking another environment drops a reveal or an edit, not the list.
  const lists = useGuardedAsync();
  const work = useGuardedAsync();
  const life = useGuardedAsync();
  // Event handlers read the latest state through this, without re-subscribing.
  const latest = useRef({ selectedId, context, busy });
  latest.current = { selectedId, context, busy };

  // Only the newest list counts. It holds names and flags, never a value.
  // Resolves to whether this list is the one shown.
  const load = useCallback(
    async (preferred?: string | null) => {
      const ticket = lists.invalidate();
      if (local) {
        setLoading(false);
        return false;
      }
      setLoading(true);
      const applied = await lists.run(
        listProjectEnvironments,
        (reply) => {
          const list: EnvironmentSummary[] = (reply.environments ?? []).map((e) => ({
            id: e.id,
            name: e.name,
            variables: (e.variables ?? []).map((v) => ({ name: v.name, masked: v.masked })),
          }));
          setContext(reply.session_context);
          setEnvironments(list);
          setSelectedId((selected) => chooseSelection(list, preferred, selected));
          setError("");
          setNeedsSession(false);
        },
        {
          ticket,
          fail: (failure) => {
            const signedOut = failureKind(failure) === "not_authenticated";
            setNeedsSession(signedOut);
            setError(signedOut ? "" : friendlyErrorMessage(failure));
          },
        },
      );
      if (!ticket.stale) setLoading(false);
      return applied;
    },
    [lists, local],
  );

  // A failed reveal or change. A stale session context fails every retry
  // alike, so the list and its context are read again (an open dialog keeps
  // what was typed) and the person is told why, in the dialog when one is open.
  const failed = async (failure: unknown, inDialog: boolean) => {
    const step = afterFailure(failure);
    if (!step.reload) return setError(step.error);
    if (!(await load(latest.current.selectedId))) return;
    if (inDialog) setError(t(step.notice));
    else setStatus(t(step.notice));
  };

  // The vault's environments changed (or the screen opened): start over.
  useEffect(() => {
    work.invalidate();
    setRevealed(null);
    setDialog(null);
    setContext(null);
    void load();
  }, [revision, load, work]);

  // Leaving the window hides what was revealed and drops what was typed.
  useEffect(() => {
    const leave = () => {
      work.invalidate();
      setRevealed(null);
      setDialog(null);
      setLoading(false);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") leave();
    };
    window.addEventListener("blur", leave);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("blur", leave);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [work]);

  const selected = useMemo(() => environments.find((e) => e.id === selectedId) ?? null, [environments, selectedId]);

  const select = (id: string) => {
    if (busy) return;
    work.invalidate();
    setSelectedId(id);
    setRevealed(null);
    setDialog(null);
    setError("");
    setStatus("");
    setLoading(false);
  };

  const closeDialog = () => {
    if (latest.current.busy) return;
    work.invalidate();
    setDialog(null);
    setRevealed(null);
    setError("");
    setLoading(false);
  };

  const openDialog = (next: EnvironmentDialog) => {
    setRevealed(null);
    setDialog(next);
  };

  const fetchValue = async (variable: { name: string; masked: boolean }, mode: "reveal" | "edit") => {
    const { selectedId: id, context: session, busy: working } = latest.current;
    if (!id || !session || working) return;
    if (mode === "reveal" && revealed?.name === variable.name) {
      setRevealed(null);
      return;
    }
    setBusy(true);
    setError("");
    await work.run(
      () => revealEnvironmentVariable(id, variable.name, session),
      (value) => {
        if (mode === "reveal") {
          setRevealed({ name: variable.name, value });
        } else {
          setRevealed(null);
          setDialog({ kind: "variable", name: variable.name, value, masked: variable.masked, existing: true });
        }
      },
      { fail: (failure) => void failed(failure, false) },
    );
    // Busy ends even when the answer went stale: the command is over.
    setBusy(false);
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    const { context: session, busy: working, selectedId: id } = latest.current;
    if (!dialog || !session || working) return;
    const plan = planMutation(dialog, id);
    if (!plan) return;
    if ("refuse" in plan) {
      setError(t(plan.refuse));
      return;
    }
    const kind = dialog.kind;
    const screen = life.ticket();
    setBusy(true);
    setError("");
    // Set once the command succeeded, even if its answer went stale.
    const outcome = { done: false, changed: null as string | null };
    await work.run(
      async () => {
        const reply = await mutateProjectEnvironment(plan.send, session);
        outcome.changed = reply?.environment_id ?? null;
        outcome.done = true;
      },
      () => {
        setDialog(null);
        setRevealed(null);
        if (outcome.changed) setSelectedId(outcome.changed);
        setStatus(t(kind === "delete" ? "environments.deleted" : "environments.saved"));
      },
      { fail: (failure) => void failed(failure, true) },
    );
    setBusy(false);
    if (!outcome.done) return;
    // The vault changed whether or not this screen still shows the dialog.
    // The change is saved and said; this only reloads the other screens' copy.
    void onVaultChanged().catch(() => undefined);
    if (!screen.stale) void load(outcome.changed);
  };

  const copyCommand = async () => {
    if (!selected) return;
    await work.run(
      () => copyToClipboard(environmentRunCommand(selected.id)),
      () => setStatus(t("environments.commandCopied")),
      { fail: (failure) => setError(friendlyErrorMessage(failure)) },
    );
  };

  const startCreate = () => {
    setError("");
    setStatus("");
    openDialog({ kind: "create", name: "" });
  };

  return {
    local,
    needsSession,
    environments,
    context,
    selectedId,
    selected,
    dialog,
    setDialog,
    revealed,
    loading,
    busy,
    error,
    setError,
    status,
    load,
    select,
    openDialog,
    closeDialog,
    fetchValue,
    submit,
    copyCommand,
    startCreate,
  };
}
export type EnvironmentsState = ReturnType<typeof useEnvironments>;
