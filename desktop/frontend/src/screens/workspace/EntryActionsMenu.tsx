import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ComponentType, type RefObject } from "react";
import { createPortal } from "react-dom";
import { Archive, Link2, MoreVertical, Pencil, Send, Share2, Star, Trash2 } from "lucide-react";
import { mergeClassNames } from "../../shared/classNames";
import { useLanguage, type TextKey } from "../../shared/i18n";
import { menuPlacement } from "../../model/workspace";
import type { VaultEntry } from "../../shared/types";
import type { EntryAction } from "./types";

interface MenuRow {
  action: EntryAction;
  label: TextKey;
  icon: ComponentType<{ "aria-hidden"?: boolean }>;
  testId?: string;
}

// Every list row shows one: React skips an element it has already rendered.
const MENU_ICON = <MoreVertical aria-hidden />;

const SHARE_ACTIONS = new Set<EntryAction>(["share-user", "share-link", "quick-share"]);

const ROWS: MenuRow[] = [
  { action: "edit", label: "common.edit", icon: Pencil },
  { action: "share-user", label: "common.shareWithUser", icon: Send },
  { action: "share-link", label: "common.shareLink", icon: Link2, testId: "entry-share-link-button" },
  { action: "quick-share", label: "common.quickShare", icon: Share2, testId: "entry-share-quick-button" },
  { action: "move-environment", label: "common.moveToEnvironment", icon: Archive },
  { action: "favorite", label: "common.favorite", icon: Star },
  { action: "delete", label: "common.delete", icon: Trash2 },
];

interface MenuProps {
  entry: VaultEntry;
  onAction: (action: EntryAction) => void;
  without?: EntryAction[];
  small?: boolean;
  /** Sharing needs a cloud account: the rows say so instead of opening a dialog that cannot work. */
  shareUnavailable?: boolean;
}

/** The menu's button; the menu itself (and its listeners) exists only while it is open: every list row has one. */
export function EntryActionsMenu({ small = false, ...menu }: MenuProps) {
  const { t } = useLanguage();
  // Open for one entry: a list row whose elements pass to another entry shows it closed.
  const [openFor, setOpenFor] = useState<string | null>(null);
  if (openFor !== null && openFor !== menu.entry.id) setOpenFor(null);
  const open = openFor === menu.entry.id;
  const button = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button
        ref={button}
        type="button"
        className={mergeClassNames("entry-menu-button", small && "entry-menu-button--sm", open && "is-open")}
        title={t("common.moreOptions")}
        aria-label={t("common.moreOptions")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(event) => {
          event.stopPropagation();
          setOpenFor(open ? null : menu.entry.id);
        }}
        data-testid="entry-actions-menu"
      >
        {MENU_ICON}
      </button>
      {open ? <OpenMenu {...menu} button={button} onClose={() => setOpenFor(null)} /> : null}
    </>
  );
}

function OpenMenu({
  entry,
  onAction,
  without = [],
  shareUnavailable = false,
  button,
  onClose,
}: Omit<MenuProps, "small"> & { button: RefObject<HTMLButtonElement | null>; onClose: () => void }) {
  const { t } = useLanguage();
  const [place, setPlace] = useState({ top: 0, left: 0 });
  const menu = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  useLayoutEffect(() => {
    close.current = onClose;
  });

  const reposition = useCallback(() => {
    const box = button.current?.getBoundingClientRect();
    if (box) setPlace(menuPlacement(box, { width: window.innerWidth, height: window.innerHeight }));
  }, [button]);

  useLayoutEffect(() => {
    reposition();
  }, [reposition]);

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (button.current?.contains(target) || menu.current?.contains(target)) return;
      close.current();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        close.current();
        button.current?.focus();
      }
    };
    window.addEventListener("resize", reposition);
    window.addEventListener("scroll", reposition, true);
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("resize", reposition);
      window.removeEventListener("scroll", reposition, true);
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [button, reposition]);

  // Keyboard users land on the first entry.
  useEffect(() => {
    menu.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus({ preventScroll: true });
  }, []);

  const rows = ROWS.filter((row) => !without.includes(row.action));
  return createPortal(
    <div
      ref={menu}
      role="menu"
      className="entry-menu"
      style={{ top: place.top, left: place.left }}
      onClick={(event) => event.stopPropagation()}
      onMouseDown={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        // Tab leaves the menu the way Escape does: closed, the focus on its button.
        if (event.key === "Tab") {
          event.preventDefault();
          event.stopPropagation();
          close.current();
          button.current?.focus();
          return;
        }
        // Only the rows that can be chosen take the focus; a disabled one is passed over.
        const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])];
        if (!items.length) return;
        const at = items.indexOf(document.activeElement as HTMLButtonElement);
        const next =
          event.key === "ArrowDown" ? (at + 1) % items.length
          : event.key === "ArrowUp" ? (at - 1 + items.length) % items.length
          : event.key === "Home" ? 0
          : event.key === "End" ? items.length - 1
          : -1;
        if (next < 0) return;
        event.preventDefault();
        event.stopPropagation();
        items[next]?.focus();
      }}
      data-testid="entry-actions-popover"
    >
      {rows.map((row) => {
        const label = row.action === "favorite" && entry.favorite ? t("common.unfavorite") : t(row.label);
        const unavailable = shareUnavailable && SHARE_ACTIONS.has(row.action);
        return (
          <button
            key={row.action}
            type="button"
            role="menuitem"
            className={mergeClassNames("entry-menu__item", row.action === "delete" && "is-danger")}
            disabled={unavailable}
            title={unavailable ? t("workspace.shareNeedsAccount") : undefined}
            onClick={() => {
              // The menu's button opens what follows, so a dialog hands the focus back to it.
              button.current?.focus({ preventScroll: true });
              onClose();
              onAction(row.action);
            }}
            data-testid={row.testId ?? `entry-action-${row.action}`}
          >
            <row.icon aria-hidden />
            <span>{label}</span>
            {unavailable ? <span className="entry-menu__hint">{t("workspace.shareNeedsAccountShort")}</span> : null}
          </button>
        );
      })}
    </div>,
    // Inside the page's main landmark so assistive technology finds it
    // in the page structure; the fixed position still escapes clipping.
    button.current?.closest("main") ?? document.body,
  );
}
