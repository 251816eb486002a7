import type { ShieldCheck } from "lucide-react";
import { translate } from "../../shared/i18n";

// A calm placeholder for a screen whose module has not landed.
export function SectionPlaceholder({ title, subtitle, icon: Icon }: { title: string; subtitle: string; icon: typeof ShieldCheck }) {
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
