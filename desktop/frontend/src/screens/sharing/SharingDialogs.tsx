import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Check, Copy, CreditCard, FileText, Inbox, KeyRound, Layers, Link2, ShieldAlert, User } from "lucide-react";
import {
  acceptSharedEntry,
  buildShareLinkUrl,
  claimShareItem,
  confirmRecipientShareKey,
  createShareLink,
  getShareInbox,
  getUserShareKey,
  listShareLinks,
  prepareSharedEntry,
  registerShareKey,
  revokeShareLink,
  shareWithUser,
} from "../../shared/bindings";
import { Badge, Button, Card, Dialog, Field, Input, Select, Spinner } from "../../shared/controls";
import { errorText } from "../../shared/errors";
import { formatDate, useLanguage, type TextKey } from "../../shared/i18n";
import { categoryIcon, copyToClipboard } from "../../model/items";
import type { VaultEntry } from "../../shared/types";
import type { ShareRequest, WorkspaceProps } from "../workspace/types";
import "./sharing.css";

// ---------------------------------------------------------------------------
// What the commands answer, as far as the dialogs read it.

interface RecipientKey {
  user_id: number;
  email: string;
  public_key: string;
  fingerprint: string;
  trusted: boolean;
  retired: boolean;
  previous_fingerprint: string | null;
}

interface ShareLinkRow {
  id: string;
  claim_count: number;
  max_claims: number;
  revoked?: boolean;
}

interface InboxItem {
  id: string;
  sender_email: string;
  permissions: { can_view: boolean; can_edit: boolean; can_reshare: boolean; show_password: boolean };
  item_type: string;
  created_at: number;
  expires_at: number | null;
}

const SHARE_PERMISSIONS = { can_view: true, can_edit: false, can_reshare: false, show_password: true };
const LIFETIMES: ReadonlyArray<{ days: number; label: TextKey }> = [
  { days: 1, label: "share.expires1Day" },
  { days: 7, label: "share.expires7Days" },
  { days: 14, label: "share.expires14Days" },
  { days: 30, label: "share.expires30Days" },
];
const COPIED_MS = 3000;
const LIST_DELAY_MS = 320;
const INBOX_DELAY_MS = 1500;

// ---------------------------------------------------------------------------
// The share-link request: any component may open the link dialog with it.

type LinkListener = (entry: VaultEntry | null) => void;
let currentLinkRequest: VaultEntry | null = null;
const linkListeners = new Set<LinkListener>();

export const shareLinkRequest = {
  open(entry: VaultEntry): void {
    currentLinkRequest = entry;
    for (const listener of [...linkListeners]) listener(entry);
  },
  close(): void {
    currentLinkRequest = null;
    for (const listener of [...linkListeners]) listener(null);
  },
  subscribe(listener: LinkListener): () => void {
    linkListeners.add(listener);
    listener(currentLinkRequest);
    return () => linkListeners.delete(listener);
  },
};

// ---------------------------------------------------------------------------

type Props = WorkspaceProps & { request: ShareRequest | null; onClose: () => void };

/** The dialogs for sharing an entry with a user, by link, or quickly, and the share inbox. */
export function SharingDialogs(props: Props) {
  const { request, onClose, vault } = props;
  const [userEntryId, setUserEntryId] = useState<string | null>(null);
  const [quickEntryId, setQuickEntryId] = useState<string | null>(null);
  const [linkEntry, setLinkEntry] = useState<VaultEntry | null>(null);

  useEffect(() => shareLinkRequest.subscribe(setLinkEntry), []);

  // A request from the entry menu opens its dialog; the dialogs then keep
  // their own state, so the workspace's request is handed back at once.
  useEffect(() => {
    if (!request) return;
    if (request.mode === "share-user") setUserEntryId(request.entry.id);
    else if (request.mode === "quick-share") setQuickEntryId(request.entry.id);
    else shareLinkRequest.open(request.entry);
    onClose();
  }, [request, onClose]);

  const byId = useCallback((id: string | null) => (id ? vault.entries.find((e) => e.id === id) ?? null : null), [vault]);
  const userEntry = byId(userEntryId);
  const quickEntry = byId(quickEntryId);

  return (
    <>
      <ShareWithUserDialog {...props} entry={userEntry} onClose={() => setUserEntryId(null)} />
      <ShareLinkDialog
        {...props}
        entry={linkEntry}
        onClose={() => shareLinkRequest.close()}
        onContinueToUser={(entry) => {
          shareLinkRequest.close();
          setUserEntryId(entry.id);
        }}
      />
      <QuickShareDialog {...props} entry={quickEntry} onClose={() => setQuickEntryId(null)} />
      <ShareInbox {...props} />
    </>
  );
}

