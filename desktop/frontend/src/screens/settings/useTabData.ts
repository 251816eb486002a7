import { useCallback, useEffect, useState, type MutableRefObject } from "react";
import { getBridgeToken, isAutostartEnabled, listDevices, type DeviceInfo } from "../../shared/bindings";
import { isLocalAccount } from "../auth/localVault";
import { activeDevices } from "./agentsModel";
import type { SettingsTab } from "./tabs";

export type Pairing = { pairing_id: string; qr_payload: string };

interface TabDataOptions {
  open: boolean;
  tab: SettingsTab;
  email: string;
  openRef: MutableRefObject<boolean>;
  showError: (reason: unknown) => void;
}

/**
 * What the devices, extension and general tabs show, kept by the dialog so a
 * pairing code survives a look at another tab. Each tab reads what it shows
 * every time it is chosen.
 */
export function useTabData({ open, tab, email, openRef, showError }: TabDataOptions) {
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [token, setToken] = useState("");
  const [autostart, setAutostart] = useState(false);
  const [pairing, setPairing] = useState<Pairing | null>(null);

  useEffect(() => {
    if (open) setPairing(null);
  }, [open]);

  const reloadDevices = useCallback(async () => {
    const list = await listDevices();
    if (openRef.current) setDevices(activeDevices(list));
  }, [openRef]);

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
  }, [open, tab, email, reloadDevices, showError, openRef]);

  return { devices, reloadDevices, pairing, setPairing, token, autostart, setAutostart };
}
