import { useEffect, useState } from "react";
import {
  Check,
  ChevronDown,
  CloudOff,
  HardDrive,
  ChevronRight,
  Clock,
  Code2,
  CreditCard,
  Download,
  FileText,
  FolderLock,
  KeyRound,
  Layers,
  Lock,
  Moon,
  Plus,
  Settings,
  ShieldCheck,
  SquareTerminal,
  Star,
  Sun,
  Timer,
  Upload,
  User,
} from "lucide-react";
import { Button, Logo } from "../../shared/controls";
import { syncProblemTexts } from "../../shared/errors";
import { mergeClassNames } from "../../shared/classNames";
import { useLanguage } from "../../shared/i18n";
import { displayVaultName } from "../../model/items";
import { isLocalAccount } from "../auth/localVault";
import { SHARE_INBOX_SLOT } from "../sharing/ShareInbox";
import type { WorkspaceProps } from "./types";
import { useTheme } from "./theme";
import "./workspace.css";

/** Ctrl+L (Cmd+L on a Mac keyboard) locks the vault from anywhere in the main window. */
function useLockShortcut(lock: () => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "l") {
        event.preventDefault();
        lock();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [lock]);
}

const CATEGORY_ROWS = [
  { id: "Login", label: "common.logins", icon: KeyRound },
  { id: "Note", label: "common.secureNotes", icon: FileText },
  { id: "Card", label: "common.cards", icon: CreditCard },
  { id: "Identity", label: "common.identities", icon: User },
] as const;