function useErrorStatus(props: WorkspaceProps) {
  const { t } = useLanguage();
  const { setStatusMessage } = props.actions;
  return useCallback(
    (error: unknown) =>
      setStatusMessage(`${t("share.errorPrefix")}${error instanceof Error ? error.message : errorText(error)}`),
    [setStatusMessage, t],
  );
}

// ---------------------------------------------------------------------------
// Sharing with a user, after the recipient's key is confirmed.

function ShareWithUserDialog(props: WorkspaceProps & { entry: VaultEntry | null; onClose: () => void }) {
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
        <form className="form-stack" onSubmit={submit} data-testid="share-user-dialog">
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
        </form>
      </Dialog>
      <FingerprintConfirmDialog pending={pending?.key ?? null} onAnswer={answerConfirm} />
    </>
  );
}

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

function FingerprintConfirmDialog({ pending, onAnswer }: { pending: RecipientKey | null; onAnswer: (ok: boolean) => void }) {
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
            <span className="share-recipient__email" data-testid="share-confirm-email">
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

// ---------------------------------------------------------------------------
// Share links.

const CATEGORY_ICONS = { key: KeyRound, "credit-card": CreditCard, "file-text": FileText, user: User, layers: Layers };

function EntryCard({ entry }: { entry: VaultEntry }) {
  const Icon = CATEGORY_ICONS[categoryIcon(entry.category)];
  const detail = entry.username || entry.url || entry.id;
  return (
    <Card className="share-entry-card" data-testid="share-entry-card">
      <span className="share-entry-card__icon">
        <Icon aria-hidden />
      </span>
      <span className="share-entry-card__text">
        <span className="share-entry-card__name">{entry.name}</span>
        <span className="share-entry-card__detail muted">{detail}</span>
      </span>
    </Card>
  );
}

// A link shows the username, password and address, never the notes.
async function newLinkUrl(entryId: string, expiresInDays: number, maxClaims: number): Promise<string> {
  const created = await createShareLink(entryId, {
    showUsername: true,
    showPassword: true,
    showUrl: true,
    showNotes: false,
    expiresInDays,
    maxClaims,
  });
  return buildShareLinkUrl(created.shareId, created.token);
}

/** Copies through the desktop (cleared a minute later if still there) and says how it went. */
async function copyLink(text: string, onCopied: () => void, setStatus: (text: string) => void, failure: string) {
  try {
    await copyToClipboard(text, true);
    onCopied();
  } catch {
    setStatus(failure);
  }
}

/** The copied flag, cleared again after a while (and when the component goes). */
function useCopied(): [boolean, () => void, () => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | null>(null);
  const clear = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    setCopied(false);
  }, []);
  const mark = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    setCopied(true);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  }, []);
  useEffect(() => clear, [clear]);
  return [copied, mark, clear];
}

