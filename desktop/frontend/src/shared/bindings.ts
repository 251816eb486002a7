// The only code of the page that talks to the desktop program: one function per
// command, one subscription per event, and the platform operations.
import { desktopBackEnd, isOutsideDesktop } from "../bootstrap";
import { followLocale, translate, type Locale } from "./i18n";
import { shareLinkUrlOn } from "./helpers";
import { COMMANDS, EVENTS } from "./names";
import type {
  AgentRegisterPayload,
  AgentRequestPayload,
  AvailableUpdate,
  PairingRequestPayload,
  SyncFailure,
  SyncStatus,
  VaultDocument,
} from "./types";

type Args = Record<string, unknown>;

export interface DesktopEvent<T = unknown> {
  event: string;
  payload: T;
}

/** The product's own address, where no service answers: a build names its service with VITE_PEMBERDAX_SERVER_URL. */
export const PLACEHOLDER_SERVER_URL = "https://cloud.pemberdax.app";
const BUILT_IN_SERVER_URL: string = import.meta.env.VITE_PEMBERDAX_SERVER_URL ?? PLACEHOLDER_SERVER_URL;

/** The cloud service every account binding talks to. */
export const defaultServerUrl: string = (() => {
  const hosted = desktopBackEnd()?.serverUrl;
  return typeof hosted === "string" && /^https?:\/\//.test(hosted) ? hosted.replace(/\/+$/, "") : BUILT_IN_SERVER_URL;
})();

let mockModule: Promise<typeof import("./mock/start")> | null = null;
function mock(): Promise<typeof import("./mock/start")> {
  mockModule ??= import("./mock/start");
  return mockModule;
}

export async function invokeCommand<T = unknown>(name: string, args?: Args): Promise<T> {
  if (isOutsideDesktop) {
    const backEnd = (await mock()).mockBackEnd;
    return (await backEnd.invoke(name, args ?? {})) as T;
  }
  return (await desktopBackEnd()!.invoke(name, args ?? {})) as T;
}

export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: DesktopEvent<T>) => void,
): Promise<() => void> {
  // Hosts hand the handler either the bare payload or an {event, payload}
  // envelope; both reach the screens as the envelope.
  const wrapped = (received: unknown) => {
    const envelope = received as { event?: unknown; payload?: unknown } | null;
    const isEnvelope =
      envelope !== null &&
      typeof envelope === "object" &&
      envelope.event === event &&
      Object.keys(envelope).every((key) => key === "event" || key === "payload");
    handler({ event, payload: (isEnvelope ? envelope.payload : received) as T });
  };
  if (isOutsideDesktop) return (await mock()).mockBackEnd.listen(event, wrapped);
  return desktopBackEnd()!.listen(event, wrapped);
}

/** Leaves out keys whose value is undefined. */
function defined(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}
const orNull = <T>(value: T | undefined | null): T | null => (value === undefined ? null : value);
const serverUrl = () => defaultServerUrl;

// Vault and session
export const getDefaultVaultPath = () => invokeCommand<string>(COMMANDS.getDefaultVaultPath);
export const generateSecretKey = () => invokeCommand<string>(COMMANDS.generateSecretKey);
export const isUnlocked = () => invokeCommand<boolean>(COMMANDS.isUnlocked);
export const isDeviceReady = (email: string) => invokeCommand<boolean>(COMMANDS.isDeviceReady, { email });
export const restoreCloudSession = (email: string) =>
  invokeCommand<boolean>(COMMANDS.restoreCloudSession, { email, serverUrl: serverUrl() });

export interface RegisterArgs {
  email: string;
  password: string;
  secretKey: string;
  vaultPath?: string | null;
  saveRecoveryKit: boolean;
  includeMasterPasswordInRecovery: boolean;
}
export const registerUser = (a: RegisterArgs) =>
  invokeCommand<string>(COMMANDS.registerUser, {
    email: a.email,
    password: a.password,
    secretKey: a.secretKey,
    serverUrl: serverUrl(),
    vaultPath: orNull(a.vaultPath),
    saveRecoveryKit: a.saveRecoveryKit,
    includeMasterPasswordInRecovery: a.includeMasterPasswordInRecovery,
  });
