import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Copy, Eye, EyeOff, Pencil, Plus, RefreshCw, TerminalSquare, Trash2, X } from "lucide-react";
import {
  listProjectEnvironments,
  mutateProjectEnvironment,
  revealEnvironmentVariable,
  type SessionContext,
} from "../../shared/bindings";
import { Badge, Button, Dialog, Field, Input, Spinner } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { friendlyErrorMessage } from "../../shared/errors";
import { environmentRevisionKey, environmentRunCommand } from "../../shared/helpers";
import { useGuardedAsync } from "../../shared/guardedAsync";
import { useLanguage } from "../../shared/i18n";
import { copyToClipboard } from "../../model/items";
import type { WorkspaceProps } from "../workspace/types";
import { EnvironmentValueInput, HIDDEN_VALUE } from "./EnvironmentValueInput";
import { EnvironmentsIllustration } from "./EnvironmentsIllustration";
import { chooseSelection, dialogTitle, planMutation, type EnvironmentDialog, type EnvironmentSummary } from "./model";
import "./environments.css";

interface Revealed {
  name: string;
  value: string;
}

function runCommandOf(id: string): { command: string } | { error: string } {
  try {
    return { command: environmentRunCommand(id) };
  } catch (error) {
    return { error: friendlyErrorMessage(error) };
  }
}

