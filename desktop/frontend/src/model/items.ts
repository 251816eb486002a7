// Rules every screen of the main window applies to the vault document.
import { translate, type TextKey } from "../shared/i18n";
import { writeClipboard } from "../shared/bindings";
import type { Category, HistorySnapshot, VaultDocument, VaultEntry, VaultInfo, VaultKind } from "../shared/types";
import { actionFailedMessage, failureKind } from "../shared/errors";
import { reportFailure } from "../shared/failureReport";

export const CATEGORIES: readonly Category[] = ["Login", "Card", "Note", "Identity"];
export const VAULT_KINDS: readonly VaultKind[] = ["personal", "work", "dev", "custom"];

export type CategoryIcon = "key" | "credit-card" | "file-text" | "user" | "layers";

export interface EntryForm {
  name: string;
  category: Category;
  username: string;
  password: string;
  secret_key: string;
  totp_secret: string;
  identity_full_name: string;
  identity_email: string;
  identity_phone: string;
  identity_document_id: string;
  identity_address: string;
  url: string;
  notes: string;
}

const CATEGORY_INFO: Record<Category, { filter: TextKey; icon: CategoryIcon; label: TextKey }> = {
  Login: { filter: "common.logins", icon: "key", label: "common.loginPassword" },
  Card: { filter: "common.cards", icon: "credit-card", label: "common.card" },
  Note: { filter: "common.secureNotes", icon: "file-text", label: "common.secureNote" },
  Identity: { filter: "common.identities", icon: "user", label: "common.identity" },
};

export function normalizeCategory(text: unknown): Category {
  return (CATEGORIES as readonly unknown[]).includes(text) ? (text as Category) : "Login";
}

export function emptyEntryForm(category: Category = "Login"): EntryForm {
  return {
    name: "",
    category,
    username: "",
    password: "",
    secret_key: "",
    totp_secret: "",
    identity_full_name: "",
    identity_email: "",
    identity_phone: "",
    identity_document_id: "",
    identity_address: "",
    url: "",
    notes: "",
  };
}

const text = (value: unknown): string => (value === null || value === undefined ? "" : String(value));

export function entryToForm(entry: VaultEntry): EntryForm {
  const identity = entry.identity ?? {};
  return {
    name: text(entry.name),
    category: normalizeCategory(entry.category),
    username: text(entry.username),
    password: text(entry.password),
    secret_key: text(entry.secret_key),
    totp_secret: text(entry.totp_secret),
    identity_full_name: text(identity.full_name),
    identity_email: text(identity.email),
    identity_phone: text(identity.phone),
    identity_document_id: text(identity.document_id),
    identity_address: text(identity.address),
    url: text(entry.url),
    notes: text(entry.notes),
  };
}

export function nowIso(): string {
  return new Date().toISOString();
}

export function newId(): string {
  return crypto.randomUUID();
}

export function defaultPersonalVault(): VaultInfo {
  return { id: "personal", name: "Personal vault", kind: "personal", updated_at: nowIso(), deleted_at: null };
}

const PAGE_PERSONAL_VAULT = defaultPersonalVault();

export const emptyVault: VaultDocument = Object.freeze({
  vaults: [PAGE_PERSONAL_VAULT],
  entries: [],
  stored_passkeys: [],
  attachment_refs: [],
  sharing_keypair: null,
  recipient_key_pins: [],
  security_findings: [],
}) as VaultDocument;

function withPersonalVaultId<T extends { vault_id?: string | null }>(record: T): T {
  return record.vault_id ? record : { ...record, vault_id: "personal" };
}