export const loginAndSyncVault = (a: { email: string; password: string; secretKey: string; path?: string | null }) =>
  invokeCommand<VaultDocument>(COMMANDS.loginAndSyncVault, {
    email: a.email,
    password: a.password,
    secretKey: a.secretKey,
    serverUrl: serverUrl(),
    path: orNull(a.path),
  });
export const unlockCloudVault = (a: { email: string; password: string; path?: string | null }) =>
  invokeCommand<VaultDocument>(COMMANDS.unlockCloudVault, {
    email: a.email,
    password: a.password,
    serverUrl: serverUrl(),
    path: orNull(a.path),
  });
/** `holder`, the page's own name, keeps the copy answered known to the back end for the page's next save. */
export const syncVault = (a: {
  email: string;
  password?: string | null;
  secretKey?: string | null;
  path?: string | null;
  force?: boolean;
  holder?: string;
}) =>
  invokeCommand<VaultDocument>(COMMANDS.syncVault, {
    email: a.email,
    password: orNull(a.password),
    secretKey: orNull(a.secretKey),
    serverUrl: serverUrl(),
    ...defined({ path: a.path }),
    force: a.force ?? false,
    ...defined({ holder: a.holder }),
  });
/** Renames a file at the vault path that holds no vault; gives its new path. */
export const setAsideVaultFile = (path: string) => invokeCommand<string>(COMMANDS.setAsideVaultFile, { path });
/** What the file at a vault path is, read without unlocking it. */
export type VaultFileKind = "absent" | "not_a_vault" | "cloud" | "local";
export const vaultFileKind = (path: string) => invokeCommand<VaultFileKind>(COMMANDS.vaultFileKind, { path });
/** `holder` is the page's own name: the copy it is given stays known to the back end for its next save. */
export const getUnlockedVault = (holder?: string) =>
  invokeCommand<VaultDocument | null>(COMMANDS.getUnlockedVault, defined({ holder }));
/**
 * Saves the page's copy; `base` marks the copy the change was made from, `holder` names the page. Answers the
 * saved copy's mark. Refused with kind `stale_context` when the back end cannot tell what the change was: read
 * the vault again and make the change again.
 */
export const saveVault = (vault: VaultDocument, base: string | undefined, holder?: string) =>
  invokeCommand<{ view_mark?: string } | null>(COMMANDS.saveVault, defined({ vault, base, holder }));
/** Whose the open vault is, for a page that takes a vault it did not open itself; null while locked. */
export const getSessionAccount = () =>
  invokeCommand<{ email: string | null; vault_path: string | null } | null>(COMMANDS.getSessionAccount);
export const lockVault = () => invokeCommand<null>(COMMANDS.lockVault);
export const recordUserActivity = () => invokeCommand<null>(COMMANDS.recordUserActivity);
export const changeMasterPassword = (a: {
  email: string;
  currentPassword: string;
  newPassword: string;
  secretKey?: string | null;
}) =>
  invokeCommand<null>(COMMANDS.changeMasterPassword, {
    email: a.email,
    currentPassword: a.currentPassword,
    newPassword: a.newPassword,
    secretKey: orNull(a.secretKey),
    serverUrl: serverUrl(),
  });
export const removeAccountFromDevice = (email: string) =>
  invokeCommand<null>(COMMANDS.removeAccountFromDevice, { email });
// Every export's path comes from the save dialog, which asks the person
// before it names a file that is there: that answer is the choice to replace.
export const exportLocalEncryptedVault = (destinationPath: string, sourcePath?: string | null) =>
  invokeCommand<null>(COMMANDS.exportLocalEncryptedVault, { destinationPath, sourcePath: orNull(sourcePath), overwrite: true });
export const replaceLocalVaultFromRemote = (a: { email: string; password: string; path?: string | null }) =>
  invokeCommand<string | null>(COMMANDS.replaceLocalVaultFromRemote, {
    email: a.email,
    password: a.password,
    serverUrl: serverUrl(),
    path: orNull(a.path),
  });
