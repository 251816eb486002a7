import { Check, Copy, Download, KeyRound } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button, Spinner } from "../../shared/controls";
import { actionFailedMessage } from "../../shared/errors";
import { useLanguage } from "../../shared/i18n";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import { copyToClipboard } from "../../model/items";

const COPY_FLASH_MS = 2000;

/** A new Secret Key, or a wait line until it arrives, with its copy and the Recovery Kit download. */
export function SecretKeyPanel(props: {
  secretKey: string;
  busy: boolean;
  onDownload: () => void;
  keyTestId: string;
  downloadTestId: string;
}) {
  const { t } = useLanguage();
  const [copied, markCopied, clearCopied] = useCopiedFlash(COPY_FLASH_MS);
  const [copyError, setCopyError] = useState("");
  // Through the program's clipboard, which forgets a secret it holds after a while, like every other copy.
  const copy = () => {
    setCopyError("");
    copyToClipboard(props.secretKey, true).then(markCopied, (reason: unknown) => {
      clearCopied();
      setCopyError(actionFailedMessage("errors.copyFailed", reason));
    });
  };
  return (
    <div className="secret-key-panel">
      <span className="secret-key-panel__label">{t("auth.yourSecretKey")}</span>
      {props.secretKey ? (
        <code className="secret-key-panel__value" data-testid={props.keyTestId}>
          {props.secretKey}
        </code>
      ) : (
        <span className="muted secret-key-panel__pending">
          <Spinner /> {t("auth.generatingSecretKey")}
        </span>
      )}
      <div className="secret-key-panel__actions">
        <Button variant="secondary" size="sm" disabled={!props.secretKey || props.busy} data-testid={`${props.keyTestId}-copy`} onClick={copy}>
          {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
          {copied ? t("common.copied") : t("common.copy")}
        </Button>
        <Button
          variant="secondary"
          size="sm"
          disabled={!props.secretKey || props.busy}
          data-testid={props.downloadTestId}
          onClick={props.onDownload}
        >
          <Download aria-hidden />
          {t("auth.downloadRecoveryKit")}
        </Button>
      </div>
      {copyError ? (
        <p className="auth-error ui-alert secret-key-panel__error" role="alert" data-testid={`${props.keyTestId}-copy-error`}>
          {copyError}
        </p>
      ) : null}
    </div>
  );
}

/** The submit of a lock screen's unlock form. */
export function UnlockSubmit({ busy }: { busy: boolean }) {
  const { t } = useLanguage();
  return (
    <Button type="submit" className="ui-button--block auth-submit" disabled={busy} data-testid="unlock-submit">
      {busy ? <Spinner /> : <KeyRound aria-hidden />}
      {busy ? t("common.unlocking") : t("common.unlock")}
    </Button>
  );
}

/** A creation step's last row: back on the left, the submit on the right with a spinner while busy. */
export function BackAndCreate(props: {
  busy: boolean;
  ready: boolean;
  onBack: () => void;
  icon?: ReactNode;
  label: string;
  busyLabel: string;
  testId: string;
}) {
  const { t } = useLanguage();
  return (
    <div className="form-actions form-actions--split">
      <Button variant="secondary" disabled={props.busy} onClick={props.onBack}>
        {t("auth.back")}
      </Button>
      <Button type="submit" disabled={props.busy || !props.ready} data-testid={props.testId}>
        {props.busy ? <Spinner /> : (props.icon ?? null)}
        {props.busy ? props.busyLabel : props.label}
      </Button>
    </div>
  );
}