export function normalizeVault(vault: Partial<VaultDocument> | null | undefined): VaultDocument {
  const source = (vault ?? {}) as Partial<VaultDocument>;
  let vaults = Array.isArray(source.vaults) ? [...source.vaults] : [];
  if (!vaults.some((record) => record.id === "personal")) vaults = [defaultPersonalVault(), ...vaults];
  vaults = vaults.map((record) => (record.kind === undefined || record.kind === null ? { ...record, kind: "personal" } : record));
  return {
    ...source,
    vaults,
    entries: (Array.isArray(source.entries) ? source.entries : []).map(withPersonalVaultId),
    stored_passkeys: (Array.isArray(source.stored_passkeys) ? source.stored_passkeys : []).map(withPersonalVaultId),
    attachment_refs: (Array.isArray(source.attachment_refs) ? source.attachment_refs : []).map(withPersonalVaultId),
    sharing_keypair: source.sharing_keypair === undefined ? null : source.sharing_keypair,
    recipient_key_pins: Array.isArray(source.recipient_key_pins) ? [...source.recipient_key_pins] : [],
    security_findings: Array.isArray(source.security_findings) ? [...source.security_findings] : [],
  };
}

export function patchVault(
  vault: VaultDocument,
  patch: { vaults?: VaultInfo[]; entries?: VaultEntry[] },
): VaultDocument {
  const next = normalizeVault(vault);
  if (patch.vaults) next.vaults = patch.vaults;
  if (patch.entries) next.entries = patch.entries;
  return next;
}

export function entryVaultId(entry: Pick<VaultEntry, "vault_id">): string {
  return entry.vault_id ? entry.vault_id : "personal";
}

const orNull = <T>(value: T | undefined | null): T | null => (value === undefined ? null : value);

export function snapshotOf(entry: VaultEntry): HistorySnapshot {
  return {
    timestamp: entry.updated_at || nowIso(),
    name: entry.name,
    category: entry.category,
    username: orNull(entry.username),
    password: orNull(entry.password),
    secret_key: orNull(entry.secret_key),
    totp_secret: orNull(entry.totp_secret),
    url: orNull(entry.url),
    notes: orNull(entry.notes),
    identity: orNull(entry.identity),
    favorite: entry.favorite ?? false,
  };
}

export const HISTORY_MAX_AGE_MS = 730 * 86_400_000;
export const HISTORY_MAX_LENGTH = 200;

export function pruneHistory(snapshots: HistorySnapshot[], now: number = Date.now()): HistorySnapshot[] {
  const oldest = now - HISTORY_MAX_AGE_MS;
  // Ordered by the moment, not the text: stamps may differ in zone or precision.
  return snapshots
    .map((snapshot) => ({ snapshot, time: Date.parse(snapshot.timestamp) }))
    .filter(({ time }) => !Number.isNaN(time) && time >= oldest)
    .sort((a, b) => b.time - a.time)
    .slice(0, HISTORY_MAX_LENGTH)
    .map(({ snapshot }) => snapshot);
}

/** The entry's history with its current state put in front. */
export function pushSnapshot(entry: VaultEntry): HistorySnapshot[] {
  return pruneHistory([snapshotOf(entry), ...(entry.history ?? [])]);
}

export function displayVaultName(name: string): string {
  return name === "Personal vault" || name === "Cofre pessoal" ? translate("vault.personalDefault") : name;
}

export function vaultKindLabel(kind: unknown): string {
  const keys: Record<VaultKind, TextKey> = {
    personal: "common.personal",
    work: "common.work",
    dev: "common.dev",
    custom: "common.custom",
  };
  return translate((VAULT_KINDS as readonly unknown[]).includes(kind) ? keys[kind as VaultKind] : "common.personal");
}

export function categoryLabel(category: unknown): string {
  return translate(CATEGORY_INFO[normalizeCategory(category)].label);
}

export function categoryIcon(category: unknown): CategoryIcon {
  return CATEGORY_INFO[normalizeCategory(category)].icon;
}

export function entrySubtitle(entry: VaultEntry): string {
  switch (normalizeCategory(entry.category)) {
    case "Card":
      return entry.username || translate("common.protectedCard");
    case "Note":
      return translate("common.secureNote");
    case "Identity":
      return entry.identity?.full_name || entry.identity?.email || translate("common.protectedIdentity");
    default:
      return entry.username || entry.url || "Login";
  }
}

export const categoryNav: ReadonlyArray<{ id: "All" | Category; label: TextKey; icon: CategoryIcon }> = [
  { id: "All", label: "common.allItems", icon: "layers" },
  ...CATEGORIES.map((id) => ({ id, label: CATEGORY_INFO[id].filter, icon: CATEGORY_INFO[id].icon })),
];

