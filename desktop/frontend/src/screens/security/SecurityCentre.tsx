import { ShieldCheck } from "lucide-react";
import { useLanguage } from "../../shared/i18n";
import { SectionPlaceholder } from "../workspace/SectionPlaceholder";
import type { WorkspaceProps } from "../workspace/types";

export function SecurityCentre(_props: WorkspaceProps) {
  const { t } = useLanguage();
  return <SectionPlaceholder title={t("security.title")} subtitle={t("security.subtitle")} icon={ShieldCheck} />;
}
