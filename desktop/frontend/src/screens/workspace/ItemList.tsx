import { memo, useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore, type KeyboardEvent, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Copy, Plus, Star, Timer } from "lucide-react";
import { Button } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { formatRelativeDay, useLanguage } from "../../shared/i18n";
import { categoryLabel, entrySubtitle } from "../../model/items";
import { assignRowKeys, itemCountText, noRowKeys } from "../../model/workspace";
import type { VaultEntry } from "../../shared/types";
import { visibleEntries, type CategoryFilter, type ListTab } from "../root/derived";
import type { SearchStore } from "../root/searchStore";
import { EntryActionsMenu } from "./EntryActionsMenu";
import { EntryAvatar } from "./EntryAvatar";
import { SearchBox } from "./SearchBox";
import type { EntryAction } from "./types";
import "./workspace.css";

// One element for every row: React skips an element it has already rendered.
const STAR_ICON = <Star aria-hidden />;

export const ROW_HEIGHT_PX = 72;
export const ROW_OVERSCAN = 12;

export interface ItemListProps {
  /** What the filters and the search choose from; the list keeps its search to itself. */
  scope: VaultEntry[];
  /** A local vault: the row menus show sharing as unavailable. */
  shareUnavailable: boolean;
  /** Nowhere to move an entry to: the row menus leave the move out. */
  moveUnavailable: boolean;
  recentCopiedEntries: VaultEntry[];
  search: SearchStore;
  filter: CategoryFilter;
  listTab: ListTab;
  vaultName: string;
  selectedId: string | null;
  totalInVault: number;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onToggleFavorite: (id: string) => void;
  onEntryAction: (id: string, action: EntryAction) => void;
  /** The search or a filter now hides the selected entry. */
  onSelectionHidden?: () => void;
}

/** What a row calls back, kept in one ref per list so that a row re-renders only when its entry or selection changes. */
type RowHandlers = RefObject<Pick<ItemListProps, "onSelect" | "onToggleFavorite" | "onEntryAction">>;

interface EntryRowProps {
  entry: VaultEntry;
  selected: boolean;
  shareUnavailable: boolean;
  moveUnavailable: boolean;
  handlers: RowHandlers;
}

// One array for every row, so a memoised row sees the same value.
const WITHOUT_MOVE: EntryAction[] = ["move-environment"];

const EntryRow = memo(function EntryRow({ entry, selected, shareUnavailable, moveUnavailable, handlers }: EntryRowProps) {
  const { t } = useLanguage();
  const favoriteLabel = entry.favorite ? t("common.unfavorite") : t("common.favorite");
  const row = useRef<HTMLDivElement>(null);
  const shownId = useRef(entry.id);
  useLayoutEffect(() => {
    if (shownId.current === entry.id) return;
    shownId.current = entry.id;
    // Another entry took these elements over: the focus stays behind, as it
    // would when a row leaves and a new one is built.
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && row.current?.contains(focused)) focused.blur();
  }, [entry.id]);
  return (
    <div ref={row} className={mergeClassNames("quarn-entry-row", selected && "is-selected")} data-name={entry.name} data-testid="entry-row">
      <button type="button" className="entry-row__select" onClick={() => handlers.current.onSelect(entry.id)} aria-current={selected || undefined}>
        <EntryAvatar entry={entry} />
        <span className="entry-row__text" data-user-text>
          <span className="entry-row__name">{entry.name}</span>
          <span className="entry-row__sub">{entrySubtitle(entry)}</span>
        </span>
        {(entry.totp_secret ?? "").trim() ? (
          <span className="entry-row__totp" title={t("nav.authenticator")}>
            <Timer aria-label={t("nav.authenticator")} />
          </span>
        ) : null}
        <span className="entry-row__when">{formatRelativeDay(entry.updated_at)}</span>
      </button>
      <button
        type="button"
        className={mergeClassNames("entry-row__star", entry.favorite && "is-on")}
        title={favoriteLabel}
        aria-label={favoriteLabel}
        aria-pressed={Boolean(entry.favorite)}
        onClick={(event) => {
          event.stopPropagation();
          handlers.current.onToggleFavorite(entry.id);
        }}
        data-testid="entry-row-favorite"
      >
        {STAR_ICON}
      </button>
      <span className="entry-row__menu">
        <EntryActionsMenu
          entry={entry}
          small
          shareUnavailable={shareUnavailable}
          without={moveUnavailable ? WITHOUT_MOVE : undefined}
          onAction={(action) => handlers.current.onEntryAction(entry.id, action)}
        />
      </span>
    </div>
  );
});

