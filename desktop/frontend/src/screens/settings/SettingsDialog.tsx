import { useEffect, useState, type KeyboardEvent } from "react";
import { AlertTriangle, Check, HardDriveDownload } from "lucide-react";
import { Dialog } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { mergeClassNames } from "../../shared/classNames";
import { isLocalAccount } from "../auth/localVault";
import { AgentsPanel } from "./AgentsPanel";
import { DevicesTab } from "./DevicesTab";
import { ExtensionTab } from "./ExtensionTab";
import { GeneralTab } from "./GeneralTab";
import { SecurityTab } from "./SecurityTab";
import { SyncTab } from "./SyncTab";
import { tabsFor, type SettingsDialogProps, type SettingsTab } from "./tabs";
import { UpdatesTab } from "./UpdatesTab";
import { useSettingsMessage } from "./useSettingsMessage";
import { useTabData } from "./useTabData";
import "./settings.css";

export type { SettingsDialogProps, SettingsTab } from "./tabs";

/** The settings dialog and its tabs. */
export function SettingsDialog(props: SettingsDialogProps) {
  const { open, onClose, email, initialTab = "sync" } = props;
  const { t } = useLanguage();
  const local = isLocalAccount(email);
  const tabs = tabsFor(local);
  const [chosen, setTab] = useState<SettingsTab>(initialTab);
  const tab = tabs.some((item) => item.id === chosen) ? chosen : "sync";
  const { message, showError, showInfo, clearMessage, openRef } = useSettingsMessage(open);
  const data = useTabData({ open, tab, email, openRef, showError });

  useEffect(() => {
    if (!open) return;
    setTab(initialTab);
    clearMessage();
  }, [open, initialTab, clearMessage]);

  const choose = (next: SettingsTab) => {
    setTab(next);
    clearMessage();
  };
  // Arrow keys, Home and End move between the tabs.
  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const at = tabs.findIndex((item) => item.id === tab);
    const step = { ArrowRight: 1, ArrowLeft: -1, Home: -at, End: tabs.length - 1 - at }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const next = tabs[(at + step + tabs.length) % tabs.length].id;
    choose(next);
    event.currentTarget.querySelector<HTMLButtonElement>(`[data-testid="settings-tab-${next}"]`)?.focus();
  };

  const common = { ...props, showError, showInfo, clearMessage };
  let content;
  switch (tab) {
    case "sync":
      content = <SyncTab {...common} />;
      break;
    case "devices":
      content = <DevicesTab {...common} devices={data.devices} reloadDevices={data.reloadDevices} pairing={data.pairing} setPairing={data.setPairing} />;
      break;
    case "security":
      content = <SecurityTab {...common} />;
      break;
    case "extension":
      content = <ExtensionTab {...common} token={data.token} />;
      break;
    case "agents":
      content = <AgentsPanel active={open && tab === "agents"} onError={(text) => (text ? showError(text) : clearMessage())} />;
      break;
    case "updates":
      content = <UpdatesTab {...common} />;
      break;
    default:
      content = <GeneralTab {...common} autostart={data.autostart} setAutostart={data.setAutostart} />;
  }

  return (
    <Dialog open={open} title={t("settings.title")} onClose={onClose} closeTestId="settings-close" size="lg">
      <div className="settings-dialog" data-testid="settings-dialog">
        <div className="settings-tabs" role="tablist" aria-label={t("settings.title")} onKeyDown={onTabKey}>
          {tabs.map((item) => (
            <button
              key={item.id}
              type="button"
              role="tab"
              aria-selected={tab === item.id}
              className={mergeClassNames("settings-tab", tab === item.id && "is-current")}
              tabIndex={tab === item.id ? 0 : -1}
              onClick={() => choose(item.id)}
              data-testid={`settings-tab-${item.id}`}
            >
              {/* A local vault has nothing to sync: the same tab is its backup. */}
              {item.id === "sync" && local ? (
                <>
                  <HardDriveDownload aria-hidden />
                  {t("settings.tab.backup")}
                </>
              ) : (
                <>
                  <item.icon aria-hidden />
                  {t(item.label)}
                </>
              )}
            </button>
          ))}
        </div>
        <div className="settings-content" data-testid={`settings-panel-${tab}`}>
          {content}
        </div>
        {message ? (
          <p
            className={mergeClassNames("ui-alert", "settings-message", message.tone === "info" && "ui-alert--info settings-message--info")}
            role={message.tone === "error" ? "alert" : "status"}
            data-testid="settings-message"
          >
            {message.tone === "info" ? <Check aria-hidden /> : <AlertTriangle aria-hidden />}
            <span>{message.text}</span>
          </p>
        ) : null}
      </div>
    </Dialog>
  );
}
