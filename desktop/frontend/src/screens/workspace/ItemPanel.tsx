import { useEffect, useRef, useState } from "react";
import { CalendarClock, CalendarPlus, Fingerprint, MousePointerClick, Pencil, Share2, ShieldAlert, ShieldCheck, Star } from "lucide-react";
import { Button } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { formatDate, formatRelativeDay, useLanguage } from "../../shared/i18n";
import { categoryLabel, normalizeCategory } from "../../model/items";
import { passwordStrength } from "../../model/strength";
import type { VaultEntry } from "../../shared/types";
import { AttachmentsPanel } from "./AttachmentsPanel";
import { isLocalAccount } from "../auth/localVault";
import { EntryActionsMenu } from "./EntryActionsMenu";
import { EntryAvatar } from "./EntryAvatar";
import { EntryFields } from "./FieldCards";
import { HistoryView } from "./HistoryView";
import { ItemEditor } from "./ItemEditor";
import type { EntryAction, WorkspaceProps } from "./types";
import "./workspace.css";

type Tab = "details" | "history";

function SecurityCard({ password }: { password: string }) {
  const { t } = useLanguage();
  const strength = passwordStrength(password);
  const strong = strength.level >= 3;
  return (
    <section className={mergeClassNames("security-card", strong ? "is-strong" : "is-weak")} data-testid="entry-security">
      <span className="security-card__icon">{strong ? <ShieldCheck aria-hidden /> : <ShieldAlert aria-hidden />}</span>
      <div className="security-card__text">
        <span className="security-card__caption">{t("nav.security")}</span>
        <strong>{strong ? t("workspace.strongPassword") : t("workspace.ratedPassword", { label: t(strength.label) })}</strong>
        <p>{strong ? t("workspace.strongPasswordHint") : t("workspace.weakPasswordHint")}</p>
      </div>
    </section>
  );
}

function EntryDates({ entry }: { entry: VaultEntry }) {
  const { t } = useLanguage();
  const created = typeof entry.created_at === "string" && entry.created_at !== "" ? entry.created_at : null;
  return (
    <dl className="entry-dates" data-testid="entry-dates">
      {entry.updated_at ? (
        <div>
          <dt>
            <CalendarClock aria-hidden /> {t("workspace.lastModified")}
          </dt>
          <dd title={formatDate(entry.updated_at)}>{formatRelativeDay(entry.updated_at)}</dd>
        </div>
      ) : null}
      {created ? (
        <div>
          <dt>
            <CalendarPlus aria-hidden /> {t("workspace.created")}
          </dt>
          <dd>{formatDate(created)}</dd>
        </div>
      ) : null}
      <div>
        <dt>
          <Fingerprint aria-hidden /> {t("workspace.itemId")}
        </dt>
        <dd className="mono entry-dates__id">{entry.id}</dd>
      </div>
    </dl>
  );
}

