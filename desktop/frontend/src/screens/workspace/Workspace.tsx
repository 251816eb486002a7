import { ShieldCheck, Timer, Code2, TerminalSquare } from "lucide-react";
import { translate, useLanguage } from "../../shared/i18n";
import { ItemList } from "./ItemList";
import { ItemPanel } from "./ItemPanel";
import { Sidebar } from "./Sidebar";
import type { WorkspaceProps } from "./types";

// Screens still to come (security centre, authenticator, environments,
// developer) get a calm placeholder until their modules land.
function SectionPlaceholder({ title, subtitle, icon: Icon }: { title: string; subtitle: string; icon: typeof ShieldCheck }) {
  return (
    <section className="section-placeholder">
      <span className="section-placeholder__icon">
        <Icon aria-hidden />
      </span>
      <h1>{title}</h1>
      <p className="muted">{subtitle}</p>
      <p className="muted section-placeholder__soon">{translate("workspace.comingSoon")}</p>
    </section>
  );
}

export function Workspace(props: WorkspaceProps) {
  const { t } = useLanguage();
  let main;
  switch (props.section) {
    case "security":
      main = <SectionPlaceholder title={t("security.title")} subtitle={t("security.subtitle")} icon={ShieldCheck} />;
      break;
    case "authenticator":
      main = <SectionPlaceholder title={t("nav.authenticator")} subtitle={t("common.twoFactorCodes")} icon={Timer} />;
      break;
    case "environments":
      main = <SectionPlaceholder title={t("environments.title")} subtitle={t("environments.description")} icon={TerminalSquare} />;
      break;
    case "developer":
      main = <SectionPlaceholder title={t("developer.title")} subtitle={t("developer.subtitle")} icon={Code2} />;
      break;
    default:
      main = (
        <div className="resizable-split" data-testid="resizable-split">
          <ItemList {...props} />
          <div className="detail-panel-shell" data-testid="detail-panel-shell">
            <ItemPanel {...props} />
          </div>
        </div>
      );
  }
  return (
    <div className="quarn-app-shell" data-testid="workspace">
      <Sidebar {...props} />
      <main className="workspace-main">{main}</main>
    </div>
  );
}
