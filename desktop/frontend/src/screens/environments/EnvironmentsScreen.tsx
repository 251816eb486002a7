import { TerminalSquare } from "lucide-react";
import { useLanguage } from "../../shared/i18n";
import { SectionPlaceholder } from "../workspace/SectionPlaceholder";
import type { WorkspaceProps } from "../workspace/types";

export function EnvironmentsScreen(_props: WorkspaceProps) {
  const { t } = useLanguage();
  return <SectionPlaceholder title={t("environments.title")} subtitle={t("environments.description")} icon={TerminalSquare} />;
}
