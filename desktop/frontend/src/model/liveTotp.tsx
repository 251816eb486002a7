import { useEffect, useState } from "react";
import { Copy, Timer } from "lucide-react";
import { Badge, Button } from "../shared/controls";
import { useLanguage } from "../shared/i18n";
import type { TotpCode } from "../shared/types";
import { copyOrReport } from "./items";
import { computeTotp, groupTotpCode, TOTP_PERIOD } from "./totp";

export function useLiveTotp(secret: string | null | undefined): { totp: TotpCode | null; error: boolean } {
  const [state, setState] = useState<{ totp: TotpCode | null; error: boolean }>({ totp: null, error: false });
  useEffect(() => {
    const value = (secret ?? "").trim();
    setState({ totp: null, error: false });
    if (!value) return;
    let alive = true;
    let lastWindow: number | null = null;
    const tick = () => {
      if (!alive) return;
      const seconds = Math.floor(Date.now() / 1000);
      const window_ = Math.floor(seconds / TOTP_PERIOD);
      const remaining = TOTP_PERIOD - (seconds % TOTP_PERIOD);
      if (window_ !== lastWindow) {
        lastWindow = window_;
        try {
          const code = computeTotp(value, seconds);
          setState({ totp: code, error: false });
        } catch {
          setState({ totp: null, error: true });
        }
      } else {
        setState((current) => (current.totp ? { ...current, totp: { ...current.totp, seconds_remaining: remaining } } : current));
      }
    };
    tick();
    const timer = window.setInterval(tick, 1000);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [secret]);
  return state;
}

export function TotpCodeCard({ secret }: { secret: string }) {
  const { t } = useLanguage();
  const { totp, error } = useLiveTotp(secret);
  return (
    <div className="totp-card" data-testid="totp-card">
      <div className="totp-card__caption">{t("common.totpCode")}</div>
      <div className="totp-card__row">
        <span className="totp-card__code mono">
          {totp ? groupTotpCode(totp.code) : error ? t("common.invalidTotpSecret") : t("common.loadingShort")}
        </span>
        {totp ? (
          <Badge>
            <Timer aria-hidden />
            {t("common.secondsShort", { count: totp.seconds_remaining })}
          </Badge>
        ) : null}
        <Button
          variant="ghost"
          size="icon"
          title={t("common.copyTotp")}
          aria-label={t("common.copyTotp")}
          onClick={() => {
            if (totp) void copyOrReport(totp.code, true);
          }}
        >
          <Copy aria-hidden />
        </Button>
      </div>
    </div>
  );
}