function EntryDetails({ entry, props, onEntryAction }: { entry: VaultEntry; props: WorkspaceProps; onEntryAction: (id: string, action: EntryAction) => void }) {
  const { t } = useLanguage();
  const { actions } = props;
  const [tab, setTab] = useState<Tab>("details");
  const [attachmentsActive, setAttachmentsActive] = useState(false);
  const category = normalizeCategory(entry.category);

  useEffect(() => setTab("details"), [entry.id]);
  // Passing quickly over entries starts no attachment requests.
  useEffect(() => {
    setAttachmentsActive(false);
    const frame = requestAnimationFrame(() => setAttachmentsActive(true));
    return () => cancelAnimationFrame(frame);
  }, [entry.id]);

  const favoriteLabel = entry.favorite ? t("common.unfavorite") : t("common.favorite");
  return (
    <div className="entry-details" data-testid="entry-details">
      <div className="item-panel__bar">
        <Button variant="secondary" size="sm" onClick={() => onEntryAction(entry.id, "edit")} data-testid="entry-edit">
          <Pencil aria-hidden />
          {t("common.edit")}
        </Button>
        <EntryActionsMenu
          entry={entry}
          without={["move-environment"]}
          shareUnavailable={isLocalAccount(props.email)}
          onAction={(action) => onEntryAction(entry.id, action)}
        />
      </div>
      <header className="entry-header">
        <EntryAvatar entry={entry} size="lg" />
        <div className="entry-header__text">
          <h2 data-testid="entry-title" title={entry.name} tabIndex={-1} data-user-text>
            {entry.name}
          </h2>
          <div className="entry-header__tags">
            <span className="quarn-tag-pill">{categoryLabel(entry.category)}</span>
            {entry.favorite ? <span className="quarn-tag-pill quarn-tag-pill--favorite">{t("common.favoriteTag")}</span> : null}
          </div>
        </div>
        <button
          type="button"
          className={mergeClassNames("favorite-toggle", entry.favorite && "is-on")}
          title={favoriteLabel}
          aria-label={favoriteLabel}
          aria-pressed={Boolean(entry.favorite)}
          // The save path shows a failed save before it rejects.
          onClick={() => void actions.toggleFavorite(entry.id).catch(() => undefined)}
          data-testid="entry-favorite"
        >
          <Star aria-hidden />
        </button>
      </header>
      <div className="entry-tabs">
        <div className="entry-tabs__list" role="tablist">
        {(["details", "history"] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={mergeClassNames("entry-tabs__tab", tab === id && "is-current")}
            onClick={() => setTab(id)}
            data-testid={`entry-tab-${id}`}
          >
            {id === "details" ? t("common.details") : t("common.history")}
            {id === "history" && entry.history?.length ? <span className="entry-tabs__count">{entry.history.length}</span> : null}
          </button>
        ))}
        </div>
        <button
          type="button"
          className="entry-tabs__tab entry-tabs__share"
          disabled={isLocalAccount(props.email)}
          title={isLocalAccount(props.email) ? t("workspace.shareNeedsAccount") : undefined}
          onClick={() => onEntryAction(entry.id, "share-link")}
          data-testid="entry-tab-share"
        >
          <Share2 aria-hidden />
          {t("common.share")}
        </button>
      </div>
      {tab === "details" ? (
        <div className="entry-details__body" role="tabpanel">
          <EntryFields entry={entry} onRecordCopy={actions.recordCopy} />
          {category === "Login" && entry.password ? <SecurityCard password={entry.password} /> : null}
          <EntryDates entry={entry} />
          {attachmentsActive ? (
            <AttachmentsPanel entry={entry} vault={props.vault} local={isLocalAccount(props.email)} onAttachmentsChanged={actions.refreshVault} />
          ) : null}
        </div>
      ) : (
        <div className="entry-details__body" role="tabpanel">
          {/* A failed restore is a failed save, which the save path shows. */}
          <HistoryView entry={entry} onRestore={(snapshot) => void actions.restoreSnapshot(snapshot).catch(() => undefined)} />
        </div>
      )}
    </div>
  );
}

export function ItemPanel(props: WorkspaceProps & { onEntryAction: (id: string, action: EntryAction) => void }) {
  const { t } = useLanguage();
  const { actions, panelMode, selectedEntry } = props;
  const scroller = useRef<HTMLDivElement>(null);
  useEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
    // After a save or a cancel the editor's buttons are gone: the focus goes
    // to the entry's title instead of falling back to the page.
    if (panelMode === "view" && (!document.activeElement || document.activeElement === document.body)) {
      scroller.current?.querySelector<HTMLElement>('[data-testid="entry-title"]')?.focus({ preventScroll: true });
    }
  }, [selectedEntry?.id, panelMode]);

  let body;
  if (panelMode !== "view") {
    body = (
      <ItemEditor
        values={props.editorValues}
        setValues={actions.setEditorValues}
        mode={panelMode}
        onSave={actions.saveEditor}
        onCancel={actions.cancelEdit}
        onGenerate={actions.generatePassword}
      />
    );
  } else if (selectedEntry) {
    body = <EntryDetails key={selectedEntry.id} entry={selectedEntry} props={props} onEntryAction={props.onEntryAction} />;
  } else {
    body = (
      <div className="item-panel__empty" data-testid="entry-none">
        <span className="item-panel__empty-icon">
          <MousePointerClick aria-hidden />
        </span>
        <h2>{t("workspace.selectItem")}</h2>
        <p className="muted">{t("workspace.emptyBody")}</p>
      </div>
    );
  }
  return (
    <div ref={scroller} className="item-panel__scroll">
      {body}
    </div>
  );
}
