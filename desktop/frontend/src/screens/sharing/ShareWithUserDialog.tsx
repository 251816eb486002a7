import { useEffect, useState, type FormEvent } from "react";
import { confirmRecipientShareKey, getUserShareKey, prepareSharedEntry, registerShareKey, shareWithUser } from "../../shared/bindings";
import { Button, Dialog, Field, Form, Input, Spinner } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import type { VaultEntry } from "../../shared/types";
import type { WorkspaceProps } from "../workspace/types";
import { FingerprintConfirmDialog } from "./FingerprintConfirmDialog";
import { EntryCard, useErrorStatus, type RecipientKey } from "./shareParts";

const SHARE_PERMISSIONS = { can_view: true, can_edit: false, can_reshare: false, show_password: true };

/** Sharing with a user, after the recipient's key is confirmed. */
export function ShareWithUserDialog(props: WorkspaceProps & { entry: VaultEntry | null; onClose: () => void }) {
  const { entry, onClose } = props;
  const { t } = useLanguage();
  const setStatus = props.actions.setStatusMessage;
  const reportError = useErrorStatus(props);
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<{ key: RecipientKey; answer: (ok: boolean) => void } | null>(null);

  useEffect(() => {
    if (!entry) setEmail("");
  }, [entry]);

  const confirmKey = (key: RecipientKey) => new Promise<boolean>((answer) => setPending({ key, answer }));
  const answerConfirm = (ok: boolean) => {
    pending?.answer(ok);
    setPending(null);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const recipient = email.trim();
    if (!entry || busy || !recipient) return;
    setBusy(true);
    try {
      await registerShareKey();
      const key = (await getUserShareKey(recipient)) as RecipientKey | null;
      if (!key) {
        setStatus(t("share.recipientNotFound"));
        return;
      }
      if (!key.trusted) {
        if (!(await confirmKey(key))) {
          setStatus(t("share.cancelledUnconfirmed"));
          return;
        }
        await confirmRecipientShareKey({
          email: key.email,
          expectedUserId: key.user_id,
          expectedPublicKey: key.public_key,
          expectedFingerprint: key.fingerprint,
        });
      }
      const payload = await prepareSharedEntry({
        entryId: entry.id,
        recipientEmail: key.email,
        recipientUserId: key.user_id,
        recipientPubKey: key.public_key,
        showPassword: true,
      });
      await shareWithUser({ recipientEmail: recipient, payload, permissions: SHARE_PERMISSIONS, itemType: "entry" });
      setStatus(t("share.sharedWith", { email: recipient }));
      onClose();
    } catch (error) {
      reportError(error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Dialog
        open={entry !== null}
        title={t("share.withUserTitle")}
        onClose={() => {
          if (pending) answerConfirm(false);
          onClose();
        }}
        closeTestId="share-user-close"
      >
        <Form className="form-stack" onSubmit={submit} data-testid="share-user-dialog">
          {entry ? <EntryCard entry={entry} /> : null}
          <p className="muted share-intro">{t("share.withUserIntro")}</p>
          <Field label={t("share.recipientEmail")} htmlFor="share-user-email">
            <Input
              id="share-user-email"
              type="email"
              autoComplete="off"
              spellCheck={false}
              placeholder={t("share.recipientPlaceholder")}
              value={email}
              onChange={(event) => setEmail(event.target.value)}
              data-testid="share-user-email"
            />
          </Field>
          <div className="form-actions">
            <Button variant="ghost" onClick={onClose} data-testid="share-user-cancel">
              {t("common.cancel")}
            </Button>
            <Button type="submit" disabled={busy || !email.trim()} data-testid="share-user-submit">
              {busy ? <Spinner /> : null}
              {t("share.submit")}
            </Button>
          </div>
        </Form>
      </Dialog>
      <FingerprintConfirmDialog pending={pending?.key ?? null} onAnswer={answerConfirm} />
    </>
  );
}
