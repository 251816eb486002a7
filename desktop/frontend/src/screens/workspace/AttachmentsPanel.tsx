import { useCallback, useEffect, useState } from "react";
import { Download, Paperclip, Trash2, Upload } from "lucide-react";
import { Button, Dialog, Spinner } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { translate, useLanguage } from "../../shared/i18n";
import {
  chooseAttachmentSavePath,
  deleteEntryAttachment,
  downloadEntryAttachment,
  getAttachmentQuota,
  pickAttachmentFile,
  uploadEntryAttachment,
} from "../../shared/bindings";
import {
  attachmentFailureMessage,
  entryAttachments,
  formatBytes,
  quotaPercent,
  QuotaCache,
  type AttachmentQuota,
  type AttachmentView,
} from "../../model/workspace";
import type { VaultDocument, VaultEntry } from "../../shared/types";
import "./workspace.css";

/** Shared by every attachments panel of the page. */
export const attachmentQuotaCache = new QuotaCache();

type UploadState = "idle" | "uploading" | "error";

export function AttachmentsPanel({
  entry,
  vault,
  local,
  onAttachmentsChanged,
}: {
  entry: VaultEntry;
  vault: VaultDocument;
  /** A local vault has no cloud storage for attachments. */
  local: boolean;
  onAttachmentsChanged: () => Promise<void>;
}) {
  const { t } = useLanguage();
  const [quota, setQuota] = useState<AttachmentQuota | null>(() => attachmentQuotaCache.last());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [upload, setUpload] = useState<UploadState>("idle");
  const [busyId, setBusyId] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<AttachmentView | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const askDelete = (attachment: AttachmentView) => {
    setConfirming(attachment);
    setConfirmOpen(true);
  };
  const attachments = entryAttachments(vault, entry.id);

  const loadQuota = useCallback(async (force: boolean) => {
    if (!force) {
      const fresh = attachmentQuotaCache.fresh(Date.now());
      if (fresh) {
        setQuota(fresh);
        return;
      }
    }
    setLoading(true);
    setError("");
    try {
      const value = await getAttachmentQuota();
      attachmentQuotaCache.store(value, Date.now());
      setQuota(value);
    } catch (reason) {
      setError(attachmentFailureMessage("quota", reason));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (!local) void loadQuota(false);
  }, [loadQuota, local]);

  const blocked = quota !== null && !quota.can_upload;

  const startUpload = async () => {
    if (blocked) {
      setError(t("common.attachmentQuotaHit"));
      setUpload("error");
      return;
    }
    setError("");
    try {
      const path = await pickAttachmentFile();
      if (!path) return;
      setUpload("uploading");
      await uploadEntryAttachment(entry.id, path);
      await onAttachmentsChanged();
      await loadQuota(true);
      setUpload("idle");
    } catch (reason) {
      setUpload("error");
      setError(attachmentFailureMessage("upload", reason));
    }
  };

  const download = async (attachment: AttachmentView) => {
    setError("");
    try {
      const path = await chooseAttachmentSavePath(attachment.display_name);
      if (!path) return;
      setBusyId(attachment.id);
      await downloadEntryAttachment(attachment.id, path);
    } catch (reason) {
      setError(attachmentFailureMessage("download", reason));
    } finally {
      setBusyId((current) => (current === attachment.id ? null : current));
    }
  };

  const remove = async (attachment: AttachmentView) => {
    setConfirmOpen(false);
    setBusyId(attachment.id);
    setError("");
    try {
      await deleteEntryAttachment(attachment.id);
      await onAttachmentsChanged();
      await loadQuota(true);
    } catch (reason) {
      setError(attachmentFailureMessage("delete", reason));
    } finally {
      setBusyId((current) => (current === attachment.id ? null : current));
    }
  };

  const percent = quota ? quotaPercent(quota.used_bytes, quota.limit_bytes) : 0;
  if (local) {
    return (
      <section className="attachments" data-testid="entry-attachments">
        <header className="attachments__head">
          <div className="attachments__title">
            <h3>{t("common.encryptedAttachments")}</h3>
            <p data-testid="attachments-need-account">{t("workspace.attachmentsNeedAccount")}</p>
          </div>
          <Button variant="outline" size="sm" disabled data-testid="attachment-upload">
            <Upload aria-hidden />
            {t("workspace.attach")}
          </Button>
        </header>
      </section>
    );
  }
  return (
    <section className="attachments" data-testid="entry-attachments">
      <header className="attachments__head">
        <div className="attachments__title">
          <h3>{t("common.encryptedAttachments")}</h3>
          <p>{t("workspace.attachmentsHint")}</p>
        </div>
        <Button variant="outline" size="sm" disabled={upload === "uploading" || blocked} onClick={() => void startUpload()} data-testid="attachment-upload">
          {upload === "uploading" ? <Spinner /> : <Upload aria-hidden />}
          {t("workspace.attach")}
        </Button>
      </header>
      {quota ? (
        <div className="attachments__quota" data-testid="attachment-quota">
          <div className="attachments__quota-row">
            <span>{t("common.planQuota")}</span>
            <span className="attachments__quota-numbers">
              {formatBytes(quota.used_bytes)} / {formatBytes(quota.limit_bytes)}
            </span>
          </div>
          <div className="attachments__bar">
            <span className={mergeClassNames(!quota.can_upload && "is-full")} style={{ width: `${percent}%` }} />
          </div>
          {!quota.can_upload ? <p className="attachments__full">{t("workspace.quotaFull")}</p> : null}
        </div>
      ) : null}
      {error ? (
        <div className="ui-alert attachments__error" role="alert" data-testid="attachment-error">
          {error}
        </div>
      ) : null}
      {loading ? (
        <p className="attachments__loading">
          <Spinner /> {t("common.updatingQuota")}
        </p>
      ) : null}
      {attachments.length === 0 ? (
        <p className="attachments__empty">
          <Paperclip aria-hidden />
          {t("common.noAttachments")}
        </p>
      ) : (
        <ul className="attachments__list">
          {attachments.map((attachment) => {
            const busy = busyId === attachment.id;
            return (
              <li key={attachment.id} className="attachments__item" data-testid={`attachment-item-${attachment.id}`}>
                <Paperclip aria-hidden className="attachments__file-icon" />
                <span className="attachments__name" title={attachment.display_name} data-user-text>
                  {attachment.display_name}
                </span>
                <span className="attachments__size">{formatBytes(attachment.ciphertext_size_bytes)}</span>
                <button
                  type="button"
                  className="field-card__action"
                  title={t("workspace.download")}
                  aria-label={t("workspace.download")}
                  disabled={busy}
                  onClick={() => void download(attachment)}
                  data-testid={`attachment-download-${attachment.id}`}
                >
                  {busy ? <Spinner /> : <Download aria-hidden />}
                </button>
                <button
                  type="button"
                  className="field-card__action is-danger"
                  title={t("common.delete")}
                  aria-label={t("common.delete")}
                  disabled={busy}
                  onClick={() => askDelete(attachment)}
                  data-testid={`attachment-delete-${attachment.id}`}
                >
                  <Trash2 aria-hidden />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <Dialog
        open={confirmOpen}
        title={t("workspace.deleteAttachmentTitle")}
        onClose={() => setConfirmOpen(false)}
        footer={
          <>
            <Button variant="secondary" onClick={() => setConfirmOpen(false)} data-testid="attachment-delete-cancel">
              {t("common.cancel")}
            </Button>
            <Button variant="destructive" onClick={() => confirming && void remove(confirming)} data-testid="attachment-delete-confirm">
              <Trash2 aria-hidden />
              {t("common.delete")}
            </Button>
          </>
        }
      >
        <p className="attachments__confirm">{translate("workspace.deleteAttachmentBody", { name: confirming?.display_name ?? "" })}</p>
      </Dialog>
    </section>
  );
}
