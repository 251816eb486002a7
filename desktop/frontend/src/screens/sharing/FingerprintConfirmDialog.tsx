import { Check, ShieldAlert, User } from "lucide-react";
import { Button, Dialog } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import type { RecipientKey } from "./shareParts";

/** Groups of four characters, so two people can read a fingerprint to each other. */
function FingerprintText({ value, testId }: { value: string; testId?: string }) {
  const hex = value.startsWith("SHA256:") ? value.slice(7) : value;
  const groups = hex.match(/.{1,4}/g) ?? [];
  return (
    <code className="share-fingerprint mono" data-testid={testId} aria-label={value}>
      {value.startsWith("SHA256:") ? <span className="share-fingerprint__algo">SHA256</span> : null}
      {groups.map((group, index) => (
        <span key={index}>{group}</span>
      ))}
    </code>
  );
}

export function FingerprintConfirmDialog({ pending, onAnswer }: { pending: RecipientKey | null; onAnswer: (ok: boolean) => void }) {
  const { t } = useLanguage();
  const key = pending;
  return (
    <Dialog
      open={key !== null}
      title={t("share.confirmTitle")}
      onClose={() => onAnswer(false)}
      closeTestId="share-confirm-close"
      footer={
        <div className="form-actions">
          <Button variant="ghost" onClick={() => onAnswer(false)} data-testid="share-confirm-cancel">
            {t("common.cancel")}
          </Button>
          <Button onClick={() => onAnswer(true)} data-testid="share-confirm-accept">
            <Check aria-hidden />
            {t("share.confirmAccept")}
          </Button>
        </div>
      }
    >
      {key ? (
        <div className="form-stack" data-testid="share-confirm-dialog">
          <div className="share-recipient">
            <span className="share-recipient__icon">
              {key.retired || key.previous_fingerprint ? <ShieldAlert aria-hidden /> : <User aria-hidden />}
            </span>
            <span className="share-recipient__email" data-testid="share-confirm-email" data-user-text>
              {key.email}
            </span>
          </div>
          {key.retired || key.previous_fingerprint ? (
            <>
              <p className="ui-alert" data-testid="share-confirm-changed">
                {t("share.confirmChanged")}
              </p>
              <div className="share-fingerprint-block">
                <span className="ui-label">{t("share.previousFingerprint").trim()}</span>
                {key.previous_fingerprint ? (
                  <FingerprintText value={key.previous_fingerprint} testId="share-confirm-previous" />
                ) : (
                  <span className="muted" data-testid="share-confirm-previous">
                    {t("share.unknownFingerprint")}
                  </span>
                )}
              </div>
              <div className="share-fingerprint-block">
                <span className="ui-label">{t("share.newFingerprint").trim()}</span>
                <FingerprintText value={key.fingerprint} testId="share-confirm-fingerprint" />
              </div>
              <p className="muted">{t("share.confirmChangedAdvice")}</p>
            </>
          ) : (
            <>
              <p>{t("share.confirmFirstTime")}</p>
              <div className="share-fingerprint-block">
                <span className="ui-label">{t("share.confirmFingerprint").trim()}</span>
                <FingerprintText value={key.fingerprint} testId="share-confirm-fingerprint" />
              </div>
              <p className="muted">{t("share.confirmFirstAdvice")}</p>
            </>
          )}
        </div>
      ) : null}
    </Dialog>
  );
}
