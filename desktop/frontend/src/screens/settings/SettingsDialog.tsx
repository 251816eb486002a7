import { copyToClipboard } from "../../model/items";
import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import {
  AlertTriangle,
  Bot,
  Check,
  Copy,
  Download,
  FileUp,
  HardDriveDownload,
  KeyRound,
  Laptop,
  Plug,
  QrCode,
  RefreshCw,
  Settings2,
  ShieldCheck,
  Smartphone,
  Trash2,
  UserRound,
} from "lucide-react";
import {
  approvePairing,
  checkForUpdate,
  chooseBackupPath,
  changeMasterPassword,
  createPairing,
  exportBackup,
  getAppVersion,
  getBridgeToken,
  installUpdateAndRestart,
  isAutostartEnabled,
  listDevices,
  revokeDevice,
  syncVault,
  toggleAutostart,
  type DeviceInfo,
} from "../../shared/bindings";
import { Badge, Button, Dialog, Field, Input, Label, PasswordInput, Select, Spinner } from "../../shared/controls";
import { friendlyErrorMessage } from "../../shared/errors";
import { formatDate, LANGUAGES, useLanguage, type Locale, type TextKey } from "../../shared/i18n";
import { mergeClassNames } from "../../shared/classNames";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import type { AvailableUpdate } from "../../shared/types";
import { useTheme, type Theme } from "../workspace/theme";
import type { WorkspaceProps } from "../workspace/types";
import { readBreachConsent, storeBreachConsent } from "../../model/breachConsent";
import { isLocalAccount } from "../auth/localVault";
import { AgentsPanel } from "./AgentsPanel";
import { SectionHead } from "./SectionHead";
import { activeDevices, shortId, splitAround } from "./agentsModel";
import "./settings.css";

export type SettingsTab = "sync" | "devices" | "security" | "extension" | "agents" | "updates" | "geral";

const TABS: ReadonlyArray<{ id: SettingsTab; label: TextKey; icon: typeof RefreshCw }> = [
  { id: "sync", label: "settings.tab.sync", icon: RefreshCw },
  { id: "devices", label: "settings.tab.devices", icon: Smartphone },
  { id: "security", label: "settings.tab.security", icon: ShieldCheck },
  { id: "extension", label: "settings.tab.extension", icon: Plug },
  { id: "agents", label: "settings.tab.agents", icon: Bot },
  { id: "updates", label: "settings.tab.updates", icon: Download },
  { id: "geral", label: "settings.tab.general", icon: Settings2 },
];

// The address the extension reaches the bridge on.
const BRIDGE_HOST = "127.0.0.1:37421";
const COPY_FLASH_MS = 2000;

type Message = { text: string; tone: "error" | "info" } | null;
type Pairing = { pairing_id: string; qr_payload: string };

export interface SettingsDialogProps extends WorkspaceProps {
  open: boolean;
  onClose: () => void;
  onImportCsv: () => void;
  initialTab?: SettingsTab;
}

