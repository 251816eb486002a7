import { useState, type FormEvent } from "react";
import { FileUp, HardDriveDownload, RefreshCw, UserRound } from "lucide-react";
import { chooseBackupPath, exportBackup, syncVault } from "../../shared/bindings";
import { syncFailureMessage, syncProblemTexts } from "../../shared/errors";
import { Badge, Button, Field, Form, PasswordInput, Spinner } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { mergeClassNames } from "../../shared/classNames";
import { isLocalAccount } from "../auth/localVault";
import { SectionHead } from "./SectionHead";
import type { TabProps } from "./tabs";

function useSyncTab(props: TabProps) {
  const { t } = useLanguage();
  const [syncing, setSyncing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [asking, setAsking] = useState(false);
  const [password, setPassword] = useState("");
  const problem = props.syncProblem ? syncProblemTexts(props.syncProblem) : null;
  const status = problem
    ? problem.state
    : props.syncStatus === "syncing"
      ? t("common.syncing")
      : props.syncStatus === "offline"
        ? t("common.offline")
        : t("common.synced");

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
      props.showError(reason, syncFailureMessage);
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
  return { syncing, exporting, asking, setAsking, password, setPassword, status, problem, sync, exportEncryptedBackup };
}

export function SyncTab(props: TabProps) {
  const { t } = useLanguage();
  const { syncing, exporting, asking, setAsking, password, setPassword, status, problem, sync, exportEncryptedBackup } = useSyncTab(props);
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
              <Badge
                className={mergeClassNames("settings-sync-badge", (props.syncStatus === "offline" || problem) && "is-offline")}
                title={problem?.detail}
                data-testid="settings-sync-status"
              >
                {status}
              </Badge>
            </dd>
          </dl>
          <p className="muted settings-hint">{t("settings.syncHint")}</p>
          {asking ? (
            <Form className="settings-sync-form" onSubmit={(event) => void sync(event)}>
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
            </Form>
          ) : (
            <Button
              className="ui-button--block"
              onClick={() => { props.clearMessage(); setAsking(true); }}
              disabled={!props.email}
              data-testid="settings-sync-now"
            >
              <RefreshCw aria-hidden />
              {t("settings.syncNow")}
            </Button>
          )}
        </section>
      )}
      <section className="settings-section">
        <SectionHead
          icon={HardDriveDownload}
          title={t("settings.backupTitle")}
          hint={t(isLocalAccount(props.email) ? "settings.backupHintLocal" : "settings.backupHint")}
        />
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