export function ItemList(props: ItemListProps) {
  const { t } = useLanguage();
  const scroller = useRef<HTMLDivElement>(null);
  const search = useSyncExternalStore(props.search.subscribe, props.search.get);
  const entries = useMemo(
    () => visibleEntries(props.scope, { category: props.filter, listTab: props.listTab, search }),
    [props.scope, props.filter, props.listTab, search],
  );
  const handlers: RowHandlers = useRef(props);
  useLayoutEffect(() => {
    handlers.current = props;
  });
  const searchField = useRef<HTMLInputElement>(null);
  // A search or filter that hides the entry shown beside the list takes it
  // away there too; an entry that arrives hidden (one just saved) stays.
  const query = `${search}\u0000${props.filter}\u0000${props.listTab}`;
  const lastQuery = useRef(query);
  const hidden = props.selectedId !== null && !entries.some((entry) => entry.id === props.selectedId);
  const onSelectionHidden = props.onSelectionHidden;
  useEffect(() => {
    if (lastQuery.current === query) return;
    lastQuery.current = query;
    if (hidden) onSelectionHidden?.();
  }, [query, hidden, onSelectionHidden]);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT_PX,
    overscan: ROW_OVERSCAN,
    getItemKey: (index) => entries[index]?.id ?? index,
  });
  const title =
    props.listTab === "favorites"
      ? t("nav.favorites")
      : props.listTab === "recent"
        ? t("common.recentItems")
        : props.filter === "All"
          ? t("common.allItems")
          : categoryLabel(props.filter);
  const recent = props.recentCopiedEntries.slice(0, 3);
  const items = virtualizer.getVirtualItems();
  const rowKeys = useRef(noRowKeys());
  const assigned = assignRowKeys(
    rowKeys.current,
    items.map((item) => {
      const entry = entries[item.index];
      return { id: entry.id, look: `${entry.id === props.selectedId ? "selected" : ""} ${entry.favorite ? "favorite" : ""}` };
    }),
  );
  useLayoutEffect(() => {
    rowKeys.current = assigned.state;
  });

  /** Brings row `at` into view, focuses it once drawn and selects its entry; `from` is where the focus may be meanwhile. */
  const goToRow = (at: number, rows: VaultEntry[], from: () => HTMLElement | null) => {
    const entry = rows[at];
    if (!entry) return;
    virtualizer.scrollToIndex(at);
    requestAnimationFrame(() => {
      // A slow frame can come after the person has gone elsewhere (Ctrl+K and
      // typing): the focus moves only if it is still where it was.
      const active = document.activeElement;
      const origin = from();
      if (active && active !== document.body && !scroller.current?.contains(active) && active !== origin) return;
      scroller.current?.querySelector<HTMLElement>(`.item-list__slot[data-index="${at}"] .entry-row__select`)?.focus();
    });
    props.onSelect(entry.id);
  };

  // Up and Down move the focus (and the selection) through the rows; Up on
  // the first row goes back to the search field.
  const moveFocus = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    const slot = (event.target as HTMLElement).closest<HTMLElement>(".item-list__slot");
    if (!slot || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    const at = Number(slot.dataset.index);
    if (at === 0 && event.key === "ArrowUp") {
      searchField.current?.focus();
      return;
    }
    goToRow(Math.max(0, Math.min(entries.length - 1, at + (event.key === "ArrowDown" ? 1 : -1))), entries, () => null);
  };
  // Down or Enter in the search field: the first result, with the text just typed.
  const toResults = (text: string) => {
    goToRow(0, visibleEntries(props.scope, { category: props.filter, listTab: props.listTab, search: text }), () => searchField.current);
  };
  return (
    <section className="item-list" aria-label={title} data-testid="item-list">
      <div className="item-list__top">
        <SearchBox search={search} setSearch={props.search.set} onToResults={toResults} field={searchField} />
        <div className="item-list__heading">
          <div className="item-list__heading-text">
            <h1 className="item-list__title">{title}</h1>
            <span className="item-list__count" data-testid="entry-count">
              {itemCountText(entries.length, props.totalInVault)}
            </span>
          </div>
        </div>
      </div>
      <div ref={scroller} className="item-list__rows" onKeyDown={moveFocus} data-testid="entry-scroller">
        {entries.length === 0 ? (
          <div className="entry-empty" data-testid="entry-empty-state">
            <span className="entry-empty__icon">
              <Plus aria-hidden />
            </span>
            {props.totalInVault === 0 && !search.trim() ? (
              <>
                <strong data-testid="entry-welcome">{t("workspace.welcomeTitle")}</strong>
                <p>{t("workspace.welcomeBody")}</p>
              </>
            ) : (
              <p>{t("common.noItemsFound")}</p>
            )}
            <Button variant="outline" onClick={props.onAdd}>
              <Plus aria-hidden /> {t("workspace.newItem")}
            </Button>
          </div>
        ) : (
          <div className="item-list__inner" style={{ height: virtualizer.getTotalSize() }}>
            {items.map((item, at) => {
              const entry = entries[item.index];
              return (
                <div
                  key={assigned.keys[at]}
                  className="item-list__slot"
                  data-index={item.index}
                  style={{ height: item.size, transform: `translateY(${item.start}px)` }}
                >
                  <EntryRow
                    entry={entry}
                    selected={entry.id === props.selectedId}
                    shareUnavailable={props.shareUnavailable}
                    moveUnavailable={props.moveUnavailable}
                    handlers={handlers}
                  />
                </div>
              );
            })}
          </div>
        )}
      </div>
      {recent.length ? (
        <div className="recent-copied" data-testid="recent-copied">
          <span className="quarn-sidebar-section-label">{t("common.recentItems")}</span>
          {recent.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={mergeClassNames("recent-copied__row", entry.id === props.selectedId && "is-selected")}
              onClick={() => props.onSelect(entry.id)}
              data-name={entry.name}
              data-testid="recent-copied-row"
            >
              <EntryAvatar entry={entry} size="sm" />
              <span className="recent-copied__name" data-user-text>
                {entry.name}
              </span>
              <Copy aria-hidden />
            </button>
          ))}
        </div>
      ) : null}
    </section>
  );
}