/** The settings dialog and its tabs. */
export function SettingsDialog(props: SettingsDialogProps) {
  const { open, onClose, email, initialTab = "sync" } = props;
  const { t } = useLanguage();
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const [message, setMessageState] = useState<Message>(null);
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [token, setToken] = useState("");
  const [autostart, setAutostart] = useState(false);
  const [pairing, setPairing] = useState<Pairing | null>(null);

  const openRef = useRef(open);
  openRef.current = open;
  const showError = useCallback((reason: unknown) => {
    if (openRef.current) setMessageState({ text: friendlyErrorMessage(reason), tone: "error" });
  }, []);
  const showInfo = useCallback((text: string) => setMessageState(text ? { text, tone: "info" } : null), []);
  const clearMessage = useCallback(() => setMessageState(null), []);

  useEffect(() => {
    if (!open) return;
    setTab(initialTab);
    setMessageState(null);
    setPairing(null);
  }, [open, initialTab]);

  const reloadDevices = useCallback(async () => {
    const list = await listDevices();
    if (openRef.current) setDevices(activeDevices(list));
  }, []);

  // Each tab reads what it shows every time it is chosen.
  useEffect(() => {
    if (!open || !email) return;
    if (tab === "devices" && !isLocalAccount(email)) reloadDevices().catch(showError);
    if (tab === "extension")
      getBridgeToken()
        .then((value) => openRef.current && setToken(value))
        .catch(showError);
    if (tab === "geral")
      isAutostartEnabled()
        .then((value) => openRef.current && setAutostart(value === true))
        // Unknown reads as off; turning it on then says what failed, if it does.
        .catch(() => setAutostart(false));
  }, [open, tab, email, reloadDevices, showError]);

  const choose = (next: SettingsTab) => {
    setTab(next);
    clearMessage();
  };
  // Arrow keys, Home and End move between the tabs.
  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const at = TABS.findIndex((item) => item.id === tab);
    const step = { ArrowRight: 1, ArrowLeft: -1, Home: -at, End: TABS.length - 1 - at }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const next = TABS[(at + step + TABS.length) % TABS.length].id;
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
      content = isLocalAccount(email) ? (
        <p className="settings-empty" data-testid="settings-devices-local">
          {t("settings.devicesNeedAccount")}
        </p>
      ) : (
        <DevicesTab {...common} devices={devices} reloadDevices={reloadDevices} pairing={pairing} setPairing={setPairing} />
      );
      break;
    case "security":
      content = <SecurityTab {...common} />;
      break;
    case "extension":
      content = <ExtensionTab {...common} token={token} />;
      break;
    case "agents":
      content = <AgentsPanel active={open && tab === "agents"} onError={(text) => (text ? showError(text) : clearMessage())} />;
      break;
    case "updates":
      content = <UpdatesTab {...common} />;
      break;
    default:
      content = <GeneralTab {...common} autostart={autostart} setAutostart={setAutostart} />;
  }

  return (
    <Dialog open={open} title={t("settings.title")} onClose={onClose} closeTestId="settings-close" size="lg">
      <div className="settings-dialog" data-testid="settings-dialog">
        <div className="settings-tabs" role="tablist" aria-label={t("settings.title")} onKeyDown={onTabKey}>
          {TABS.map((item) => (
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
              <item.icon aria-hidden />
              {t(item.label)}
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

interface TabProps extends SettingsDialogProps {
  showError: (reason: unknown) => void;
  showInfo: (text: string) => void;
  clearMessage: () => void;
}

function SyncTab(props: TabProps) {
  const { t } = useLanguage();
  const [syncing, setSyncing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [asking, setAsking] = useState(false);
  const [password, setPassword] = useState("");
  const status = props.syncStatus === "syncing" ? t("common.syncing") : props.syncStatus === "offline" ? t("common.offline") : t("common.synced");

  // The back end derives the key again for a forced sync, so it needs the
  // master password; the working copy is then reloaded from what it holds.
  const sync = async (event: FormEvent) => {
    event.preventDefault();
    props.clearMessage();
    setSyncing(true);
    try {
      await syncVault({ email: props.email, password, path: props.vaultPath || null, force: true });
      setPassword("");
      setAsking(false);
      await props.actions.refreshVault();
      props.showInfo(t("settings.syncDone"));
    } catch (reason) {
      props.showError(reason);
    } finally {
      setSyncing(false);
    }
  };

  const exportEncryptedBackup = async () => {
    props.clearMessage();
    setExporting(true);
    try {
      const path = await chooseBackupPath(`${props.vaultPath || "vault.db"}.backup.json`);
      if (!path) return;
      await exportBackup(path);
      props.showInfo(t("settings.backupExported", { path }));
    } catch (reason) {
      props.showError(reason);
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="settings-stack">
      {isLocalAccount(props.email) ? (
        <section className="settings-section" data-testid="settings-local-vault">
          <SectionHead icon={UserRound} title={t("workspace.localVault")} />
          <p className="muted settings-hint">{t("settings.localVaultHint")}</p>
        </section>
      ) : (
        <section className="settings-section">
          <SectionHead icon={UserRound} title={t("settings.accountTitle")} />
          <dl className="settings-facts">
            <dt>{t("common.email")}</dt>
            <dd data-testid="settings-account-email" data-user-text={props.email ? "" : undefined}>
              {props.email || t("settings.noAccount")}
            </dd>
            <dt>{t("settings.syncState")}</dt>
            <dd>
              <Badge className={mergeClassNames("settings-sync-badge", props.syncStatus === "offline" && "is-offline")} data-testid="settings-sync-status">
                {status}
              </Badge>
            </dd>
          </dl>
          <p className="muted settings-hint">{t("settings.syncHint")}</p>
          {asking ? (
            <form className="settings-sync-form" onSubmit={(event) => void sync(event)}>
              <Field label={t("auth.masterPassword")} htmlFor="settings-sync-password" hint={t("settings.syncPasswordHint")}>
                <PasswordInput
                  id="settings-sync-password"
                  data-testid="settings-sync-password"
                  autoComplete="current-password"
                  required
                  autoFocus
                  value={password}
                  onChange={(event) => setPassword(event.target.value)}
                />
              </Field>
              <div className="settings-actions settings-actions--end">
                <Button variant="secondary" onClick={() => { setAsking(false); setPassword(""); }} disabled={syncing} data-testid="settings-sync-cancel">
                  {t("common.cancel")}
                </Button>
                <Button type="submit" disabled={syncing} data-testid="settings-sync-confirm">
                  {syncing ? <Spinner /> : <RefreshCw aria-hidden />}
                  {syncing ? t("common.syncingVault") : t("settings.syncNow")}
                </Button>
              </div>
            </form>
          ) : (
            <Button className="ui-button--block" onClick={() => { props.clearMessage(); setAsking(true); }} disabled={!props.email} data-testid="settings-sync-now">
              <RefreshCw aria-hidden />
              {t("settings.syncNow")}
            </Button>
          )}
        </section>
      )}
      <section className="settings-section">
        <SectionHead icon={HardDriveDownload} title={t("settings.backupTitle")} hint={t("settings.backupHint")} />
        <div className="settings-actions">
          <Button variant="secondary" onClick={() => void exportEncryptedBackup()} disabled={exporting} data-testid="settings-export-backup">
            {exporting ? <Spinner /> : <HardDriveDownload aria-hidden />}
            {t("settings.exportBackup")}
          </Button>
          <Button variant="secondary" onClick={props.onImportCsv} data-testid="settings-import-csv">
            <FileUp aria-hidden />
            {t("settings.importCsv")}
          </Button>
        </div>
      </section>
    </div>
  );
}

function DevicesTab(
  props: TabProps & { devices: DeviceInfo[]; reloadDevices: () => Promise<void>; pairing: Pairing | null; setPairing: (pairing: Pairing) => void },
) {
  const { t } = useLanguage();
  const { pairing, setPairing } = props;
  const [busy, setBusy] = useState(false);

  const revoke = async (id: string) => {
    props.clearMessage();
    try {
      await revokeDevice(id);
      await props.reloadDevices();
    } catch (reason) {
      props.showError(reason);
    }
  };

  const generate = async () => {
    props.clearMessage();
    setBusy(true);
    try {
      const created = await createPairing(t("settings.newDeviceName"));
      setPairing({ pairing_id: created.pairing_id, qr_payload: created.qr_payload });
    } catch (reason) {
      props.showError(reason);
    } finally {
      setBusy(false);
    }
  };

  const approve = async () => {
    if (!pairing) return;
    props.clearMessage();
    try {
      await approvePairing(pairing.pairing_id);
      props.showInfo(t("settings.deviceApproved"));
    } catch (reason) {
      props.showError(reason);
    }
  };

  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Laptop} title={t("settings.devicesTitle")} hint={t("settings.devicesHint")} />
        {props.devices.length === 0 ? (
          <p className="settings-empty">{t("settings.noDevices")}</p>
        ) : (
          <ul className="settings-rows" data-testid="settings-devices">
            {props.devices.map((device) => (
              <li key={device.id} className="settings-row" data-testid="settings-device-row">
                <span className="settings-row__icon">
                  <Laptop aria-hidden />
                </span>
                <div className="settings-row__main">
                  <strong data-user-text>{device.name}</strong>
                  <span className="mono muted">{shortId(device.id, 8, "...")}</span>
                  {device.trusted_at ? <span className="muted settings-row__meta">{t("settings.trustedSince", { date: formatDate(device.trusted_at) })}</span> : null}
                </div>
                <div className="settings-row__actions">
                  <Button variant="destructive" size="sm" onClick={() => void revoke(device.id)} data-testid={`settings-revoke-device-${shortId(device.id, 8, "")}`}>
                    <Trash2 aria-hidden />
                    {t("common.revoke")}
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="settings-section">
        <SectionHead icon={QrCode} title={t("settings.pairTitle")} hint={t("settings.pairHint")} />
        <Button variant="secondary" className="ui-button--block" onClick={() => void generate()} disabled={busy} data-testid="settings-generate-pairing">
          {busy ? <Spinner /> : <QrCode aria-hidden />}
          {t("settings.generateQr")}
        </Button>
        {pairing ? (
          <div className="pairing-box" data-testid="settings-pairing">
            <Label>{t("settings.pairingCode")}</Label>
            <code className="pairing-box__code" data-testid="settings-pairing-code">
              {pairing.qr_payload}
            </code>
            <Button onClick={() => void approve()} data-testid="settings-approve-device">
              <Check aria-hidden />
              {t("settings.approveDevice")}
            </Button>
          </div>
        ) : null}
      </section>
    </div>
  );
}

function SecurityTab(props: TabProps) {
  const { t } = useLanguage();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [changing, setChanging] = useState(false);
  const [confirmRemoval, setConfirmRemoval] = useState(false);
  const [removing, setRemoving] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    props.clearMessage();
    if (next !== confirm) {
      props.showError(t("settings.passwordsMismatch"));
      return;
    }
    setChanging(true);
    try {
      await changeMasterPassword({ email: props.email, currentPassword: current, newPassword: next });
      setCurrent("");
      setNext("");
      setConfirm("");
      props.actions.masterPasswordChanged();
      props.showInfo(t("common.masterPasswordUpdated"));
    } catch (reason) {
      props.showError(reason);
    } finally {
      setChanging(false);
    }
  };

  const fields = [
    { id: "settings-current-password", label: "settings.currentPassword", autoComplete: "current-password", value: current, set: setCurrent },
    { id: "settings-new-password", label: "settings.newPassword", autoComplete: "new-password", value: next, set: setNext },
    { id: "settings-confirm-password", label: "settings.confirmNewPassword", autoComplete: "new-password", value: confirm, set: setConfirm },
  ] as const;

  const remove = async () => {
    setRemoving(true);
    try {
      await props.actions.removeAccount();
    } catch (reason) {
      props.showError(reason);
    } finally {
      setRemoving(false);
    }
  };

  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={KeyRound} title={t("settings.changeMasterPassword")} hint={t("settings.masterPasswordHint")} />
        <form className="settings-form" onSubmit={(event) => void submit(event)}>
          {fields.map((field) => (
            <Field key={field.id} label={t(field.label)} htmlFor={field.id}>
              <PasswordInput
                id={field.id}
                data-testid={field.id}
                autoComplete={field.autoComplete}
                required
                value={field.value}
                onChange={(event) => field.set(event.target.value)}
              />
            </Field>
          ))}
          <Button type="submit" className="ui-button--block" disabled={changing} data-testid="settings-change-password">
            {changing ? <Spinner /> : <KeyRound aria-hidden />}
            {t("settings.changeMasterPassword")}
          </Button>
        </form>
      </section>
{isLocalAccount(props.email) ? null : (
      <section className="settings-section settings-danger">
        <div className="settings-danger__body">
          <AlertTriangle aria-hidden />
          <p>{t("settings.removeAccountBody")}</p>
        </div>
        {confirmRemoval ? (
          <div className="settings-confirm" data-testid="settings-remove-account-confirmation">
            <p>
              <strong>{t("settings.removeAccountConfirmTitle")}</strong> {t("settings.removeAccountConfirmBody", { email: props.email })}
            </p>
            <div className="settings-actions">
              <Button variant="secondary" onClick={() => setConfirmRemoval(false)} disabled={removing} data-testid="settings-remove-account-cancel">
                {t("common.cancel")}
              </Button>
              <Button variant="destructive" onClick={() => void remove()} disabled={removing} data-testid="settings-remove-account-confirm">
                {removing ? <Spinner /> : <Trash2 aria-hidden />}
                {t("settings.removeAccountConfirmButton")}
              </Button>
            </div>
          </div>
        ) : (
          <Button variant="destructive" className="ui-button--block" onClick={() => setConfirmRemoval(true)} data-testid="settings-remove-account">
            <Trash2 aria-hidden />
            {t("settings.removeAccount")}
          </Button>
        )}
      </section>
      )}
    </div>
  );
}

function ExtensionTab(props: TabProps & { token: string }) {
  const { t } = useLanguage();
  const [copied, markCopied] = useCopiedFlash(COPY_FLASH_MS);
  const copy = async () => {
    try {
      await copyToClipboard(props.token, true);
      markCopied();
    } catch (reason) {
      props.showError(reason);
    }
  };
  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Plug} title={t("settings.bridgeToken")} hint={t("settings.extensionTokenHint")} />
        <div className="settings-token-row">
          <Input readOnly className="mono" value={props.token} aria-label={t("settings.bridgeToken")} data-testid="settings-extension-token" onFocus={(event) => event.target.select()} />
          <Button variant="secondary" onClick={() => void copy()} disabled={!props.token} data-testid="settings-extension-copy">
            {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
            {copied ? t("common.copied") : t("common.copy")}
          </Button>
        </div>
      </section>
      <div className="ui-alert ui-alert--info settings-info">
        <p>
          {splitAround(t("settings.extensionLocalHost", { host: BRIDGE_HOST }), BRIDGE_HOST).map((part, index) =>
            part.match ? <code key={index}>{part.text}</code> : <span key={index}>{part.text}</span>,
          )}
        </p>
        <p>{t("settings.extensionInstallHint")}</p>
      </div>
    </div>
  );
}

function UpdatesTab(props: TabProps) {
  const { t } = useLanguage();
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [version, setVersion] = useState("");

  useEffect(() => {
    let live = true;
    getAppVersion()
      .then((value) => live && typeof value === "string" && setVersion(value))
      // Only the version line is missing then; checking for updates still works.
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    props.clearMessage();
    setChecking(true);
    try {
      const found = await checkForUpdate();
      if (found) {
        setUpdate(found);
        props.showInfo(t("settings.newVersionReady", { version: found.version }));
      } else {
        props.showInfo(t("settings.upToDate"));
      }
    } catch (reason) {
      props.showError(reason);
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    if (!update) return;
    setInstalling(true);
    try {
      await installUpdateAndRestart(update);
    } catch (reason) {
      props.showError(reason);
      setInstalling(false);
    }
  };

  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Download} title={t("settings.tab.updates")} hint={t("settings.updatesHint")} />
        {version ? (
          <p className="muted settings-version" data-testid="settings-current-version">
            {t("settings.installedVersion", { version })}
          </p>
        ) : null}
        <Button className="ui-button--block" onClick={() => void check()} disabled={checking || installing} data-testid="settings-update-check">
          {checking ? <Spinner /> : <Download aria-hidden />}
          {checking ? t("common.checking") : t("settings.checkUpdates")}
        </Button>
      </section>
      {update ? (
        <section className="settings-section update-box" data-testid="settings-update-available">
          <strong>Pemberdax {update.version}</strong>
          {update.body ? <pre className="update-box__notes" data-user-text>{update.body}</pre> : null}
          <Button className="ui-button--block" onClick={() => void install()} disabled={installing} data-testid="settings-update-install">
            {installing ? <Spinner /> : <Download aria-hidden />}
            {installing ? t("common.updating") : t("settings.updateNow")}
          </Button>
        </section>
      ) : null}
    </div>
  );
}

function GeneralTab(props: TabProps & { autostart: boolean; setAutostart: (value: boolean) => void }) {
  const { t, locale, setLocale } = useLanguage();
  const { theme, setTheme } = useTheme();
  const [breachAllowed, setBreachAllowed] = useState(() => readBreachConsent() === "allowed");
  const toggle = async () => {
    props.clearMessage();
    try {
      props.setAutostart((await toggleAutostart()) === true);
    } catch (reason) {
      props.showError(reason);
    }
  };
  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Settings2} title={t("settings.appearanceTitle")} />
        <div className="settings-grid">
          <Field label={t("settings.language")} htmlFor="settings-language">
            <Select id="settings-language" data-testid="settings-language" value={locale} onChange={(event) => setLocale(event.target.value as Locale)}>
              {LANGUAGES.map((language) => (
                <option key={language.id} value={language.id}>
                  {language.label}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t("settings.theme")} htmlFor="settings-theme">
            <Select id="settings-theme" data-testid="settings-theme" value={theme} onChange={(event) => setTheme(event.target.value as Theme)}>
              <option value="light">{t("settings.themeLight")}</option>
              <option value="dark">{t("settings.themeDark")}</option>
            </Select>
          </Field>
        </div>
      </section>
      <section className="settings-section">
        <label className="ui-check settings-autostart">
          <input type="checkbox" checked={props.autostart} onChange={() => void toggle()} data-testid="settings-autostart" />
          <span>
            <strong>{t("settings.autostart")}</strong>
            <span className="muted settings-autostart__hint">{t("settings.autostartHint")}</span>
          </span>
        </label>
      </section>
      <section className="settings-section">
        <label className="ui-check settings-autostart">
          <input
            type="checkbox"
            checked={breachAllowed}
            onChange={(event) => {
              storeBreachConsent(event.target.checked ? "allowed" : "declined");
              setBreachAllowed(event.target.checked);
            }}
            data-testid="settings-breach-consent"
          />
          <span>
            <strong>{t("settings.breachConsent")}</strong>
            <span className="muted settings-autostart__hint">{t("security.consentBody")}</span>
          </span>
        </label>
      </section>
    </div>
  );
}
