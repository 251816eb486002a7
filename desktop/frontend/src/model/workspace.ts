// Pure rules of the workspace: sizes, the detail panel's width, where the
// entry menu opens, which addresses may be opened, and the list's captions.
import type { PasswordOptions } from "../shared/bindings";
import type { VaultDocument } from "../shared/types";
import { actionFailedMessage, failureStatus } from "../shared/errors";
import { formatted, translate as t, type TextKey } from "../shared/i18n";

const KB = 1024;
const MB = 1_048_576;
const GB = 1_073_741_824;

export function formatBytes(count: number): string {
  if (count < KB) return formatted(`${count} B`);
  if (count < MB) return formatted(`${(count / KB).toFixed(1)} KB`);
  if (count < GB) return formatted(`${(count / MB).toFixed(1)} MB`);
  return formatted(`${(count / GB).toFixed(2)} GB`);
}

/** Share of the quota in use, in whole per cent, never above 100. */
export function quotaPercent(used: number, limit: number): number {
  if (!(limit > 0)) return 0;
  return Math.min(100, Math.round((used / limit) * 100));
}

// Detail panel width ------------------------------------------------------
export const PANEL_DEFAULT_PX = 420;
export const PANEL_MIN_PX = 300;
export const PANEL_MAX_SHARE = 0.62;
export const LIST_MIN_PX = 280;
export const PANEL_WIDTH_KEY = "quarn_detail_panel_px";

/** The stored width when it is a usable number, else the default. */
export function initialPanelWidth(stored: string | null | undefined): number {
  if (stored === null || stored === undefined || stored.trim() === "") return PANEL_DEFAULT_PX;
  const value = Number(stored);
  return Number.isFinite(value) && value >= PANEL_MIN_PX ? value : PANEL_DEFAULT_PX;
}

export function clampPanelWidth(requested: number, splitWidth: number, minListWidth = LIST_MIN_PX): number {
  const byShare = Math.max(PANEL_MIN_PX, Math.floor(splitWidth * PANEL_MAX_SHARE));
  const byList = Math.max(PANEL_MIN_PX, splitWidth - minListWidth);
  const asked = Math.max(PANEL_MIN_PX, Number.isFinite(requested) ? Math.round(requested) : PANEL_DEFAULT_PX);
  return Math.min(byShare, byList, asked);
}

/** The width a key on the separator asks for; null for keys it ignores. */
export function keyedPanelWidth(key: string, shift: boolean, current: number, splitWidth: number): number | null {
  const step = shift ? 40 : 16;
  switch (key) {
    case "ArrowLeft":
      return current + step;
    case "ArrowRight":
      return current - step;
    case "Home":
      return PANEL_MIN_PX;
    case "End":
      return splitWidth * PANEL_MAX_SHARE;
    default:
      return null;
  }
}

// Entry menu ----------------------------------------------------------------
export const MENU_WIDTH_PX = 210;
export const MENU_ASSUMED_HEIGHT_PX = 260;
export const MENU_GAP_PX = 4;

export interface AnchorBox {
  top: number;
  bottom: number;
  right: number;
}

/** Below the button when it fits, else above; never past the window's sides. */
export function menuPlacement(anchor: AnchorBox, viewport: { width: number; height: number }): { top: number; left: number } {
  const reach = MENU_ASSUMED_HEIGHT_PX + MENU_GAP_PX;
  const top = anchor.bottom + reach <= viewport.height ? anchor.bottom + MENU_GAP_PX : anchor.top - reach;
  const left = Math.min(Math.max(anchor.right - MENU_WIDTH_PX, 8), viewport.width - (MENU_WIDTH_PX + 8));
  return { top, left };
}

// Addresses -------------------------------------------------------------------
const SCHEME = /^([a-z][a-z0-9+.-]*):/i;
const BARE_HOST = /^[^\s/:?#]+\.[^\s/:?#]+(?::\d+)?(?:[/?#]\S*)?$/;

/**
 * The address to hand to the system browser, or null when the value must stay
 * text: only http and https open; a bare host name is taken as https.
 */
export function openableAddress(value: string | null | undefined): string | null {
  const text = (value ?? "").trim();
  if (!text) return null;
  const scheme = SCHEME.exec(text)?.[1]?.toLowerCase();
  // "host:port" parses as a scheme; a digit after the colon means a port.
  const isPort = scheme !== undefined && /^[^:]+:\d/.test(text) && !text.includes("//");
  let candidate: string;
  if (scheme === undefined || isPort) {
    if (!BARE_HOST.test(text)) return null;
    candidate = `https://${text}`;
  } else if (scheme === "http" || scheme === "https") {
    candidate = text;
  } else {
    return null;
  }
  try {
    const url = new URL(candidate);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || !url.hostname) return null;
    return url.href;
  } catch {
    return null;
  }
}

// Attachments -------------------------------------------------------------------
export interface AttachmentView {
  id: string;
  entry_id: string;
  display_name: string;
  ciphertext_size_bytes: number;
}

export function entryAttachments(vault: VaultDocument, entryId: string): AttachmentView[] {
  return (vault.attachment_refs ?? [])
    .filter((ref) => ref.entry_id === entryId && !ref.deleted_at && typeof ref.id === "string")
    .map((ref) => ({
      id: String(ref.id),
      entry_id: entryId,
      display_name: typeof ref.display_name === "string" ? ref.display_name : String(ref.id),
      ciphertext_size_bytes: Number(ref.ciphertext_size_bytes) || 0,
    }));
}

