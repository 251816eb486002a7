import { Timer } from "lucide-react";
import { useLanguage } from "../../shared/i18n";
import { SectionPlaceholder } from "../workspace/SectionPlaceholder";
import type { WorkspaceProps } from "../workspace/types";

export function AuthenticatorScreen(_props: WorkspaceProps) {
  const { t } = useLanguage();
  return <SectionPlaceholder title={t("nav.authenticator")} subtitle={t("common.twoFactorCodes")} icon={Timer} />;
}
