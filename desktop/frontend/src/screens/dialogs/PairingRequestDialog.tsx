import { Globe, ShieldCheck } from "lucide-react";
import { Button, Dialog } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import type { PairingRequestPayload } from "../../shared/types";

/** A browser extension's pairing waits for the person's click; ignoring it lets it expire. */
export function PairingRequestDialog({
  request,
  onApprove,
  onDismiss,
}: {
  request: PairingRequestPayload | null;
  onApprove: () => void;
  onDismiss: () => void;
}) {
  const { t } = useLanguage();
  return (
    <Dialog
      open={request !== null}
      title={t("pairing.title")}
      onClose={onDismiss}
      closeTestId="pairing-request-close"
      footer={
        <>
          <Button variant="secondary" onClick={onDismiss} data-testid="pairing-dismiss">
            {t("common.later")}
          </Button>
          <Button onClick={onApprove} data-testid="pairing-approve">
            <ShieldCheck aria-hidden />
            {t("common.approve")}
          </Button>
        </>
      }
    >
      {request ? (
        <div className="pairing-dialog" data-testid="pairing-request">
          <div className="pairing-dialog__hero">
            <Globe aria-hidden />
          </div>
          <p className="pairing-dialog__body">{t("pairing.body")}</p>
          <dl className="kv-list">
            <dt>{t("pairing.origin")}</dt>
            <dd data-testid="pairing-origin" data-user-text={request.origin ? "" : undefined}>{request.origin || t("pairing.unknownOrigin")}</dd>
            <dt>{t("pairing.id")}</dt>
            <dd className="mono" data-testid="pairing-id">
              {request.pairing_id}
            </dd>
          </dl>
          <p className="muted pairing-dialog__hint">{t("pairing.expiresHint")}</p>
        </div>
      ) : null}
    </Dialog>
  );
}
