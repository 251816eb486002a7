import { useEffect, useState } from "react";
import { Check, Copy, Link2 } from "lucide-react";
import { Button, Dialog, Input, Spinner } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import type { VaultEntry } from "../../shared/types";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import type { WorkspaceProps } from "../workspace/types";
import { COPIED_MS, EntryCard, copyLink, newLinkUrl, useErrorStatus } from "./shareParts";

/** Quick share: a one-day link that opens once. */
export function QuickShareDialog(props: WorkspaceProps & { entry: VaultEntry | null; onClose: () => void }) {
  const { entry, onClose } = props;
  const { t } = useLanguage();
  const setStatus = props.actions.setStatusMessage;
  const reportError = useErrorStatus(props);
  const offline = props.syncStatus === "offline";
  const [link, setLink] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [copied, markCopied, clearCopied] = useCopiedFlash(COPIED_MS);

  useEffect(() => {
    if (!entry) {
      setLink(null);
      clearCopied();
    }
  }, [entry, clearCopied]);

  const generate = async () => {
    if (!entry) return;
    if (offline) {
      setStatus(t("common.createLinksNeedCloud"));
      return;
    }
    setCreating(true);
    try {
      setLink(await newLinkUrl(entry.id, 1, 1));
    } catch (error) {
      reportError(error);
    } finally {
      setCreating(false);
    }
  };

  const copy = async () => {
    if (link) await copyLink(link, markCopied, setStatus, t("common.copyLinkError"));
  };

  return (
    <Dialog
      open={entry !== null}
      title={t("share.quickTitle")}
      onClose={onClose}
      closeTestId="quick-share-close"
      footer={
        <Button variant="ghost" onClick={onClose} data-testid="quick-share-done">
          {t("common.close")}
        </Button>
      }
    >
      <div className="form-stack" data-testid="quick-share-dialog">
        {entry ? <EntryCard entry={entry} /> : null}
        <p className="muted">{t("common.oneTimeLinkBody")}</p>
        {link ? (
          <div className="share-quick-row">
            <Input
              readOnly
              value={link}
              aria-label={t("share.linkLabel")}
              className="mono"
              onFocus={(event) => event.target.select()}
              data-testid="quick-share-url"
            />
            <Button variant="outline" size="icon" onClick={copy} aria-label={t("share.copyLinkAria")} data-testid="quick-share-copy">
              {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
            </Button>
          </div>
        ) : (
          <Button onClick={generate} disabled={creating || offline} data-testid="quick-share-generate">
            {creating ? <Spinner /> : <Link2 aria-hidden />}
            {t("common.generateOneTimeLink")}
          </Button>
        )}
      </div>
    </Dialog>
  );
}
