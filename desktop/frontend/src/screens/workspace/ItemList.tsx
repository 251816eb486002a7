import { Plus, Search, Star } from "lucide-react";
import { Button } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { formatRelativeDay, useLanguage } from "../../shared/i18n";
import { categoryLabel, displayVaultName, entrySubtitle } from "../../model/items";
import { EntryAvatar } from "./EntryAvatar";
import type { WorkspaceProps } from "./types";

export function ItemList(props: WorkspaceProps) {
  const { t } = useLanguage();
  const { actions } = props;
  const activeVault = props.vaults.find((record) => record.id === props.activeVaultId);
  const heading =
    props.section === "favorites"
      ? t("nav.favorites")
      : props.listTab === "recent"
        ? t("common.recentItems")
        : props.categoryFilter !== "All"
          ? t(({ Login: "common.logins", Card: "common.cards", Note: "common.secureNotes", Identity: "common.identities" } as const)[props.categoryFilter])
          : activeVault
            ? displayVaultName(activeVault.name)
            : t("common.allItems");
  return (
    <section className="item-list" aria-label={heading}>
      <header className="item-list__header">
        <div>
          <h1 className="item-list__title">{heading}</h1>
          <p className="muted item-list__count">{props.visible.length === 1 ? t("workspace.itemCountOne") : t("workspace.itemCount", { count: props.visible.length })}</p>
        </div>
        <label className="quarn-search-shell">
          <Search aria-hidden />
          <input
            type="search"
            placeholder="Search items..."
            value={props.search}
            onChange={(event) => actions.setSearch(event.target.value)}
            data-testid="search-input"
          />
        </label>
      </header>
      <div className="item-list__rows">
        {props.visible.length === 0 ? (
          <div className="entry-empty" data-testid="entry-empty-state">
            <p>{t("common.noItemsFound")}</p>
            <Button variant="outline" onClick={() => actions.newItem()}>
              <Plus aria-hidden /> New Item
            </Button>
          </div>
        ) : (
          props.visible.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={mergeClassNames("quarn-entry-row", props.selectedEntry?.id === entry.id && "is-selected")}
              onClick={() => actions.select(entry.id)}
              data-name={entry.name}
              data-testid="entry-row"
            >
              <EntryAvatar entry={entry} />
              <span className="entry-row__text">
                <span className="entry-row__name">
                  {entry.name}
                  {entry.favorite ? <Star className="entry-row__star" aria-label={t("common.favorite")} /> : null}
                </span>
                <span className="entry-row__sub">{entrySubtitle(entry)}</span>
              </span>
              <span className="entry-row__meta">
                <span className="quarn-tag-pill">{categoryLabel(entry.category)}</span>
                <span className="entry-row__when">{formatRelativeDay(entry.updated_at)}</span>
              </span>
            </button>
          ))
        )}
      </div>
    </section>
  );
}
