import { RefreshCw, TerminalSquare } from "lucide-react";
import { mergeClassNames } from "../../shared/classNames";
import { useLanguage } from "../../shared/i18n";
import type { EnvironmentSummary } from "./model";

/** The list pane: every environment by name, and a refresh. */
export function EnvironmentList({
  environments,
  selectedId,
  busy,
  loading,
  onRefresh,
  onSelect,
}: {
  environments: EnvironmentSummary[];
  selectedId: string | null;
  busy: boolean;
  loading: boolean;
  onRefresh: () => void;
  onSelect: (id: string) => void;
}) {
  const { t } = useLanguage();
  return (
    <nav className="env-list" aria-label={t("environments.listLabel")}>
      <div className="env-list__caption">
        <span>{t("environments.listLabel")}</span>
        <button
          type="button"
          className="env-icon-button"
          title={t("environments.refresh")}
          aria-label={t("environments.refresh")}
          disabled={busy || loading}
          onClick={onRefresh}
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
          onClick={() => onSelect(e.id)}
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
  );
}