export const exportBackup = (path: string) => invokeCommand<null>(COMMANDS.exportBackup, { path, overwrite: true });
export const exportRecoveryKit = (a: {
  path: string;
  email: string;
  secretKey: string;
  includePassword: boolean;
  password?: string | null;
}) =>
  invokeCommand<null>(COMMANDS.exportRecoveryKit, {
    path: a.path,
    email: a.email,
    secretKey: a.secretKey,
    serverUrl: serverUrl(),
    includePassword: a.includePassword,
    password: orNull(a.password),
    overwrite: true,
  });

// The local-only vault (no account)
export const initializeVault = (a: { path: string; password: string; secretKey: string }) =>
  invokeCommand<null>(COMMANDS.initializeVault, { path: a.path, password: a.password, secretKey: a.secretKey });
/** Without a Secret Key the back end looks for one stored on this device for the e-mail. */
export const unlockVault = (a: { path: string; email: string; password: string; secretKey?: string | null }) =>
  invokeCommand<VaultDocument>(COMMANDS.unlockVault, {
    path: a.path,
    email: a.email,
    password: a.password,
    secretKey: orNull(a.secretKey),
  });
/** A local vault has no server, so its kit leaves the server row empty. */
export const exportLocalRecoveryKit = (a: { path: string; email: string; secretKey: string }) =>
  invokeCommand<null>(COMMANDS.exportRecoveryKit, {
    path: a.path,
    email: a.email,
    secretKey: a.secretKey,
    serverUrl: "",
    includePassword: false,
    password: null,
    overwrite: true,
  });

// Devices and pairing
export interface DeviceInfo {
  id: string;
  name: string;
  trusted_at: string;
  revoked_at: string | null;
}
export interface PairingCreated {
  pairing_id: string;
  qr_payload: string;
  expires_at: number;
  pairing_secret: string;
}
export const listDevices = () => invokeCommand<DeviceInfo[]>(COMMANDS.listDevices);
export const revokeDevice = (deviceId: string) => invokeCommand<null>(COMMANDS.revokeDevice, { deviceId });
export const createPairing = (deviceName: string) => invokeCommand<PairingCreated>(COMMANDS.createPairing, { deviceName });
export const approvePairing = (pairingId: string) => invokeCommand<null>(COMMANDS.approvePairing, { pairingId });
export const acceptPairing = (a: { email: string; pairingId: string; pairingSecret?: string }) =>
  invokeCommand<null>(COMMANDS.acceptPairing, {
    email: a.email,
    pairingId: a.pairingId,
    pairingSecret: a.pairingSecret ?? "",
    serverUrl: serverUrl(),
  });

// Project environments
export interface SessionContext {
  auth_generation: string;
  plaintext_generation: string;
  email: string;
  server_url: string;
}
export interface EnvironmentListing {
  session_context: SessionContext;
  environments: Array<{ id: string; name: string; updated_at: string; variables: Array<{ name: string; masked: boolean }> }>;
}
export const listProjectEnvironments = () => invokeCommand<EnvironmentListing>(COMMANDS.listProjectEnvironments);
export const revealEnvironmentVariable = (id: string, name: string, expectedSession: SessionContext) =>
  invokeCommand<string>(COMMANDS.revealEnvironmentVariable, { id, name, expectedSession });
export const mutateProjectEnvironment = (input: Record<string, unknown>, expectedSession: SessionContext) =>
  invokeCommand<{ environment_id: string | null }>(COMMANDS.mutateProjectEnvironment, { input, expectedSession });

// Generators, clipboard, desktop
export interface PasswordOptions {
  length: number;
  upper: boolean;
  lower: boolean;
  num: boolean;
  sym: boolean;
  minSym: number;
}
export const generatePassword = (o: PasswordOptions) =>
  invokeCommand<string>(COMMANDS.generatePassword, {
    length: o.length,
    upper: o.upper,
    lower: o.lower,
    num: o.num,
    sym: o.sym,
    minSym: o.minSym,
  });
/** A sensitive copy is emptied by the program a minute later, if the clipboard still holds it. */
export const writeClipboard = (text: string, sensitive: boolean) =>
  invokeCommand<null>(COMMANDS.writeClipboard, { text, sensitive });
