import { Bot, Download, Plug, RefreshCw, Settings2, ShieldCheck, Smartphone } from "lucide-react";
import type { TextKey } from "../../shared/i18n";
import type { WorkspaceProps } from "../workspace/types";

export type SettingsTab = "sync" | "devices" | "security" | "extension" | "agents" | "updates" | "geral";

export const TABS: ReadonlyArray<{ id: SettingsTab; label: TextKey; icon: typeof RefreshCw }> = [
  { id: "sync", label: "settings.tab.sync", icon: RefreshCw },
  { id: "devices", label: "settings.tab.devices", icon: Smartphone },
  { id: "security", label: "settings.tab.security", icon: ShieldCheck },
  { id: "extension", label: "settings.tab.extension", icon: Plug },
  { id: "agents", label: "settings.tab.agents", icon: Bot },
  { id: "updates", label: "settings.tab.updates", icon: Download },
  { id: "geral", label: "settings.tab.general", icon: Settings2 },
];

/** The tabs a vault has: a local vault has no devices, which belong to a cloud account. */
export function tabsFor(local: boolean): ReadonlyArray<(typeof TABS)[number]> {
  return local ? TABS.filter((tab) => tab.id !== "devices") : TABS;
}

export interface SettingsDialogProps extends WorkspaceProps {
  open: boolean;
  onClose: () => void;
  onImportCsv: () => void;
  initialTab?: SettingsTab;
}

/** What every tab gets: the dialog's props and its one message line. */
export interface TabProps extends SettingsDialogProps {
  showError: (reason: unknown, describe?: (reason: unknown) => string) => void;
  showInfo: (text: string) => void;
  clearMessage: () => void;
}
