import { useState } from "react";
import { Check, Laptop, QrCode, Trash2 } from "lucide-react";
import { approvePairing, createPairing, revokeDevice, type DeviceInfo } from "../../shared/bindings";
import { Button, Label, Spinner } from "../../shared/controls";
import { formatDate, useLanguage } from "../../shared/i18n";
import { SectionHead } from "./SectionHead";
import { shortId } from "./agentsModel";
import type { TabProps } from "./tabs";
import type { Pairing } from "./useTabData";

type DevicesTabProps = TabProps & {
  devices: DeviceInfo[];
  reloadDevices: () => Promise<void>;
  pairing: Pairing | null;
  setPairing: (pairing: Pairing) => void;
};

function useDevicesTab(props: DevicesTabProps) {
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
  return { pairing, busy, revoke, generate, approve };
}

export function DevicesTab(props: DevicesTabProps) {
  const { t } = useLanguage();
  const { pairing, busy, revoke, generate, approve } = useDevicesTab(props);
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
                  {device.trusted_at ? (
                    <span className="muted settings-row__meta">{t("settings.trustedSince", { date: formatDate(device.trusted_at) })}</span>
                  ) : null}
                </div>
                <div className="settings-row__actions">
                  <Button
                    variant="destructive"
                    size="sm"
                    onClick={() => void revoke(device.id)}
                    data-testid={`settings-revoke-device-${shortId(device.id, 8, "")}`}
                  >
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