export const openExternalUrl = (url: string) => invokeCommand<null>(COMMANDS.openExternalUrl, { url });
export const isAutostartEnabled = () => invokeCommand<boolean>(COMMANDS.isAutostartEnabled);
export const toggleAutostart = () => invokeCommand<boolean>(COMMANDS.toggleAutostart);
export const hideUnlockWindow = () => invokeCommand<null>(COMMANDS.hideUnlockWindow);
/** Told once a screen that takes keys is up (its form focused, or the open vault); the program only notes it. */
export const pageReady = (window: "main" | "unlock", screen: "lock" | "vault") =>
  invokeCommand<null>(COMMANDS.pageReady, { window, screen }).catch(() => undefined);
const FRAME_WAIT_MS = 1_000;
/**
 * Tells `pageReady` once a frame of the screen is drawn (a standby takes its
 * window over then, and must not come forward half drawn), or after a
 * second, as a window out of sight draws no frames. Gives the cancel.
 */
export function pageReadyOnceDrawn(window: "main" | "unlock", screen: "lock" | "vault"): () => void {
  let told = false;
  const tell = () => {
    if (told) return;
    told = true;
    void pageReady(window, screen);
  };
  const frame = requestAnimationFrame(() => requestAnimationFrame(tell));
  const late = globalThis.setTimeout(tell, FRAME_WAIT_MS);
  return () => {
    told = true;
    cancelAnimationFrame(frame);
    globalThis.clearTimeout(late);
  };
}
export const setShellPreferences = (language: Locale, theme: "light" | "dark") =>
  invokeCommand<null>(COMMANDS.setShellPreferences, { language, theme });

// The program's own drawing follows the page: the tray menu speaks its
// language, and the lists that drop-downs open (the toolkit's, not the
// page's) take its theme. Told from the first screen on, then on each
// change; a program that cannot take it stays as it was.
let toldShell = "";
let shellLanguage: Locale | null = null;
export function tellShellPreferences(): void {
  if (shellLanguage === null) return; // no screen has applied the language yet
  const theme = typeof document !== "undefined" && document.documentElement.classList.contains("dark") ? "dark" : "light";
  const told = `${shellLanguage} ${theme}`;
  if (told === toldShell) return;
  toldShell = told;
  // The tray's words follow the page; the page has switched already, and the next switch tells the tray again.
  void setShellPreferences(shellLanguage, theme).catch(() => undefined);
}
followLocale((language) => {
  shellLanguage = language;
  tellShellPreferences();
});
export const openMainWindow = () => invokeCommand<null>(COMMANDS.openMainWindow);

// Browser extension and agents
export const getBridgeToken = () => invokeCommand<string>(COMMANDS.getBridgeToken);
export const approveBridgePairing = (pairingId: string) =>
  invokeCommand<null>(COMMANDS.approveBridgePairing, { pairingId });
export const startAgentRegister = (agentName: string) =>
  invokeCommand<string>(COMMANDS.startAgentRegister, { agentName });
export const approveAgentRegister = (registerId: string) =>
  invokeCommand<unknown>(COMMANDS.approveAgentRegister, { registerId });
export const denyAgentRegister = (registerId: string) => invokeCommand<null>(COMMANDS.denyAgentRegister, { registerId });
export const listAgents = () => invokeCommand<unknown>(COMMANDS.listAgents);
export const listTrustedAgents = () => invokeCommand<unknown>(COMMANDS.listTrustedAgents);
export const setAgentTrusted = (agentId: string, trusted: boolean) =>
  invokeCommand<null>(COMMANDS.setAgentTrusted, { agentId, trusted });
export const revokeAgent = (agentId: string) => invokeCommand<null>(COMMANDS.revokeAgent, { agentId });
// The digest of the request as the dialog showed it; nothing runs without it.
export const approveAgentRequest = (requestId: string, trustAgent: boolean | null | undefined, approvalDigest: string) =>
  invokeCommand<unknown>(COMMANDS.approveAgentRequest, { requestId, trustAgent: orNull(trustAgent), approvalDigest });
