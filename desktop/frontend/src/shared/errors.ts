import { passedThrough, translate, type TextKey } from "./i18n";
import type { SyncProblem } from "./types";

/** What went wrong as the back end names it beside a rejection's text; null when it named nothing. */
export function failureKind(error: unknown): string | null {
  const kind = typeof error === "object" && error !== null ? (error as { kind?: unknown }).kind : undefined;
  return typeof kind === "string" ? kind : null;
}

/** The server's HTTP status behind a rejection; 0 when none answered. */
export function failureStatus(error: unknown): number {
  const status = typeof error === "object" && error !== null ? (error as { status?: unknown }).status : undefined;
  return typeof status === "number" ? status : 0;
}

// Storage failures a person can act on, each naming the folder it is about.
const STORAGE_TEXTS: Partial<Record<string, TextKey>> = {
  storage_full: "errors.storageFull",
  storage_read_only: "errors.storageReadOnly",
  storage_denied: "errors.storageDenied",
  storage_missing: "errors.storageMissing",
};

let vaultFolder = "";

/** The folder of the open vault's file: the one a storage failure names unless told another. */
export function setVaultFolder(vaultPath: string): void {
  vaultFolder = folderOf(vaultPath);
}

/** The folder part of a file's path, in either separator. */
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at > 0 ? path.slice(0, at) : at === 0 ? path.slice(0, 1) : "";
}

/** The storage text for a failure of that kind, or null; the folder is the one given, else the failure's path, else the vault's. */
function storageText(error: unknown, folder?: string): string | null {
  const key = STORAGE_TEXTS[failureKind(error) ?? ""];
  if (!key) return null;
  const path = typeof error === "object" && error !== null ? (error as { path?: unknown }).path : undefined;
  const named = folder || (typeof path === "string" ? folderOf(path) : "") || vaultFolder;
  return translate(key, { folder: named || translate("errors.theVaultFolder") });
}

