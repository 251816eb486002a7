import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Inbox, ShieldAlert } from "lucide-react";
import { acceptSharedEntry, claimShareItem, getShareInbox, getUserShareKey, registerShareKey } from "../../shared/bindings";
import { Badge, Button, Dialog, Spinner } from "../../shared/controls";
import { formatDate, useLanguage, type TextKey } from "../../shared/i18n";
import type { WorkspaceProps } from "../workspace/types";
import { useErrorStatus } from "./shareParts";

interface InboxItem {
  id: string;
  sender_email: string;
  permissions: { can_view: boolean; can_edit: boolean; can_reshare: boolean; show_password: boolean };
  item_type: string;
  created_at: number;
  expires_at: number | null;
}

const INBOX_DELAY_MS = 1500;

/** The element of the sidebar that holds the inbox button. */
export const SHARE_INBOX_SLOT = "share-inbox-slot";

const ITEM_TYPES: Record<string, TextKey> = { Entry: "share.itemEntry", VaultKey: "share.itemVaultKey", Link: "share.itemLink" };

/** The share inbox: what others sent, waiting to be added to the vault. */
export function ShareInbox(props: WorkspaceProps) {
  // The button sits in the sidebar's footer, in the page's flow, so it can never cover a form's buttons.
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useEffect(() => setSlot(document.getElementById(SHARE_INBOX_SLOT)), []);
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
      {items.length > 0 && slot
        ? createPortal(
            <button type="button" className="share-inbox-pill" onClick={() => setOpen(true)} data-testid="share-inbox-open">
              <Inbox aria-hidden />
              <span>{t("share.inboxOpen")}</span>
              <span className="share-inbox-pill__count" data-testid="share-inbox-count">
                {items.length}
              </span>
            </button>,
            slot,
          )
        : null}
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
                      {item.expires_at !== null ? " · " : null}
                      {item.expires_at !== null ? t("share.inboxExpires", { date: when(item.expires_at) }) : null}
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