export const approveAgentRequestAfterUnlock = (requestId: string, approvalDigest: string) =>
  invokeCommand<unknown>(COMMANDS.approveAgentRequestAfterUnlock, { requestId, approvalDigest });
// Sends a request that waited for the unlock to the main window's dialog, with its entry.
export const presentAgentRequestAfterUnlock = (requestId: string) =>
  invokeCommand<AgentRequestPayload>(COMMANDS.presentAgentRequestAfterUnlock, { requestId });
export const denyAgentRequest = (requestId: string) => invokeCommand<null>(COMMANDS.denyAgentRequest, { requestId });
export const readAgentAuditLog = (limit?: number | null) =>
  invokeCommand<unknown[]>(COMMANDS.readAgentAuditLog, { limit: orNull(limit) });
export const readLocalAgentId = () => invokeCommand<string | null>(COMMANDS.readLocalAgentId);
export const generateMcpConfig = (target: string, nativeAgentId?: string | null) =>
  invokeCommand<{ config: string; path_hint: string; install_hint: string; releases_url: string }>(
    COMMANDS.generateMcpConfig,
    { target, nativeAgentId: orNull(nativeAgentId) },
  );

// Sharing
export interface SharedPayload {
  encryptedPayload: string;
  wrappedKey: string;
  wrappedKeyNonce: string;
  ephemeralPub: string;
}
export interface ShareLinkOptions {
  showUsername?: boolean;
  showPassword?: boolean;
  showUrl?: boolean;
  showNotes?: boolean;
  expiresInDays?: number;
  maxClaims?: number;
}
export const registerShareKey = () => invokeCommand<string>(COMMANDS.registerShareKey);
export const getUserShareKey = (email: string) =>
  invokeCommand<unknown>(COMMANDS.getUserShareKey, { email, serverUrl: serverUrl() });
export const confirmRecipientShareKey = (a: {
  email: string;
  expectedUserId: number;
  expectedPublicKey: string;
  expectedFingerprint: string;
}) =>
  invokeCommand<string>(COMMANDS.confirmRecipientShareKey, {
    email: a.email,
    expectedUserId: a.expectedUserId,
    expectedPublicKey: a.expectedPublicKey,
    expectedFingerprint: a.expectedFingerprint,
    serverUrl: serverUrl(),
  });
export async function prepareSharedEntry(a: {
  entryId: string;
  recipientEmail: string;
  recipientUserId: number;
  recipientPubKey: string;
  showPassword: boolean;
}): Promise<SharedPayload> {
  const [encryptedPayload, wrappedKey, wrappedKeyNonce, ephemeralPub] = await invokeCommand<string[]>(
    COMMANDS.prepareSharedEntry,
    {
      entryId: a.entryId,
      recipientEmail: a.recipientEmail,
      recipientUserId: a.recipientUserId,
      recipientPubKey: a.recipientPubKey,
      showPassword: a.showPassword,
    },
  );
  return { encryptedPayload, wrappedKey, wrappedKeyNonce, ephemeralPub };
}
export const shareWithUser = (a: {
  recipientEmail: string;
  payload: SharedPayload;
  permissions: { can_view: boolean; can_edit: boolean; can_reshare: boolean; show_password: boolean };
  itemType: string;
}) =>
  invokeCommand<null>(COMMANDS.shareWithUser, {
    recipientEmail: a.recipientEmail,
    encryptedPayload: a.payload.encryptedPayload,
    wrappedKey: a.payload.wrappedKey,
    wrappedKeyNonce: a.payload.wrappedKeyNonce,
    ephemeralPub: a.payload.ephemeralPub,
    permissions: a.permissions,
    itemType: a.itemType,
    serverUrl: serverUrl(),
  });
export async function createShareLink(entryId: string, options?: ShareLinkOptions): Promise<{ shareId: string; token: string }> {
  const o = options ?? {};
  const [shareId, token] = await invokeCommand<string[]>(COMMANDS.createShareLink, {
    entryId,
    showUsername: o.showUsername ?? true,
    showPassword: o.showPassword ?? true,
    showUrl: o.showUrl ?? true,
    showNotes: o.showNotes ?? false,
    expiresInDays: o.expiresInDays ?? 7,
    maxClaims: o.maxClaims ?? 0,
    serverUrl: serverUrl(),
  });
  return { shareId, token };
}
export const listShareLinks = () => invokeCommand<unknown[]>(COMMANDS.listShareLinks, { serverUrl: serverUrl() });
export const revokeShareLink = (linkId: string) =>
  invokeCommand<null>(COMMANDS.revokeShareLink, { linkId, serverUrl: serverUrl() });
