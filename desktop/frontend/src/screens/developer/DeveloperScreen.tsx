import { useState } from "react";
import { AlertTriangle, ChevronDown, Code2, KeyRound, ListTree, Settings2, Sparkles, Terminal } from "lucide-react";
import { Button } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { useLanguage } from "../../shared/i18n";
import { AgentsPanel } from "../settings/AgentsPanel";
import type { WorkspaceProps } from "../workspace/types";
import "../settings/settings.css";

const TOOLS = [
  { name: "run_with_credential", label: "developer.runWithCredential", icon: Terminal },
  { name: "list_entries", label: "developer.listEntries", icon: ListTree },
  { name: "generate_password", label: "developer.generatePassword", icon: Sparkles },
] as const;

export function DeveloperScreen(props: WorkspaceProps) {
  const { t } = useLanguage();
  const [message, setMessage] = useState("");
  const [guideOpen, setGuideOpen] = useState(true);

  return (
    <div className="developer-screen" data-testid="developer-screen">
      <div className="developer-screen__inner">
        {message ? (
          <p className="ui-alert settings-message" role="alert" data-testid="developer-error">
            <AlertTriangle aria-hidden />
            <span>{message}</span>
          </p>
        ) : null}
        <header className="developer-head">
          <h1>{t("developer.title")}</h1>
          <p className="muted">{t("developer.subtitle")}</p>
        </header>

        <section className="ui-card developer-card" data-testid="developer-agent-access">
          <div className="developer-card__head">
            <span className="settings-section__icon developer-card__icon">
              <Code2 aria-hidden />
            </span>
            <div>
              <h2>{t("developer.trackATitle")}</h2>
              <p className="muted">{t("developer.trackASubtitle")}</p>
            </div>
          </div>
          <p className="developer-card__body">{t("developer.trackABody")}</p>
          <p className="developer-caption">{t("developer.toolsCaption")}</p>
          <div className="developer-tools">
            {TOOLS.map((tool) => (
              <div key={tool.name} className="developer-tool" data-testid={`developer-tool-${tool.name}`}>
                <tool.icon aria-hidden />
                <code>{tool.name}</code>
                <span className="muted">{t(tool.label)}</span>
              </div>
            ))}
          </div>
        </section>

        <section className="ui-card developer-card developer-guide" data-testid="developer-quick-guide">
          <button
            type="button"
            className="developer-guide__toggle"
            aria-expanded={guideOpen}
            onClick={() => setGuideOpen((value) => !value)}
            data-testid="developer-quick-guide-toggle"
          >
            <KeyRound aria-hidden />
            <span>{t("developer.quickGuide")}</span>
            <ChevronDown aria-hidden className={mergeClassNames("developer-guide__chevron", guideOpen && "is-open")} />
          </button>
          {guideOpen ? (
            <ol className="developer-steps">
              <li>{t("developer.step1")}</li>
              {/* No address is offered: the MCP server is not published with this program. */}
              <li data-testid="developer-step-server">{t("developer.step2")}</li>
              <li>{t("developer.step3")}</li>
              <li>{t("developer.step4")}</li>
            </ol>
          ) : null}
        </section>

        <section className="ui-card developer-card developer-panel">
          <AgentsPanel active onError={setMessage} />
        </section>

        <section className="ui-card developer-card developer-advanced">
          <div>
            <h2>{t("developer.advancedSettings")}</h2>
            <p className="muted">{t("developer.advancedSettingsHint")}</p>
          </div>
          <Button
            variant="ghost"
            className="developer-advanced__open"
            onClick={() => {
              setMessage("");
              props.dialogs?.openSettings();
            }}
            data-testid="developer-open-settings"
          >
            <Settings2 aria-hidden />
            {t("developer.openSettings")}
          </Button>
        </section>
      </div>
    </div>
  );
}
