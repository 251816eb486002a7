// Views the workspace derives from the root's state.
import { defaultPersonalVault, entryVaultId, normalizeCategory, normalizeVault } from "../../model/items";
import type { Category, VaultDocument, VaultEntry, VaultInfo } from "../../shared/types";

export type Section = "home" | "vault" | "favorites" | "authenticator" | "security" | "environments" | "developer";
export type CategoryFilter = "All" | Category;
export type ListTab = "all" | "favorites" | "recent";

export const RECENT_MS = 604_800_000;
export const RECENT_COPIES_MAX = 8;

export function liveVaults(vault: VaultDocument): VaultInfo[] {
  const live = normalizeVault(vault).vaults.filter((record) => !record.deleted_at);
  return live.length ? live : [defaultPersonalVault()];
}

export interface EntryIndex {
  all: VaultEntry[];
  byVault: Map<string, VaultEntry[]>;
  byId: Map<string, VaultEntry>;
  countPerVault: Record<string, number>;
  categoryCounts: Map<string, Record<CategoryFilter, number>>;
}

export function indexEntries(entries: VaultEntry[]): EntryIndex {
  const all = entries.filter((entry) => !entry.deleted_at);
  const byVault = new Map<string, VaultEntry[]>();
  const byId = new Map<string, VaultEntry>();
  const countPerVault: Record<string, number> = {};
  const categoryCounts = new Map<string, Record<CategoryFilter, number>>();
  for (const entry of all) {
    const vaultId = entryVaultId(entry);
    if (!byVault.has(vaultId)) byVault.set(vaultId, []);
    byVault.get(vaultId)!.push(entry);
    byId.set(entry.id, entry);
    countPerVault[vaultId] = (countPerVault[vaultId] ?? 0) + 1;
    const counts = categoryCounts.get(vaultId) ?? { All: 0, Login: 0, Card: 0, Note: 0, Identity: 0 };
    counts.All += 1;
    counts[normalizeCategory(entry.category)] += 1;
    categoryCounts.set(vaultId, counts);
  }
  return { all, byVault, byId, countPerVault, categoryCounts };
}

// Fields joined by a character a typed search never holds, so a match never
// spans two fields; each field is lower-cased on its own.
const FIELD_SEPARATOR = "\u0000";

function searchFields(entry: VaultEntry): string[] {
  const identity = entry.identity ?? {};
  return [entry.name, entry.username, entry.url, entry.notes, identity.full_name, identity.email, identity.phone, identity.document_id, identity.address]
    .filter((value): value is string => typeof value === "string")
    .map((value) => value.toLowerCase());
}

function newestFirst(a: VaultEntry, b: VaultEntry): number {
  if (!a.updated_at) return b.updated_at ? 1 : 0;
  if (!b.updated_at) return -1;
  return a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0;
}

interface ListRow {
  entry: VaultEntry;
  category: Category;
  updated: number;
  text: string;
}

// Entries are never changed in place (an edit makes a new object), so each
// one's row (its search text, category and time) is built once and kept for
// as long as the entry lives; a change to one entry rebuilds one row. The
// scope arrays are built once per vault version and never changed either, so
// the sorted rows are kept per array: a query only filters.
const rowByEntry = new WeakMap<VaultEntry, ListRow>();
const rowsByScope = new WeakMap<VaultEntry[], ListRow[]>();

function rowOf(entry: VaultEntry): ListRow {
  let row = rowByEntry.get(entry);
  if (!row) {
    row = {
      entry,
      category: normalizeCategory(entry.category),
      updated: entry.updated_at ? Date.parse(entry.updated_at) : NaN,
      text: searchFields(entry).join(FIELD_SEPARATOR),
    };
    rowByEntry.set(entry, row);
  }
  return row;
}

function listRows(scope: VaultEntry[]): ListRow[] {
  let rows = rowsByScope.get(scope);
  if (!rows) {
    rows = scope.map(rowOf).sort((a, b) => newestFirst(a.entry, b.entry));
    rowsByScope.set(scope, rows);
  }
  return rows;
}

function matches(row: ListRow, needle: string): boolean {
  if (!needle.includes(FIELD_SEPARATOR)) return row.text.includes(needle);
  return searchFields(row.entry).some((value) => value.includes(needle));
}

/** The scope's entries that pass the filters, newest first; `scope` must not change after the first call. */
export function visibleEntries(
  scope: VaultEntry[],
  options: { category: CategoryFilter; listTab: ListTab; search: string; now?: number },
): VaultEntry[] {
  const now = options.now ?? Date.now();
  const needle = options.search.trim().toLowerCase();
  const kept: VaultEntry[] = [];
  for (const row of listRows(scope)) {
    if (options.category !== "All" && row.category !== options.category) continue;
    if (options.listTab === "favorites" && !row.entry.favorite) continue;
    if (options.listTab === "recent" && (Number.isNaN(row.updated) || row.updated < now - RECENT_MS)) continue;
    if (needle && !matches(row, needle)) continue;
    kept.push(row.entry);
  }
  return kept;
}

export function recordCopy(ids: string[], id: string): string[] {
  return [id, ...ids.filter((existing) => existing !== id)].slice(0, RECENT_COPIES_MAX);
}

export function authenticatorEntries(scope: VaultEntry[]): VaultEntry[] {
  return scope
    .filter((entry) => !entry.deleted_at && normalizeCategory(entry.category) === "Login" && (entry.totp_secret ?? "").trim() !== "")
    .sort((a, b) => a.name.localeCompare(b.name));
}