export const getShareInbox = () => invokeCommand<unknown[]>(COMMANDS.getShareInbox, { serverUrl: serverUrl() });
export const claimShareItem = (itemId: string) =>
  invokeCommand<null>(COMMANDS.claimShareItem, { itemId, serverUrl: serverUrl() });
export const acceptSharedEntry = (inboxItem: unknown) => invokeCommand<null>(COMMANDS.acceptSharedEntry, { inboxItem });
export const buildShareLinkUrl = (shareId: string, token: string) => shareLinkUrlOn(defaultServerUrl, shareId, token);

// Security
export const runSecurityScan = (vaultId?: string | null) =>
  invokeCommand<unknown[]>(COMMANDS.runSecurityScan, { vaultId: orNull(vaultId) });
export const runAdvancedSecurityAudit = (vaultId?: string | null) =>
  invokeCommand<unknown>(COMMANDS.runAdvancedSecurityAudit, { vaultId: orNull(vaultId) });
export const checkBreachedPasswords = (vaultId?: string | null) =>
  invokeCommand<string[]>(COMMANDS.checkBreachedPasswords, { vaultId: orNull(vaultId) });
export const getActiveSecurityFindings = (vaultId?: string | null) =>
  invokeCommand<unknown[]>(COMMANDS.getActiveSecurityFindings, { vaultId: orNull(vaultId) });
export const dismissSecurityFinding = (findingId: string) =>
  invokeCommand<null>(COMMANDS.dismissSecurityFinding, { findingId });

// Attachments
export const getAttachmentQuota = () =>
  invokeCommand<{ used_bytes: number; limit_bytes: number; can_upload: boolean }>(COMMANDS.getAttachmentQuota);
export const uploadEntryAttachment = (entryId: string, filePath: string) =>
  invokeCommand<unknown>(COMMANDS.uploadEntryAttachment, { entryId, filePath });
export const downloadEntryAttachment = (attachmentId: string, destinationPath: string) =>
  invokeCommand<null>(COMMANDS.downloadEntryAttachment, { attachmentId, destinationPath });
export const deleteEntryAttachment = (attachmentId: string) =>
  invokeCommand<null>(COMMANDS.deleteEntryAttachment, { attachmentId });
export const listEntryAttachments = (entryId: string) => invokeCommand<unknown[]>(COMMANDS.listEntryAttachments, { entryId });

// Events
type Unlisten = Promise<() => void>;
export const onVaultUnlocked = (handler: (e: DesktopEvent<null>) => void): Unlisten => listenEvent(EVENTS.vaultUnlocked, handler);
export const onVaultLocked = (handler: (e: DesktopEvent<null>) => void): Unlisten => listenEvent(EVENTS.vaultLocked, handler);
export const onVaultSynced = (handler: (e: DesktopEvent<null>) => void): Unlisten => listenEvent(EVENTS.vaultSynced, handler);
/** Entries changed in two places at once, whose changes a merge or a save kept together. */
export interface MergedEntries {
  entries: { id: string; name: string }[];
}
export const onEntriesMerged = (handler: (merged: MergedEntries) => void): Unlisten =>
  listenEvent<MergedEntries>(EVENTS.entriesMerged, (e) => handler(e.payload));
export const onSyncStatus = (handler: (status: SyncStatus) => void): Unlisten =>
  listenEvent<SyncStatus>(EVENTS.syncStatus, (e) => handler(e.payload));
export const onSyncError = (handler: (failure: SyncFailure) => void): Unlisten =>
  listenEvent<SyncFailure>(EVENTS.syncError, (e) => handler(e.payload));
export const onAgentRegisterRequest = (handler: (p: AgentRegisterPayload) => void): Unlisten =>
  listenEvent<AgentRegisterPayload>(EVENTS.agentRegisterRequest, (e) => handler(e.payload));
