import { Check, Copy, Plug } from "lucide-react";
import { copyToClipboard } from "../../model/items";
import { Button, Input } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import { SectionHead } from "./SectionHead";
import { splitAround } from "./agentsModel";
import type { TabProps } from "./tabs";

// The address the extension reaches the bridge on.
const BRIDGE_HOST = "127.0.0.1:37421";
const COPY_FLASH_MS = 2000;

function useExtensionTab(props: TabProps & { token: string }) {
  const [copied, markCopied] = useCopiedFlash(COPY_FLASH_MS);
  const copy = async () => {
    try {
      await copyToClipboard(props.token, true);
      markCopied();
    } catch (reason) {
      props.showError(reason);
    }
  };
  return { copied, copy };
}

export function ExtensionTab(props: TabProps & { token: string }) {
  const { t } = useLanguage();
  const { copied, copy } = useExtensionTab(props);
  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Plug} title={t("settings.bridgeToken")} hint={t("settings.extensionTokenHint")} />
        <div className="settings-token-row">
          <Input
            readOnly
            className="mono"
            value={props.token}
            aria-label={t("settings.bridgeToken")}
            data-testid="settings-extension-token"
            onFocus={(event) => event.target.select()}
          />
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
