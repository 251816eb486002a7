import type { ReactNode } from "react";
import { Copy, Eye, EyeOff, Pencil, Plus, Trash2, X } from "lucide-react";
import { Badge, Button, Spinner } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { friendlyErrorMessage } from "../../shared/errors";
import { environmentRunCommand } from "../../shared/helpers";
import { useLanguage } from "../../shared/i18n";
import { HIDDEN_VALUE } from "./EnvironmentValueInput";
import type { EnvironmentsState } from "./useEnvironments";

function runCommandOf(id: string): { command: string } | { error: string } {
  try {
    return { command: environmentRunCommand(id) };
  } catch (error) {
    return { error: friendlyErrorMessage(error) };
  }
}

/** The detail pane: the chosen environment, its run command and its variables. */
export function EnvironmentDetail({ env }: { env: EnvironmentsState }) {
  const { t } = useLanguage();
  const { selected, busy, loading, revealed, openDialog, copyCommand, fetchValue, setError } = env;
  const run = selected ? runCommandOf(selected.id) : null;
  return (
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
              <IconAction
                label={t("environments.rename")}
                disabled={busy}
                onClick={() => openDialog({ kind: "rename", name: selected.name })}
                testId="environment-rename"
              >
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
                          <IconAction
                            label={shown ? t("environments.hideValue") : t("environments.revealValue")}
                            disabled={busy}
                            onClick={() => void fetchValue(v, "reveal")}
                            testId="environment-reveal-variable"
                          >
                            {shown ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
                          </IconAction>
                          <IconAction
                            label={t("environments.editVariable")}
                            disabled={busy}
                            onClick={() => void fetchValue(v, "edit")}
                            testId="environment-edit-variable"
                          >
                            <Pencil aria-hidden />
                          </IconAction>
                          <IconAction
                            label={t("environments.removeVariable")}
                            disabled={busy}
                            onClick={() => openDialog({ kind: "unset", variable: v.name })}
                            testId="environment-remove-variable"
                            danger
                          >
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
    <Button
      variant="ghost"
      size="icon"
      className={mergeClassNames(danger && "env-danger-icon")}
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      data-testid={testId}
    >
      {children}
    </Button>
  );
}