export const onAgentRequest = (handler: (p: AgentRequestPayload) => void): Unlisten =>
  listenEvent<AgentRequestPayload>(EVENTS.agentRequest, (e) => handler(e.payload));
export const onAgentUnlockRequest = (handler: (p: AgentRequestPayload) => void): Unlisten =>
  listenEvent<AgentRequestPayload>(EVENTS.agentUnlockRequest, (e) => handler(e.payload));
export const onAgentRegisterResolved = (handler: (p: { register_id: string; approved: boolean }) => void): Unlisten =>
  listenEvent<{ register_id: string; approved: boolean }>(EVENTS.agentRegisterResolved, (e) => handler(e.payload));
export const onPairingRequest = (handler: (p: PairingRequestPayload) => void): Unlisten =>
  listenEvent<PairingRequestPayload>(EVENTS.pairingRequest, (e) => handler(e.payload));
export const onUnlockFocus = (handler: () => void): Unlisten => listenEvent(EVENTS.unlockFocus, () => handler());

/** Ends a subscription whose unsubscribe function may not have arrived yet. */
export function endSubscription(pending: Unlisten): void {
  // A listener that never came up has nothing to end.
  pending.then((stop) => stop()).catch(() => undefined);
}

// Platform operations (dialog, updater, process and app plugins)
function firstPath(answer: unknown): string | null {
  if (Array.isArray(answer)) return answer.length ? String(answer[0]) : null;
  return typeof answer === "string" ? answer : null;
}

export const getAppVersion = () => invokeCommand<string>(COMMANDS.appVersion);

export async function pickAttachmentFile(): Promise<string | null> {
  const answer = await invokeCommand(COMMANDS.dialogOpen, {
    options: { title: translate("dialog.selectAttachment"), multiple: false, directory: false },
  });
  return firstPath(answer);
}

export async function chooseVaultFile(): Promise<string | null> {
  const answer = await invokeCommand(COMMANDS.dialogOpen, {
    options: { title: translate("local.chooseVaultDialog"), multiple: false, directory: false },
  });
  return firstPath(answer);
}

async function saveDialog(options: Args): Promise<string | null> {
  return firstPath(await invokeCommand(COMMANDS.dialogSave, { options }));
}

export const chooseAttachmentSavePath = (fileName: string) =>
  saveDialog({ title: translate("dialog.saveAttachment"), defaultPath: fileName });

// Only the name is proposed: without a folder the program opens the
// person's documents folder, so a backup does not land beside the vault it
// is meant to outlive.
export const chooseBackupPath = (defaultPath: string) =>
  saveDialog({
    title: translate("dialog.exportBackup"),
    defaultPath: defaultPath.split(/[\\/]/).pop() || "vault.backup.json",
    filters: [{ name: "Pemberdax Backup", extensions: ["json"] }],
  });

export const chooseRecoveryKitPath = (email: string) =>
  saveDialog({
    title: translate("dialog.saveRecoveryKit"),
    defaultPath: `pemberdax-recovery-kit-${email || "account"}.html`,
    filters: [{ name: "Pemberdax Recovery Kit", extensions: ["html"] }],
  });

interface UpdaterAnswer {
  rid?: number | string;
  version: string;
  body?: string | null;
  date?: string | null;
}

export async function checkForUpdate(): Promise<AvailableUpdate | null> {
  const answer = await invokeCommand<UpdaterAnswer | null>(COMMANDS.updaterCheck, { timeout: 15_000 });
  if (!answer || typeof answer !== "object" || !answer.version) return null;
  return {
    version: answer.version,
    body: answer.body ?? null,
    date: answer.date ?? null,
    downloadAndInstall: async () => {
      await invokeCommand(COMMANDS.updaterDownloadAndInstall, defined({ rid: answer.rid }));
    },
  };
}

export async function installUpdateAndRestart(update: AvailableUpdate): Promise<void> {
  await update.downloadAndInstall();
  if (isOutsideDesktop) {
    window.location.reload();
    return;
  }
  await invokeCommand(COMMANDS.processRestart);
}
