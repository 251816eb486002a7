import { Code2 } from "lucide-react";
import { useLanguage } from "../../shared/i18n";
import { SectionPlaceholder } from "../workspace/SectionPlaceholder";
import type { WorkspaceProps } from "../workspace/types";

export function DeveloperScreen(_props: WorkspaceProps) {
  const { t } = useLanguage();
  return <SectionPlaceholder title={t("developer.title")} subtitle={t("developer.subtitle")} icon={Code2} />;
}