export function Sidebar(props: WorkspaceProps) {
  const { t } = useLanguage();
  const { isDark, toggleTheme } = useTheme();
  const { section, listTab, categoryFilter, actions } = props;
  useLockShortcut(actions.lock);
  const inList = section === "home" || section === "vault";
  const counts = props.index.categoryCounts.get(props.activeVaultId);
  const inDeveloper = section === "developer" || section === "environments";
  const [developerOpen, setDeveloperOpen] = useState(inDeveloper);
  // Arriving in the developer screens opens the group again.
  useEffect(() => {
    if (inDeveloper) setDeveloperOpen(true);
  }, [inDeveloper]);
  const navRows = [
    {
      id: "nav-home",
      label: t("common.allItems"),
      icon: Layers,
      active: inList && listTab === "all" && categoryFilter === "All",
      click: () => {
        actions.setSection("home");
        actions.setListTab("all");
        actions.setCategoryFilter("All");
      },
    },
    {
      id: "list-tab-favorites",
      label: t("nav.favorites"),
      icon: Star,
      active: section === "favorites" || listTab === "favorites",
      click: () => {
        actions.setSection("favorites");
        actions.setListTab("favorites");
      },
    },
    {
      id: "list-tab-recent",
      label: t("common.recentItems"),
      icon: Clock,
      active: listTab === "recent" && section !== "favorites",
      click: () => {
        actions.setSection("home");
        actions.setListTab("recent");
      },
    },
    {
      id: "nav-authenticator",
      label: t("nav.authenticator"),
      icon: Timer,
      active: section === "authenticator",
      click: () => actions.setSection("authenticator"),
    },
    { id: "nav-security", label: t("nav.security"), icon: ShieldCheck, active: section === "security", click: () => actions.setSection("security") },
  ];
  const local = isLocalAccount(props.email);
  // A failed sync says what stopped it until a sync succeeds.
  const problem = !local && props.syncProblem ? syncProblemTexts(props.syncProblem) : null;
  const syncWord = local
    ? t("workspace.localVault")
    : problem
      ? problem.state
      : props.syncStatus === "syncing"
        ? t("common.syncing")
        : props.syncStatus === "offline"
          ? t("common.offline")
          : t("common.synced");
  const quietLine = props.syncStatus === "syncing" ? "…" : props.syncStatus === "offline" ? t("common.offline") : t("workspace.justNow");
  const syncLine = local ? t("workspace.localVaultLine") : problem ? t("workspace.syncKeptHere") : props.email || quietLine;
  return (
    <aside className="quarn-sidebar" data-testid="sidebar">
      <div className="sidebar-top">
        <Logo className="sidebar-logo" />
        <Button className="ui-button--block sidebar-add" onClick={() => actions.newItem()} data-testid="entry-add">
          <Plus aria-hidden /> {t("workspace.newItem")}
        </Button>
      </div>
      <nav className="sidebar-scroll">
        <div className="sidebar-group">
          {navRows.map((row) => (
            <button
              key={row.id}
              type="button"
              className={mergeClassNames("quarn-sidebar-nav-item", row.active && "is-active")}
              onClick={row.click}
              data-testid={row.id}
            >
              <row.icon aria-hidden />
              <span>{row.label}</span>
            </button>
          ))}
        </div>
        <div className="sidebar-group sidebar-developer" data-testid="developer-menu">
          <div className="sidebar-developer__row">
            <button
              type="button"
              className={mergeClassNames("quarn-sidebar-nav-item", inDeveloper && "is-active")}
              onClick={() => {
                setDeveloperOpen(true);
                actions.setSection("developer");
              }}
              data-testid="nav-developer"
            >
              <Code2 aria-hidden />
              <span className="sidebar-row-name">{t("nav.developer")}</span>
            </button>
            <button
              type="button"
              className="sidebar-mini sidebar-developer__toggle"
              aria-label={t("nav.developer")}
              aria-expanded={developerOpen}
              aria-controls="developer-submenu"
              onClick={() => setDeveloperOpen((open) => !open)}
              data-testid="developer-menu-toggle"
            >
              {developerOpen ? <ChevronDown aria-hidden /> : <ChevronRight aria-hidden />}
            </button>
          </div>
          <div id="developer-submenu" className="sidebar-submenu" hidden={!developerOpen}>
            <button
              type="button"
              className={mergeClassNames("quarn-sidebar-nav-item", section === "environments" && "is-active")}
              onClick={() => actions.setSection("environments")}
              data-testid="nav-environments"
            >
              <SquareTerminal aria-hidden />
              <span className="sidebar-row-name">{t("environments.nav")}</span>
            </button>
          </div>
        </div>
        <div className="sidebar-group" data-testid="sidebar-vaults">
          <div className="sidebar-caption">
            <span className="quarn-sidebar-section-label">{t("nav.vaults")}</span>
            <button
              type="button"
              className="sidebar-mini"
              title={t("common.createPersonalEnvironment")}
              onClick={actions.createVault}
              data-testid="vault-create"
            >
              <Plus aria-hidden />
            </button>
          </div>
          {props.vaults.map((record) => {
            const shown = displayVaultName(record.name);
            return (
              <button
                key={record.id}
                type="button"
                title={shown}
                data-name={shown}
                className={mergeClassNames("quarn-sidebar-nav-item", section === "vault" && record.id === props.activeVaultId && "is-active")}
                onClick={() => actions.selectVault(record.id)}
                data-testid="vault-row"
                data-user-text
              >
                <FolderLock aria-hidden />
                <span className="sidebar-row-name">{shown}</span>
                <span className="sidebar-count">{props.index.countPerVault[record.id] ?? 0}</span>
              </button>
            );
          })}
        </div>
        <div className="sidebar-group">
          <div className="sidebar-caption">
            <span className="quarn-sidebar-section-label">{t("nav.itemTypes")}</span>
            <button type="button" className="sidebar-mini" title={t("common.add")} onClick={() => actions.newItem()}>
              <Plus aria-hidden />
            </button>
          </div>
          {CATEGORY_ROWS.map((row) => (
            <button
              key={row.id}
              type="button"
              className={mergeClassNames("quarn-sidebar-nav-item", inList && listTab === "all" && categoryFilter === row.id && "is-active")}
              onClick={() => {
                actions.setSection("home");
                actions.setListTab("all");
                actions.setCategoryFilter(row.id);
              }}
              data-testid={`category-filter-${row.id}`}
            >
              <row.icon aria-hidden />
              <span className="sidebar-row-name">{t(row.label)}</span>
              <span className="sidebar-count">{counts?.[row.id] ?? 0}</span>
            </button>
          ))}
        </div>
      </nav>
      <div className="sidebar-footer">
        <div id={SHARE_INBOX_SLOT} className="sidebar-inbox" />
        {props.statusMessage ? (
          <p className="sidebar-status" role="status" data-testid="app-status">
            {props.statusMessage}
          </p>
        ) : null}
        <div className="sidebar-sync">
          <span className={mergeClassNames("sidebar-sync__badge", (props.syncStatus === "offline" || problem) && "is-offline")}>
            {local ? <HardDrive aria-hidden /> : props.syncStatus === "offline" || problem ? <CloudOff aria-hidden /> : <Check aria-hidden />}
          </span>
          <div className="sidebar-sync__text" title={problem?.detail} data-testid="sidebar-sync">
            <strong data-testid="sidebar-sync-state">{syncWord}</strong>
            <span data-user-text={!local && !problem && props.email ? "" : undefined}>{syncLine}</span>
          </div>
          <Button
            variant="ghost"
            size="icon"
            className="sidebar-icon"
            title={isDark ? t("workspace.lightMode") : t("workspace.darkMode")}
            aria-label={isDark ? t("workspace.lightMode") : t("workspace.darkMode")}
            onClick={toggleTheme}
            data-testid="theme-toggle"
          >
            {isDark ? <Sun aria-hidden /> : <Moon aria-hidden />}
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="sidebar-icon"
            title={t("common.settings")}
            data-testid="sidebar-settings"
            onClick={() => props.dialogs?.openSettings()}
          >
            <Settings aria-hidden />
          </Button>
        </div>
        <div className="sidebar-tools">
          <Button variant="ghost" size="sm" title={t("common.import")} onClick={() => props.dialogs?.openCsvImport()} data-testid="sidebar-import">
            <Upload aria-hidden />
            {t("common.import")}
          </Button>
          <Button variant="ghost" size="sm" title={t("common.export")} onClick={actions.exportBackup} data-testid="sidebar-export">
            <Download aria-hidden />
            {t("common.export")}
          </Button>
          <Button
            variant="ghost"
            size="sm"
            className="sidebar-lock"
            title={t("workspace.lockShortcut")}
            aria-keyshortcuts="Control+L"
            onClick={actions.lock}
            data-testid="sidebar-lock"
          >
            <Lock aria-hidden />
            {t("common.lock")}
          </Button>
        </div>
      </div>
    </aside>
  );
}
