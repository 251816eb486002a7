import type { ReactNode } from "react";
import type { RefreshCw } from "lucide-react";

/** The icon, title and hint that open each card of the settings and the agents panel. */
export function SectionHead({ icon: Icon, title, hint, aside }: { icon: typeof RefreshCw; title: string; hint?: string; aside?: ReactNode }) {
  return (
    <header className="settings-section__head">
      <span className="settings-section__icon">
        <Icon aria-hidden />
      </span>
      <div>
        <h3>{title}</h3>
        {hint ? <p className="muted">{hint}</p> : null}
      </div>
      {aside}
    </header>
  );
}