export function hostOf(address: string | null | undefined): string | undefined {
  if (!address) return undefined;
  const candidate = address.slice(0, 4).toLowerCase() === "http" ? address : `https://${address}`;
  try {
    const host = new URL(candidate).hostname;
    return host.startsWith("www.") ? host.slice(4) : host;
  } catch {
    return undefined;
  }
}

// A word of a name: letters and digits (with their accents); brackets,
// punctuation and symbols between them never become an initial.
const NAME_WORD = /[\p{L}\p{N}][\p{L}\p{M}\p{N}]*/gu;

export function initialsOf(name: string | null | undefined): string {
  const [first, second] = (name ?? "").normalize("NFC").match(NAME_WORD) ?? [];
  if (first === undefined) return "??";
  const letters = second !== undefined ? [...first][0] + [...second][0] : [...first].slice(0, 2).join("");
  return letters.toUpperCase();
}

const blank = (value: unknown) => text(value).trim() === "";

export function looksLikeKeyMaterial(entry: VaultEntry): boolean {
  const name = text(entry.name).toLowerCase();
  const url = text(entry.url).toLowerCase();
  const secret = text(entry.secret_key).trim();
  return (
    name.includes("ssh") ||
    url.includes("ssh://") ||
    url.startsWith("git@") ||
    ((name.includes("service account") || name.includes("service-account")) && (name.includes("token") || name.includes("auth"))) ||
    secret.startsWith("-----BEGIN") ||
    secret.toLowerCase().includes("openssh private key")
  );
}

export function prefersInitials(entry: VaultEntry): boolean {
  if (!blank(entry.secret_key) && !looksLikeKeyMaterial(entry) && blank(entry.password) && blank(entry.totp_secret) && blank(entry.username)) {
    return true;
  }
  if (!blank(entry.username) && !blank(entry.password)) return true;
  if (!blank(entry.password) && blank(entry.username)) return false;
  return true;
}

export type Avatar = { type: "icon"; icon: "credit-card" | "file-text" | "terminal" | "password" } | { type: "initials"; initials: string };

export function avatarOf(entry: VaultEntry): Avatar {
  const name = text(entry.name).trim() || "Item";
  const category = normalizeCategory(entry.category);
  if (category === "Card") return { type: "icon", icon: "credit-card" };
  if (category === "Note") return { type: "icon", icon: "file-text" };
  if (category === "Identity") return { type: "initials", initials: initialsOf(name) };
  if (looksLikeKeyMaterial(entry)) return { type: "icon", icon: "terminal" };
  if (prefersInitials(entry)) return { type: "initials", initials: initialsOf(name) };
  return { type: "icon", icon: "password" };
}

/**
 * Copies through the desktop program. A sensitive copy is wiped a minute
 * later if still there, by the program: the page that copied may be gone by
 * then, and it keeps no copy of the value meanwhile.
 */
export async function copyToClipboard(value: string, sensitive = false): Promise<void> {
  await writeClipboard(value, sensitive);
}

/** A copy the person asked for from a button with no text of its own: a failure reaches the status line. */
export function copyOrReport(value: string, sensitive = false): Promise<boolean> {
  return copyToClipboard(value, sensitive).then(
    () => true,
    (reason: unknown) => {
      reportFailure(actionFailedMessage("errors.copyFailed", reason));
      return false;
    },
  );
}

// The back end's text begins with this marker, which a peer may read; the
// page decides on the kind and only cuts the marker off what it shows.
const BLOCKED_MARKER = "LOCAL_VAULT_BLOCKED:";

/** A local vault file that is there but cannot be opened: it must be exported or replaced first. */
export function isLocalVaultBlocked(error: unknown): boolean {
  return failureKind(error) === "local_vault_blocked";
}

/** Why the local vault is blocked: the text after the marker, trimmed. */
export function localVaultBlockedReason(error: unknown): string {
  const value = String(error instanceof Error ? error.message : (error ?? "")).trim();
  return value.startsWith(BLOCKED_MARKER) ? value.slice(BLOCKED_MARKER.length).trim() : value;
}

export function waitTwoFrames(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}
