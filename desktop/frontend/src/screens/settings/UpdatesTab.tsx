import { useEffect, useState } from "react";
import { Download, Info } from "lucide-react";
import { checkForUpdate, getAppVersion, installUpdateAndRestart } from "../../shared/bindings";
import { Button, Spinner } from "../../shared/controls";
import { failureKind } from "../../shared/errors";
import { useLanguage } from "../../shared/i18n";
import type { AvailableUpdate } from "../../shared/types";
import { SectionHead } from "./SectionHead";
import type { TabProps } from "./tabs";

function useUpdatesTab(props: TabProps) {
  const { t } = useLanguage();
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [version, setVersion] = useState("");
  // A build that names no update server says so from the start, with no
  // check to press; the updater answers that at once, without the network.
  const [noServer, setNoServer] = useState(false);

  useEffect(() => {
    let live = true;
    checkForUpdate().catch((reason) => {
      if (live && failureKind(reason) === "unavailable") setNoServer(true);
    });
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
      // A build without a feed is no failure to report: the tab says what it means.
      if (failureKind(reason) === "unavailable") setNoServer(true);
      else props.showError(reason);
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
  return { checking, installing, update, version, noServer, check, install };
}

export function UpdatesTab(props: TabProps) {
  const { t } = useLanguage();
  const { checking, installing, update, version, noServer, check, install } = useUpdatesTab(props);
  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Download} title={t("settings.tab.updates")} hint={t("settings.updatesHint")} />
        {noServer ? (
          <p className="settings-note" role="status" data-testid="settings-no-update-server">
            <Info aria-hidden />
            <span>{t("settings.noUpdateServer")}</span>
          </p>
        ) : null}
        {version ? (
          <p className="muted settings-version" data-testid="settings-current-version">
            {t("settings.installedVersion", { version })}
          </p>
        ) : null}
        <Button className="ui-button--block" onClick={() => void check()} disabled={checking || installing || noServer} data-testid="settings-update-check">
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