function ShareLinkDialog(
  props: WorkspaceProps & { entry: VaultEntry | null; onClose: () => void; onContinueToUser: (entry: VaultEntry) => void },
) {
  const { entry, onClose, onContinueToUser } = props;
  const { t } = useLanguage();
  const setStatus = props.actions.setStatusMessage;
  const reportError = useErrorStatus(props);
  const offline = props.syncStatus === "offline";
  const open = entry !== null;

  const [link, setLink] = useState<{ url: string; optionsKey: string } | null>(null);
  const [creating, setCreating] = useState(false);
  const [copied, markCopied, clearCopied] = useCopied();
  const [days, setDays] = useState(7);
  const [audience, setAudience] = useState<"anyone" | "pemberdax">("anyone");
  const [oneTime, setOneTime] = useState(false);
  const [links, setLinks] = useState<ShareLinkRow[]>([]);
  const [revoking, setRevoking] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const optionsKey = `${days}:${oneTime ? 1 : 0}`;

  const refreshList = useCallback(async () => {
    try {
      setLinks(((await listShareLinks()) as ShareLinkRow[]).filter((row) => !row.revoked));
    } catch {
      setLinks([]);
    }
  }, []);

  // Opening, and every switch between online and offline while open.
  useEffect(() => {
    if (!open) {
      setLink(null);
      clearCopied();
      setAudience("anyone");
      setOneTime(false);
      setLinks([]);
      setLoading(false);
      return;
    }
    setDays(7);
    if (offline) {
      setLinks([]);
      setLoading(false);
      return;
    }
    setLoading(true);
    let cancelled = false;
    const timer = window.setTimeout(() => {
      refreshList().finally(() => {
        if (!cancelled) setLoading(false);
      });
    }, LIST_DELAY_MS);
    return () => {
      cancelled = true;
      window.clearTimeout(timer);
    };
  }, [open, offline, refreshList, clearCopied]);

  // A link made for other options is not the link for these.
  useEffect(() => {
    if (link && link.optionsKey !== optionsKey) {
      setLink(null);
      clearCopied();
    }
  }, [link, optionsKey, clearCopied]);

  const copy = async () => {
    if (!entry) return;
    let url = link && link.optionsKey === optionsKey ? link.url : null;
    if (!url) {
      if (offline) {
        setStatus(t("common.createLinksNeedCloud"));
        return;
      }
      setCreating(true);
      try {
        url = await newLinkUrl(entry.id, days, oneTime ? 1 : 0);
        setLink({ url, optionsKey });
        setLinks(((await listShareLinks()) as ShareLinkRow[]).filter((row) => !row.revoked));
      } catch (error) {
        reportError(error);
        return;
      } finally {
        setCreating(false);
      }
    }
    await copyLink(url, markCopied, setStatus, t("common.copyLinkError"));
  };

  const revoke = async (id: string) => {
    if (offline) {
      setStatus(t("common.revokeLinksNeedCloud"));
      return;
    }
    setRevoking(id);
    try {
      await revokeShareLink(id);
      setLinks((rows) => rows.filter((row) => row.id !== id));
      setStatus(t("share.linkRevoked"));
    } catch (error) {
      reportError(error);
    } finally {
      setRevoking(null);
    }
  };

  const footer =
    audience === "pemberdax" ? (
      <Button onClick={() => entry && onContinueToUser(entry)} data-testid="share-link-continue-user">
        {t("share.continueToUserShare")}
      </Button>
    ) : (
      <Button onClick={copy} disabled={creating || offline} data-testid="share-link-copy">
        {creating ? <Spinner /> : copied ? <Check aria-hidden /> : <Copy aria-hidden />}
        {copied ? t("common.copied") : t("share.copyLink")}
      </Button>
    );

  return (
    <Dialog open={open} title={t("share.linkDialogTitle")} onClose={onClose} closeTestId="share-link-close" footer={footer}>
      {offline ? (
        <p className="ui-alert ui-alert--info" data-testid="share-link-offline">
          {t("common.offlineShareLinks")}
        </p>
      ) : (
        <div className="form-stack" data-testid="share-link-dialog">
          {entry ? <EntryCard entry={entry} /> : null}
          {audience === "anyone" ? (
            <div className="share-options">
              <Field label={t("share.linkExpiresAfter")} htmlFor="share-link-expires">
                <Select
                  id="share-link-expires"
                  value={days}
                  onChange={(event) => setDays(Number(event.target.value))}
                  data-testid="share-link-expires"
                >
                  {LIFETIMES.map((option) => (
                    <option key={option.days} value={option.days}>
                      {t(option.label)}
                    </option>
                  ))}
                </Select>
              </Field>
              <AudienceField audience={audience} onChange={setAudience} />
            </div>
          ) : (
            <AudienceField audience={audience} onChange={setAudience} />
          )}
          {audience === "anyone" ? (
            <>
              <label className="ui-check">
                <input
                  type="checkbox"
                  checked={oneTime}
                  onChange={(event) => setOneTime(event.target.checked)}
                  data-testid="share-link-one-time"
                />
                <span>{t("share.oneTimeView")}</span>
              </label>
              <p className="muted share-note">{t("share.linkFieldsNote")}</p>
              {link ? (
                <div className="share-link-box">
                  <span className="ui-label">{t("share.linkLabel")}</span>
                  <code className="share-link-box__url mono" data-testid="share-link-url">
                    {link.url}
                  </code>
                </div>
              ) : null}
              {loading || links.length > 0 ? (
                <div className="share-links" data-testid="share-link-list">
                  <span className="ui-label">{t("share.activeLinks")}</span>
                  {loading && links.length === 0 ? (
                    <div className="share-links__loading muted">
                      <Spinner />
                      {t("common.loadingShort")}
                    </div>
                  ) : (
                    <ul className="share-links__rows">
                      {links.map((row) => (
                        <li key={row.id} className="share-links__row" data-testid="share-link-row" data-link-id={row.id}>
                          <Link2 aria-hidden className="share-links__icon" />
                          <span className="mono share-links__id">{`${row.id.slice(0, 8)}…`}</span>
                          <span className="share-links__claims muted" data-testid="share-link-claims">
                            {`${row.claim_count}/${row.max_claims === 0 ? "∞" : row.max_claims}`}
                          </span>
                          <Button
                            variant="outline"
                            size="sm"
                            disabled={revoking === row.id || offline}
                            onClick={() => revoke(row.id)}
                            aria-label={t("share.revokeLink", { id: row.id.slice(0, 8) })}
                            data-testid="share-link-revoke"
                          >
                            {revoking === row.id ? <Spinner /> : null}
                            {t("common.revoke")}
                          </Button>
                        </li>
                      ))}
                    </ul>
                  )}
                </div>
              ) : null}
            </>
          ) : (
            <p className="ui-alert ui-alert--info" data-testid="share-link-pemberdax-hint">
              {t("share.pemberdaxUserHint")}
            </p>
          )}
        </div>
      )}
    </Dialog>
  );
}