export function EnvironmentsScreen(props: WorkspaceProps) {
  const { t } = useLanguage();
  const revision = environmentRevisionKey(props.vault.environment_revisions);
  const onVaultChanged = props.actions.refreshVault;

  const [environments, setEnvironments] = useState<EnvironmentSummary[]>([]);
  const [context, setContext] = useState<SessionContext | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [dialog, setDialog] = useState<EnvironmentDialog | null>(null);
  const [revealed, setRevealed] = useState<Revealed | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");

  // Lists and the work on one environment go stale apart: leaving the window
  // or picking another environment drops a reveal or an edit, not the list.
  const lists = useGuardedAsync();
  const work = useGuardedAsync();
  const life = useGuardedAsync();
  // Event handlers read the latest state through this, without re-subscribing.
  const latest = useRef({ selectedId, context, busy });
  latest.current = { selectedId, context, busy };

  // Only the newest list counts. It holds names and flags, never a value.
  const load = useCallback(
    async (preferred?: string | null) => {
      const ticket = lists.invalidate();
      setLoading(true);
      await lists.run(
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
        },
        { ticket, fail: (failure) => setError(friendlyErrorMessage(failure)) },
      );
      if (!ticket.stale) setLoading(false);
    },
    [lists],
  );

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
      { fail: (failure) => setError(friendlyErrorMessage(failure)) },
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
      { fail: (failure) => setError(friendlyErrorMessage(failure)) },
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

  const empty = !loading && context !== null && environments.length === 0;
  const run = selected ? runCommandOf(selected.id) : null;

  return (
    <section className="env-screen" data-testid="project-environments-panel">
      <header className="env-header">
        <div className="env-header__text">
          <span className="env-eyebrow" translate="no">
            <TerminalSquare aria-hidden />
            fw run
          </span>
          <h1 className="env-title">{t("environments.title")}</h1>
          <p className="env-description">{t("environments.description")}</p>
        </div>
        <Button onClick={startCreate} disabled={busy || !context} data-testid="environment-create">
          <Plus aria-hidden />
          {t("environments.create")}
        </Button>
      </header>

      {error && !dialog ? (
        <p className="ui-alert env-message" role="alert" data-testid="environment-error">
          {error}
        </p>
      ) : null}
      {status ? (
        <p className="env-status env-message" role="status" data-testid="environment-status">
          {status}
        </p>
      ) : null}

      {empty ? (
        <div className="env-empty" data-testid="environment-empty-state">
          <EnvironmentsIllustration className="env-empty__art" />
          <h2>{t("environments.emptyTitle")}</h2>
          <p>{t("environments.emptyDescription")}</p>
          <Button onClick={startCreate} disabled={busy || !context} data-testid="environment-create-empty">
            <Plus aria-hidden />
            {t("environments.create")}
          </Button>
        </div>
      ) : (
        <div className="env-body">
          <nav className="env-list" aria-label={t("environments.listLabel")}>
            <div className="env-list__caption">
              <span>{t("environments.listLabel")}</span>
              <button
                type="button"
                className="env-icon-button"
                title={t("environments.refresh")}
                aria-label={t("environments.refresh")}
                disabled={busy || loading}
                onClick={() => void load()}
                data-testid="environment-refresh"
              >
                <RefreshCw aria-hidden className={mergeClassNames(loading && "is-turning")} />
              </button>
            </div>
            {environments.map((e) => (
              <button
                key={e.id}
                type="button"
                className={mergeClassNames("env-row", e.id === selectedId && "is-current")}
                aria-current={e.id === selectedId ? "true" : undefined}
                disabled={busy}
                onClick={() => select(e.id)}
                data-environment-id={e.id}
                data-testid="environment-row"
              >
                <span className="env-row__icon">
                  <TerminalSquare aria-hidden />
                </span>
                <span className="env-row__text">
                  <span className="env-row__name" data-user-text>
                    {e.name}
                  </span>
                  <span className="env-row__count">{t("environments.variableCount", { count: e.variables.length })}</span>
                </span>
              </button>
            ))}
          </nav>

          <div className="env-detail">
            {selected ? (
              <>
                <div className="env-detail__head">
                  <div className="env-detail__names">
                    <h2 className="env-detail__name" data-testid="environment-name" data-user-text>
                      {selected.name}
                    </h2>
                    <code className="env-detail__id" data-testid="environment-id">
                      {selected.id}
                    </code>
                  </div>
                  <div className="env-detail__actions">
                    <IconAction label={t("environments.rename")} disabled={busy} onClick={() => openDialog({ kind: "rename", name: selected.name })} testId="environment-rename">
                      <Pencil aria-hidden />
                    </IconAction>
                    <IconAction label={t("environments.delete")} disabled={busy} onClick={() => openDialog({ kind: "delete" })} testId="environment-delete" danger>
                      <Trash2 aria-hidden />
                    </IconAction>
                  </div>
                </div>

                <div className="env-run">
                  <span className="env-run__prompt" aria-hidden>
                    $
                  </span>
                  <code className="env-run__command" data-testid="environment-run-command">
                    {run && "command" in run ? run.command : run?.error}
                  </code>
                  <Button variant="secondary" size="sm" onClick={() => void copyCommand()} data-testid="environment-copy-command">
                    <Copy aria-hidden />
                    {t("environments.copyCommand")}
                  </Button>
                </div>

                <div className="env-variables__head">
                  <h3>{t("environments.variables")}</h3>
                  <Button
                    variant="outline"
                    size="sm"
                    disabled={busy}
                    onClick={() => {
                      setError("");
                      openDialog({ kind: "variable", name: "", value: "", masked: true, existing: false });
                    }}
                    data-testid="environment-add-variable"
                  >
                    <Plus aria-hidden />
                    {t("environments.addVariable")}
                  </Button>
                </div>

                {selected.variables.length === 0 ? (
                  <p className="env-variables__none">{t("environments.noVariables")}</p>
                ) : (
                  <div className="env-table-wrap">
                    <table className="env-table">
                      <thead>
                        <tr>
                          <th scope="col">{t("environments.variableName")}</th>
                          <th scope="col">{t("environments.value")}</th>
                          <th scope="col">{t("environments.outputMask")}</th>
                          <th scope="col">
                            <span className="sr-only">{t("environments.actions")}</span>
                          </th>
                        </tr>
                      </thead>
                      <tbody>
                        {selected.variables.map((v) => {
                          const shown = revealed?.name === v.name;
                          return (
                            <tr key={v.name} data-variable-name={v.name} data-testid="environment-variable-row">
                              <td className="env-table__name" data-user-text>
                                {v.name}
                              </td>
                              <td className={mergeClassNames("env-table__value", shown && "is-revealed")} data-testid="environment-variable-value" data-user-text>
                                {shown ? revealed.value : HIDDEN_VALUE}
                              </td>
                              <td>
                                <Badge className={mergeClassNames("env-badge", v.masked ? "is-masked" : "is-visible")}>
                                  {v.masked ? t("environments.masked") : t("environments.visibleOutput")}
                                </Badge>
                              </td>
                              <td className="env-table__actions">
                                <IconAction label={shown ? t("environments.hideValue") : t("environments.revealValue")} disabled={busy} onClick={() => void fetchValue(v, "reveal")} testId="environment-reveal-variable">
                                  {shown ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
                                </IconAction>
                                <IconAction label={t("environments.editVariable")} disabled={busy} onClick={() => void fetchValue(v, "edit")} testId="environment-edit-variable">
                                  <Pencil aria-hidden />
                                </IconAction>
                                <IconAction label={t("environments.removeVariable")} disabled={busy} onClick={() => openDialog({ kind: "unset", variable: v.name })} testId="environment-remove-variable" danger>
                                  <X aria-hidden />
                                </IconAction>
                              </td>
                            </tr>
                          );
                        })}
                      </tbody>
                    </table>
                  </div>
                )}
                <p className="env-help">{t("environments.maskHelp")}</p>
              </>
            ) : loading ? (
              <div className="env-loading">
                <Spinner />
                <span>{t("environments.loading")}</span>
              </div>
            ) : null}
          </div>
        </div>
      )}

      <EnvironmentDialogView
        dialog={dialog}
        environmentName={selected?.name ?? ""}
        busy={busy}
        canSubmit={context !== null}
        error={dialog ? error : ""}
        onChange={setDialog}
        onClose={closeDialog}
        onSubmit={(event) => void submit(event)}
      />
    </section>
  );
}