// What the page says for a failure, decided by its kind and, for the cloud
// service's answers, its HTTP status; null when the back end's own text is
// shown as it is.
function textForKind(error: unknown): TextKey | null {
  const status = failureStatus(error);
  switch (failureKind(error)) {
    case "locked":
      return "errors.vaultLocked";
    case "wrong_credentials":
      return "errors.unwrapFailed";
    case "transport":
      return "errors.network";
    case "no_service":
      return "errors.noCloudService";
    case "sync_conflict":
      return "errors.syncConflict";
    case "not_signed_in":
      return "errors.sessionExpired";
    case "file_exists":
      return "errors.fileExists";
    case "link_in_the_way":
      return "errors.linkInTheWay";
    case "secret_key_invalid":
      return "errors.secretKeyInvalid";
    case "secret_key_missing":
      return "errors.secretKeyMissing";
    case "password_too_weak":
      return "errors.passwordRequirements";
    case "login_refused":
      return status === 403 ? "errors.deviceNotAuthorized" : "errors.invalidCredentials";
    case "registration_refused":
      return "errors.registrationFailed";
    case "account_exists":
      return "errors.emailExists";
    case "vault_exists":
      return "errors.localVaultExists";
    case "expired":
      return "errors.pairingExpired";
    case "http_status":
      if (status === 429) return "errors.tooManyAttempts";
      if (status === 401) return "errors.sessionExpired";
      return status >= 500 ? "errors.serverUnavailable" : null;
    default:
      return null;
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return `Error: ${error.message}`;
  if (error === null || error === undefined) return "";
  return typeof error === "string" ? error : String(error);
}

/** The text a person sees for a failed command; `folder` is where a storage failure happened when not the vault's. */
export function friendlyErrorMessage(error: unknown, folder?: string): string {
  const storage = storageText(error, folder);
  if (storage) return storage;
  const byKind = textForKind(error);
  if (byKind) return translate(byKind);
  let text = errorText(error).trim();
  while (text.startsWith("Error: ")) text = text.slice(7).trim();
  return text ? passedThrough(text) : translate("errors.unexpected");
}

// A sync the person started, by what stopped it: in each case the vault on
// this device keeps every change, and the text says when it goes out.
const SYNC_TEXTS: Partial<Record<string, TextKey>> = {
  transport: "errors.cloudUnreachable",
  no_service: "errors.syncNoService",
  sync_conflict: "errors.syncKeepsConflicting",
  locked: "errors.syncStoppedByLock",
};

// The same failures as a state of the sync, shown until a sync succeeds.
const SYNC_PROBLEMS: Partial<Record<string, SyncProblem>> = {
  transport: "unreachable",
  no_service: "no_service",
  sync_conflict: "conflict",
  locked: "stopped",
};

/** The sync state a failure leaves; null for a failure the sync's state does not name (`known` only). */
export function syncProblemOf(error: unknown, known = false): SyncProblem | null {
  return SYNC_PROBLEMS[failureKind(error) ?? ""] ?? (known ? null : "failed");
}

const SYNC_PROBLEM_TEXTS: Record<SyncProblem, { state: TextKey; detail: TextKey }> = {
  conflict: { state: "workspace.syncConflict", detail: "errors.syncKeepsConflicting" },
  unreachable: { state: "workspace.syncUnreachable", detail: "errors.cloudUnreachable" },
  no_service: { state: "workspace.syncNoService", detail: "errors.syncNoService" },
  stopped: { state: "workspace.syncStopped", detail: "errors.syncStoppedByLock" },
  failed: { state: "workspace.syncFailed", detail: "workspace.syncFailedDetail" },
};

/** The sync's state in words: a short one and the sentence that says what happened. */
export function syncProblemTexts(problem: SyncProblem): { state: string; detail: string } {
  const keys = SYNC_PROBLEM_TEXTS[problem];
  return { state: translate(keys.state), detail: translate(keys.detail) };
}

/** The text for a failed sync the person asked for. */
export function syncFailureMessage(error: unknown): string {
  const key = SYNC_TEXTS[failureKind(error) ?? ""];
  return key ? translate(key) : friendlyErrorMessage(error);
}

export function saveFailureMessage(error: unknown): string {
  const raw = errorText(error).trim();
  const friendly = friendlyErrorMessage(error);
  return friendly === raw ? translate("errors.saveFailed", { message: raw }) : friendly;
}

/**
 * The text for a failed sign-in, sign-up or pairing: when no answer came
 * from the product's placeholder address, the person learns that an account
 * needs a cloud service of their own rather than to check their internet;
 * when nothing is there to answer at another address, that address is named.
 */
export function accountFailureMessage(error: unknown, serverUrl: string, placeholderUrl: string): string {
  const kind = failureKind(error);
  if ((kind === "transport" || kind === "no_service") && serverUrl === placeholderUrl) return translate("local.noCloudService", { url: serverUrl });
  if (kind === "no_service") return translate("errors.noCloudServiceAt", { url: serverUrl });
  return friendlyErrorMessage(error);
}

/**
 * The text for an action the person started that failed: what did not happen
 * (`key`, with a `{reason}`) and why, by the failure's kind where it has one;
 * `byKind` words kinds that mean something particular for this action.
 */
export function actionFailedMessage(key: TextKey, error: unknown, byKind: Partial<Record<string, TextKey>> = {}, folder?: string): string {
  const kind = failureKind(error) ?? "";
  const own = byKind[kind] ?? (kind === "io" ? "errors.fileRefused" : undefined);
  return translate(key, { reason: own ? translate(own) : friendlyErrorMessage(error, folder) });
}

/** The back end's own text behind a failure whose shown text is another: for a details view; "" when they agree. */
export function failureDetail(error: unknown, shown: string): string {
  const raw = errorText(error).trim().replace(/^(Error: )+/, "");
  return raw && raw !== shown.trim() ? raw : "";
}

/** For a decision on something that waited (a pairing, an agent's request): gone means answered or expired. */
export const WAITING_GONE = { not_found: "errors.noLongerWaiting" } as const;