export interface AttachmentQuota {
  used_bytes: number;
  limit_bytes: number;
  can_upload: boolean;
}

export const QUOTA_FRESH_MS = 15_000;

/** One cache for every attachments panel of the page. */
export class QuotaCache {
  private held: { value: AttachmentQuota; at: number } | null = null;
  fresh(now: number): AttachmentQuota | null {
    return this.held && now - this.held.at < QUOTA_FRESH_MS ? this.held.value : null;
  }
  last(): AttachmentQuota | null {
    return this.held?.value ?? null;
  }
  store(value: AttachmentQuota, now: number): void {
    this.held = { value, at: now };
  }
  clear(): void {
    this.held = null;
  }
}

// Attachment failures -------------------------------------------------------------
export type AttachmentAction = "upload" | "download" | "delete" | "quota";

const ATTACHMENT_ACTION_TEXTS: Record<AttachmentAction, TextKey> = {
  upload: "workspace.attachFailed",
  download: "workspace.downloadFailed",
  delete: "workspace.deleteAttachmentFailed",
  quota: "workspace.quotaFailed",
};

const SIGN_IN_AGAIN = { not_authenticated: "workspace.attachmentsSignIn" } as const;

// The attachment commands answer in the back end's own language: every kind
// they give gets the page's words, so no text of theirs shows as it came.
const ATTACHMENT_KIND_TEXTS: Record<AttachmentAction, Partial<Record<string, TextKey>>> = {
  upload: { ...SIGN_IN_AGAIN, not_found: "workspace.attachmentSourceGone", invalid_input: "workspace.attachmentRefused" },
  download: { ...SIGN_IN_AGAIN, not_found: "workspace.attachmentGone", crypto: "workspace.attachmentUnreadable" },
  delete: { ...SIGN_IN_AGAIN, not_found: "workspace.attachmentGone" },
  quota: SIGN_IN_AGAIN,
};

/** The text for a failed attachment command: what did not happen, and why in the page's language. */
export function attachmentFailureMessage(action: AttachmentAction, error: unknown): string {
  const byKind: Partial<Record<string, TextKey>> = { ...ATTACHMENT_KIND_TEXTS[action] };
  // A blob the storage no longer holds answers 404.
  if (action === "download" && failureStatus(error) === 404) byKind.http_status = "workspace.attachmentBlobGone";
  return actionFailedMessage(ATTACHMENT_ACTION_TEXTS[action], error, byKind);
}

// List captions -----------------------------------------------------------------
export function itemCountText(shown: number, totalInVault: number): string {
  const base = t("workspace.itemCount", { count: shown });
  return totalInVault === shown ? base : t("workspace.itemCountTotal", { shown: base, total: totalInVault });
}

// Password generator options of the editor ------------------------------------------
export type GeneratorOptions = PasswordOptions;

export const DEFAULT_GENERATOR: GeneratorOptions = { length: 12, upper: true, lower: true, num: true, sym: true, minSym: 1 };
export const GENERATOR_MIN_LENGTH = 8;
export const GENERATOR_MAX_LENGTH = 64;

/** The typed minimum of special characters, as a number between 0 and the length. */
export function minSymbolsFrom(typed: string | number, length: number): number {
  const value = typeof typed === "number" ? typed : Number(typed);
  if (!Number.isFinite(value)) return 0;
  return Math.min(length, Math.max(0, Math.trunc(value)));
}

export function withLength(options: GeneratorOptions, length: number): GeneratorOptions {
  const fitted = Math.min(GENERATOR_MAX_LENGTH, Math.max(GENERATOR_MIN_LENGTH, Math.round(length)));
  return { ...options, length: fitted, minSym: Math.min(options.minSym, fitted) };
}

// List row keys ----------------------------------------------------------
/** The rendered rows' keys: each entry's key, and how the row under each key looks. */
export interface RowKeys {
  byEntry: Map<string, number>;
  looks: Map<number, string>;
  next: number;
}

export const noRowKeys = (): RowKeys => ({ byEntry: new Map(), looks: new Map(), next: 0 });

/**
 * Keys for a window of rows. A row still shown keeps its key, so its elements
 * (and the focus or an open menu in them) go with its entry. A row new to the
 * window takes the key of one that left and looked the same (`look`: the
 * states the row's transitions animate), so its elements are updated rather
 * than built again and no transition starts; else it gets a new key.
 */
export function assignRowKeys(previous: RowKeys, rows: { id: string; look: string }[]): { keys: number[]; state: RowKeys } {
  const shown = new Set(rows.map((row) => row.id));
  const freed = new Map<string, number[]>();
  for (const [id, key] of previous.byEntry) {
    if (shown.has(id)) continue;
    const look = previous.looks.get(key) ?? "";
    const keys = freed.get(look);
    if (keys) keys.push(key);
    else freed.set(look, [key]);
  }
  const state: RowKeys = { byEntry: new Map(), looks: new Map(), next: previous.next };
  const keys = rows.map((row) => {
    const key = previous.byEntry.get(row.id) ?? freed.get(row.look)?.pop() ?? state.next++;
    state.byEntry.set(row.id, key);
    state.looks.set(key, row.look);
    return key;
  });
  return { keys, state };
}
