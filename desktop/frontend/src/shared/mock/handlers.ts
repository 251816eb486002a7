// Every answer of the stand-in, area by area.
import { authHandlers, deviceHandlers, localVaultHandlers, vaultHandlers } from "./account";
import { agentHandlers, desktopHandlers, platformHandlers, sharingHandlers } from "./services";
import type { HandlerTable, MockHandler } from "./table";
import { attachmentHandlers, environmentHandlers, securityHandlers } from "./workspace";

export const MOCK_TABLES: Readonly<Record<string, HandlerTable>> = {
  vault: vaultHandlers,
  auth: authHandlers,
  localVault: localVaultHandlers,
  devices: deviceHandlers,
  environments: environmentHandlers,
  security: securityHandlers,
  attachments: attachmentHandlers,
  agents: agentHandlers,
  sharing: sharingHandlers,
  desktop: desktopHandlers,
  platform: platformHandlers,
};

/** A map, so a name such as "constructor" finds no answer. */
export const MOCK_HANDLERS: ReadonlyMap<string, MockHandler> = new Map(
  Object.values(MOCK_TABLES).flatMap((table) => Object.entries(table) as Array<[string, MockHandler]>),
);
