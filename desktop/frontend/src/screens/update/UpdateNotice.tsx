import { Download, Sparkles } from "lucide-react";
import { Button, Dialog, Spinner } from "../../shared/controls";
import { formatDate, useLanguage } from "../../shared/i18n";
import type { AvailableUpdate } from "../../shared/types";

export function UpdateNotice({
  update,
  installing,
  onInstall,
  onLater,
}: {
  update: AvailableUpdate | null;
  installing: boolean;
  onInstall: () => void;
  onLater: () => void;
}) {
  const { t } = useLanguage();
  return (
    <Dialog
      open={update !== null}
      title={t("common.newVersionAvailable")}
      onClose={() => {
        if (!installing) onLater();
      }}
      closeTestId="update-notice-close"
      footer={
        <>
          <Button variant="secondary" disabled={installing} onClick={onLater} data-testid="update-later">
            {t("common.later")}
          </Button>
          <Button disabled={installing} onClick={onInstall} data-testid="update-install">
            {installing ? <Spinner /> : <Download aria-hidden />}
            {installing ? t("common.updating") : t("settings.updateNow")}
          </Button>
        </>
      }
    >
      {update ? (
        <div className="update-notice" data-testid="update-notice">
          <div className="update-notice__head">
            <span className="update-notice__icon">
              <Sparkles aria-hidden />
            </span>
            <div>
              <div className="update-notice__version" data-user-text>{`Pemberdax ${update.version}`}</div>
              {update.date ? <div className="muted update-notice__date">{formatDate(update.date)}</div> : null}
            </div>
          </div>
          {update.body ? <pre className="update-notice__notes" data-user-text>{update.body}</pre> : null}
          <p className="muted update-notice__body">{t("common.updateInstallBody")}</p>
        </div>
      ) : null}
    </Dialog>
  );
}
