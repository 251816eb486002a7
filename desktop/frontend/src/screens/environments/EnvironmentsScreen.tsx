import { Plus } from "lucide-react";
import { Button } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import type { WorkspaceProps } from "../workspace/types";
import { EnvironmentDetail } from "./EnvironmentDetail";
import { EnvironmentDialogView } from "./EnvironmentDialogView";
import { EnvironmentList } from "./EnvironmentList";
import { EnvironmentsIllustration } from "./EnvironmentsIllustration";
import { useEnvironments } from "./useEnvironments";
import "./environments.css";

export function EnvironmentsScreen(props: WorkspaceProps) {
  const { t } = useLanguage();
  const env = useEnvironments(props);
  const { environments, context, selectedId, selected, dialog, setDialog, loading, busy, error, status, load, select, closeDialog, submit, startCreate } = env;
  const empty = !loading && context !== null && environments.length === 0;
  const unavailable = env.local ? "environments.needsAccount" : env.needsSession ? "environments.needsSession" : null;

  return (
    <section className="env-screen" data-testid="project-environments-panel">
      <header className="env-header">
        <div className="env-header__text">
          <h1 className="env-title">{t("environments.title")}</h1>
          {/* One text says what the screen does; a local vault's is the panel below. */}
          {env.local ? null : (
            <p className="env-description" data-testid="environment-description">
              {t("environments.description")}
            </p>
          )}
        </div>
        {unavailable ? null : (
          <Button onClick={startCreate} disabled={busy || !context} data-testid="environment-create">
            <Plus aria-hidden />
            {t("environments.create")}
          </Button>
        )}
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

      {unavailable ? (
        <div className="env-empty" data-testid="environment-needs-account">
          <EnvironmentsIllustration className="env-empty__art" />
          <h2>{t("environments.needsAccountTitle")}</h2>
          <p>{t(unavailable)}</p>
        </div>
      ) : empty ? (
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
          <EnvironmentList environments={environments} selectedId={selectedId} busy={busy} loading={loading} onRefresh={() => void load()} onSelect={select} />
          <EnvironmentDetail env={env} />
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