function IconAction({
  label,
  disabled,
  onClick,
  testId,
  danger,
  children,
}: {
  label: string;
  disabled: boolean;
  onClick: () => void;
  testId: string;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <Button variant="ghost" size="icon" className={mergeClassNames(danger && "env-danger-icon")} title={label} aria-label={label} disabled={disabled} onClick={onClick} data-testid={testId}>
      {children}
    </Button>
  );
}

function EnvironmentDialogView({
  dialog,
  environmentName,
  busy,
  canSubmit,
  error,
  onChange,
  onClose,
  onSubmit,
}: {
  dialog: EnvironmentDialog | null;
  environmentName: string;
  busy: boolean;
  canSubmit: boolean;
  error: string;
  onChange: (dialog: EnvironmentDialog) => void;
  onClose: () => void;
  onSubmit: (event: FormEvent) => void;
}) {
  const { t } = useLanguage();
  // The last dialog stays on screen while the closing animation plays.
  const shownRef = useRef<EnvironmentDialog | null>(null);
  if (dialog) shownRef.current = dialog;
  const shown = dialog ?? shownRef.current;
  const destructive = shown?.kind === "delete" || shown?.kind === "unset";
  const formId = "environment-form";
  return (
    <Dialog
      open={dialog !== null}
      title={shown ? t(dialogTitle(shown)) : ""}
      onClose={onClose}
      closeTestId="environment-dialog-close"
      footer={
        <>
          <Button variant="outline" onClick={onClose} disabled={busy} data-testid="environment-cancel">
            {t("environments.cancel")}
          </Button>
          <Button
            type="submit"
            form={formId}
            variant={destructive ? "destructive" : "default"}
            disabled={busy || !canSubmit}
            data-testid="environment-save"
          >
            {busy ? <Spinner /> : null}
            {destructive ? t("environments.confirmDelete") : t("environments.save")}
          </Button>
        </>
      }
    >
      {shown ? (
        <form id={formId} className="form-stack env-form" onSubmit={onSubmit} data-testid="environment-form" noValidate>
          {shown.kind === "create" || shown.kind === "rename" ? (
            <Field label={t("environments.environmentName")} htmlFor="environment-name-input">
              <Input
                id="environment-name-input"
                value={shown.name}
                maxLength={160}
                required
                autoFocus
                autoComplete="off"
                disabled={busy}
                onChange={(event) => onChange({ ...shown, name: event.target.value })}
                data-testid="environment-name-input"
              />
            </Field>
          ) : null}
          {shown.kind === "variable" ? (
            <>
              <Field label={t("environments.variableName")} htmlFor="environment-variable-name-input">
                <Input
                  id="environment-variable-name-input"
                  className="env-mono"
                  value={shown.name}
                  required
                  pattern="[A-Za-z_][A-Za-z0-9_]*"
                  readOnly={shown.existing}
                  autoFocus={!shown.existing}
                  autoComplete="off"
                  spellCheck={false}
                  disabled={busy}
                  onChange={(event) => onChange({ ...shown, name: event.target.value })}
                  data-testid="environment-variable-name-input"
                />
              </Field>
              <Field label={t("environments.value")} htmlFor="environment-variable-value-input">
                <EnvironmentValueInput
                  id="environment-variable-value-input"
                  value={shown.value}
                  disabled={busy}
                  focus={shown.existing}
                  onChange={(value) => onChange({ ...shown, value })}
                />
              </Field>
              <label className="ui-check">
                <input
                  type="checkbox"
                  checked={shown.masked}
                  disabled={busy}
                  onChange={(event) => onChange({ ...shown, masked: event.target.checked })}
                  data-testid="environment-variable-masked"
                />
                <span>{t("environments.maskCheckbox")}</span>
              </label>
              <p className="env-note">{t("environments.literalHelp")}</p>
            </>
          ) : null}
          {shown.kind === "delete" ? (
            <p className="env-confirm">{t("environments.deleteConfirmation", { name: environmentName })}</p>
          ) : null}
          {shown.kind === "unset" ? (
            <p className="env-confirm">{t("environments.removeConfirmation", { name: shown.variable })}</p>
          ) : null}
          {error ? (
            <p className="ui-alert" role="alert" data-testid="environment-error">
              {error}
            </p>
          ) : null}
        </form>
      ) : null}
    </Dialog>
  );
}
