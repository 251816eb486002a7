import { useCallback, useEffect, useState } from "react";
import { Check, Copy, Link2 } from "lucide-react";
import { listShareLinks, revokeShareLink } from "../../shared/bindings";
import { Button, Dialog, Field, Select, Spinner } from "../../shared/controls";
import { useLanguage, type TextKey } from "../../shared/i18n";
import type { VaultEntry } from "../../shared/types";
import { useGuardedAsync, type Ticket } from "../../shared/guardedAsync";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import type { WorkspaceProps } from "../workspace/types";
import { COPIED_MS, EntryCard, copyLink, newLinkUrl, useErrorStatus } from "./shareParts";

interface ShareLinkRow {
  id: string;
  claim_count: number;
  max_claims: number;
  revoked?: boolean;
}

const LIFETIMES: ReadonlyArray<{ days: number; label: TextKey }> = [
  { days: 1, label: "share.expires1Day" },
  { days: 7, label: "share.expires7Days" },
  { days: 14, label: "share.expires14Days" },
  { days: 30, label: "share.expires30Days" },
];
const LIST_DELAY_MS = 320;

/** Share links: made with a lifetime and an audience, copied, listed and revoked. */
export function ShareLinkDialog(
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
  const [copied, markCopied, clearCopied] = useCopiedFlash(COPIED_MS);
  const [days, setDays] = useState(7);
  const [audience, setAudience] = useState<"anyone" | "pemberdax">("anyone");
  const [oneTime, setOneTime] = useState(false);
  const [links, setLinks] = useState<ShareLinkRow[]>([]);
  const [revoking, setRevoking] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const optionsKey = `${days}:${oneTime ? 1 : 0}`;

  // Each opening (and each switch online or offline) is one generation: a
  // list asked for before it does not reach the dialog after.
  const opening = useGuardedAsync();
  const refreshList = useCallback(
    (ticket?: Ticket) =>
      opening.run(
        listShareLinks,
        (rows) => setLinks((rows as ShareLinkRow[]).filter((row) => !row.revoked)),
        { ticket, fail: () => setLinks([]) },
      ),
    [opening],
  );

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
    const ticket = opening.invalidate();
    const timer = window.setTimeout(() => {
      void refreshList(ticket).finally(() => {
        if (!ticket.stale) setLoading(false);
      });
    }, LIST_DELAY_MS);
    return () => {
      opening.invalidate();
      window.clearTimeout(timer);
    };
  }, [open, offline, opening, refreshList, clearCopied]);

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
        await refreshList();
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
              {/* The list's place is kept from the start: its answer comes
                  after the dialog opens, and what is beside it must not move. */}
              <div className="share-links" data-testid="share-link-list" aria-busy={loading}>
                <span className="ui-label">{t("share.activeLinks")}</span>
                <div className="share-links__area">
                  {loading && links.length === 0 ? (
                    <div className="share-links__loading muted" data-testid="share-link-list-loading">
                      <Spinner />
                      {t("common.loadingShort")}
                    </div>
                  ) : links.length === 0 ? (
                    <p className="share-links__empty muted" data-testid="share-link-list-empty">
                      {t("share.noActiveLinks")}
                    </p>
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
              </div>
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