function AudienceField({ audience, onChange }: { audience: "anyone" | "pemberdax"; onChange: (a: "anyone" | "pemberdax") => void }) {
  const { t } = useLanguage();
  return (
    <Field label={t("share.availableTo")} htmlFor="share-link-audience">
      <Select
        id="share-link-audience"
        value={audience}
        onChange={(event) => onChange(event.target.value as "anyone" | "pemberdax")}
        data-testid="share-link-audience"
      >
        <option value="anyone">{t("share.anyoneWithLink")}</option>
        <option value="pemberdax">{t("share.onlyPemberdaxUser")}</option>
      </Select>
    </Field>
  );
}

// ---------------------------------------------------------------------------
// Quick share: a one-day link that opens once.

function QuickShareDialog(props: WorkspaceProps & { entry: VaultEntry | null; onClose: () => void }) {
  const { entry, onClose } = props;
  const { t } = useLanguage();
  const setStatus = props.actions.setStatusMessage;
  const reportError = useErrorStatus(props);
  const offline = props.syncStatus === "offline";
  const [link, setLink] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [copied, markCopied, clearCopied] = useCopied();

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
            <Input readOnly value={link} aria-label={t("share.linkLabel")} className="mono" onFocus={(event) => event.target.select()} data-testid="quick-share-url" />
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

// ---------------------------------------------------------------------------
// The share inbox: what others sent, waiting to be added to the vault.

const ITEM_TYPES: Record<string, TextKey> = { Entry: "share.itemEntry", VaultKey: "share.itemVaultKey", Link: "share.itemLink" };

function ShareInbox(props: WorkspaceProps) {
  const { t } = useLanguage();
  const { syncStatus, email } = props;
  const { refreshVault, setStatusMessage } = props.actions;
  const reportError = useErrorStatus(props);
  const [items, setItems] = useState<InboxItem[]>([]);
  const [open, setOpen] = useState(false);
  const [working, setWorking] = useState<string | null>(null);

  const published = useRef(false);
  const load = useCallback(async () => {
    try {
      // Others can share with this account only once its key is published;
      // a look-up settles that without the sync a publication needs.
      if (!published.current && email) {
        published.current = true;
        try {
          if (!(await getUserShareKey(email))) await registerShareKey();
        } catch {
          published.current = false;
        }
      }
      setItems((await getShareInbox()) as InboxItem[]);
    } catch {
      // No cloud session or offline: nothing to show.
      setItems([]);
    }
  }, [email]);

  // Shortly after start (the start-up work goes first) and after every
  // completed sync; nothing while a sync runs or the device is offline.
  useEffect(() => {
    if (syncStatus === "offline" || syncStatus === "syncing") return;
    const timer = window.setTimeout(() => void load(), INBOX_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [syncStatus, load]);
  useEffect(() => {
    if (open) load();
  }, [open, load]);

  const accept = async (item: InboxItem) => {
    setWorking(item.id);
    try {
      await acceptSharedEntry(item);
      await claimShareItem(item.id);
      setItems((rows) => rows.filter((row) => row.id !== item.id));
      await refreshVault();
      setStatusMessage(t("share.inboxAccepted"));
    } catch (error) {
      reportError(error);
    } finally {
      setWorking(null);
    }
  };

  const dismiss = async (item: InboxItem) => {
    setWorking(item.id);
    try {
      await claimShareItem(item.id);
      setItems((rows) => rows.filter((row) => row.id !== item.id));
      setStatusMessage(t("share.inboxDismissed"));
    } catch (error) {
      reportError(error);
    } finally {
      setWorking(null);
    }
  };

  const when = (seconds: number) => formatDate(seconds * 1000);

  return (
    <>
      {items.length > 0 ? (
        <button type="button" className="share-inbox-pill" onClick={() => setOpen(true)} data-testid="share-inbox-open">
          <Inbox aria-hidden />
          <span>{t("share.inboxOpen")}</span>
          <span className="share-inbox-pill__count" data-testid="share-inbox-count">
            {items.length}
          </span>
        </button>
      ) : null}
      <Dialog open={open} title={t("share.inboxTitle")} onClose={() => setOpen(false)} closeTestId="share-inbox-close" size="lg">
        <div className="form-stack" data-testid="share-inbox-dialog">
          <p className="ui-alert ui-alert--info share-inbox__note" data-testid="share-inbox-note">
            <ShieldAlert aria-hidden />
            <span>{t("share.inboxServerNote")}</span>
          </p>
          {items.length === 0 ? (
            <p className="muted" data-testid="share-inbox-empty">
              {t("share.inboxEmpty")}
            </p>
          ) : (
            <ul className="share-inbox__rows">
              {items.map((item) => (
                <li key={item.id} className="share-inbox__row" data-testid="share-inbox-item" data-item-id={item.id}>
                  <div className="share-inbox__main">
                    <span className="share-inbox__from" data-testid="share-inbox-sender">
                      {t("share.inboxFrom", { email: item.sender_email })}
                    </span>
                    <span className="share-inbox__badges">
                      <Badge data-testid="share-inbox-type">{t(ITEM_TYPES[item.item_type] ?? "share.itemEntry")}</Badge>
                      {item.permissions.can_edit ? <Badge>{t("share.permEdit")}</Badge> : <Badge>{t("share.permView")}</Badge>}
                      {item.permissions.can_reshare ? <Badge>{t("share.permReshare")}</Badge> : null}
                      <Badge>{item.permissions.show_password ? t("share.permPassword") : t("share.permNoPassword")}</Badge>
                    </span>
                    <span className="muted share-inbox__times">
                      {t("share.inboxReceived", { date: when(item.created_at) })}
                      {item.expires_at !== null ? ` · ${t("share.inboxExpires", { date: when(item.expires_at) })}` : ""}
                    </span>
                  </div>
                  <div className="share-inbox__actions">
                    <Button variant="ghost" size="sm" disabled={working !== null} onClick={() => dismiss(item)} data-testid="share-inbox-dismiss">
                      {t("share.inboxDismiss")}
                    </Button>
                    <Button size="sm" disabled={working !== null} onClick={() => accept(item)} data-testid="share-inbox-accept">
                      {working === item.id ? <Spinner /> : null}
                      {t("share.inboxAccept")}
                    </Button>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      </Dialog>
    </>
  );
}
