// The changes the main window makes to its working copy before saving it whole.
import { newId, nowIso, patchVault, pruneHistory, pushSnapshot, snapshotOf, type EntryForm } from "../../model/items";
import { EMPTY_ENTRY_CONTENT, type HistorySnapshot, type VaultDocument, type VaultEntry, type VaultInfo, type VaultKind } from "../../shared/types";

const orNull = (value: string): string | null => (value === "" ? null : value);

export function entryFromForm(form: EntryForm, selected: VaultEntry | null, activeVaultId: string): VaultEntry {
  const category = form.category;
  const hasCredentials = category === "Login" || category === "Card";
  return {
    ...(selected ?? {}),
    id: selected?.id ?? newId(),
    vault_id: selected?.vault_id ?? activeVaultId,
    name: form.name.trim(),
    category,
    username: hasCredentials ? orNull(form.username) : null,
    password: hasCredentials ? orNull(form.password) : null,
    secret_key: orNull(form.secret_key),
    totp_secret: category === "Login" ? orNull(form.totp_secret) : null,
    url: category === "Login" ? orNull(form.url) : null,
    notes: orNull(form.notes),
    identity:
      category === "Identity"
        ? {
            full_name: orNull(form.identity_full_name),
            email: orNull(form.identity_email),
            phone: orNull(form.identity_phone),
            document_id: orNull(form.identity_document_id),
            address: orNull(form.identity_address),
          }
        : null,
    favorite: selected?.favorite ?? false,
    updated_at: nowIso(),
    deleted_at: null,
    history: selected ? pushSnapshot(selected) : [],
  };
}

function replaceOrAppend(entries: VaultEntry[], entry: VaultEntry): VaultEntry[] {
  const at = entries.findIndex((existing) => existing.id === entry.id);
  if (at < 0) return [...entries, entry];
  const next = [...entries];
  next[at] = entry;
  return next;
}

function mapEntry(vault: VaultDocument, id: string, change: (entry: VaultEntry) => VaultEntry): VaultDocument | null {
  if (!vault.entries.some((entry) => entry.id === id)) return null;
  return patchVault(vault, { entries: vault.entries.map((entry) => (entry.id === id ? change(entry) : entry)) });
}

export function withEntry(vault: VaultDocument, entry: VaultEntry): VaultDocument {
  return patchVault(vault, { entries: replaceOrAppend(vault.entries, entry) });
}

/** A deletion is a tombstone that keeps no secret: not in its fields, not in its earlier versions. */
export function softDeleteEntry(vault: VaultDocument, id: string): VaultDocument | null {
  return mapEntry(vault, id, (entry) => {
    const now = nowIso();
    return {
      ...entry,
      ...EMPTY_ENTRY_CONTENT,
      history: [],
      deleted_at: now,
      updated_at: now,
    };
  });
}

export function toggleFavorite(vault: VaultDocument, id: string): VaultDocument | null {
  return mapEntry(vault, id, (entry) => ({ ...entry, favorite: !entry.favorite, updated_at: nowIso() }));
}

export function restoreSnapshot(vault: VaultDocument, id: string, snapshot: HistorySnapshot): VaultDocument | null {
  return mapEntry(vault, id, (entry) => ({
    ...entry,
    name: snapshot.name,
    username: snapshot.username,
    password: snapshot.password,
    secret_key: snapshot.secret_key,
    totp_secret: snapshot.totp_secret,
    url: snapshot.url,
    notes: snapshot.notes,
    category: snapshot.category,
    favorite: snapshot.favorite ?? false,
    identity: snapshot.identity,
    updated_at: nowIso(),
    history: pushSnapshot(entry),
  }));
}

export function moveEntry(vault: VaultDocument, id: string, vaultId: string): VaultDocument | null {
  const entry = vault.entries.find((candidate) => candidate.id === id);
  if (!entry || entry.vault_id === vaultId) return null;
  return mapEntry(vault, id, (current) => ({ ...current, vault_id: vaultId, updated_at: nowIso() }));
}

export type CreateVaultResult = { kind: "existing"; id: string } | { kind: "created"; id: string; vault: VaultDocument } | { kind: "none" };

export function createVaultRecord(vault: VaultDocument, live: VaultInfo[], name: string, kind: VaultKind): CreateVaultResult {
  const trimmed = name.trim();
  if (!trimmed) return { kind: "none" };
  const lower = trimmed.toLowerCase();
  const existing = live.find((record) => record.name.toLowerCase() === lower);
  if (existing) return { kind: "existing", id: existing.id };
  const record: VaultInfo = { id: newId(), name: trimmed, kind, updated_at: nowIso(), deleted_at: null };
  return { kind: "created", id: record.id, vault: patchVault(vault, { vaults: [...vault.vaults, record] }) };
}

const sameValue = (a: unknown, b: unknown): boolean => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/** Two history versions that hold the same fields, whatever their dates (a field left out counts as empty). */
function sameVersion(a: HistorySnapshot, b: HistorySnapshot): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  keys.delete("timestamp");
  return [...keys].every((key) => (key === "favorite" ? Boolean(a.favorite) === Boolean(b.favorite) : sameValue(a[key], b[key])));
}

/** Fields that keep no data of the person's own: a star, a move, the dates, the earlier versions. */
const NOT_DATA = new Set(["favorite", "vault_id", "history", "updated_at", "version", "deleted_at"]);

/** How `after` rebased onto `fresh` came out: the record, and whether the two changed it both. */
interface Rebased<T> {
  record: T;
  both: boolean;
}

/**
 * One record with what `after` changed in it against `before`, put on `fresh`, its newer copy, as the back end
 * merges: a field both changed takes `after`'s value and, for an entry, the newer copy's version goes into its
 * history; a deletion does not erase data changed in the newer copy.
 */
function rebaseRecord<T extends { id: string }>(before: T, after: T, fresh: T, entry: boolean): Rebased<T> {
  const was = before as Record<string, unknown>;
  const now = after as Record<string, unknown>;
  const newer = fresh as Record<string, unknown>;
  const keys = new Set([...Object.keys(was), ...Object.keys(now), ...Object.keys(newer)]);
  const changedHere = (key: string) => !sameValue(was[key], now[key]);
  const changedThere = (key: string) => !sameValue(was[key], newer[key]);
  const deletes = Boolean(now.deleted_at) && !was.deleted_at;
  if (deletes && [...keys].some((key) => !NOT_DATA.has(key) && changedThere(key))) return { record: fresh, both: entry };
  const out: Record<string, unknown> = { ...newer };
  let replaced = false;
  for (const key of keys) {
    if (key === "history" || key === "updated_at" || !changedHere(key)) continue;
    if (changedThere(key) && !sameValue(now[key], newer[key])) replaced = true;
    out[key] = now[key];
  }
  if (changedHere("updated_at")) out.updated_at = now.updated_at;
  const beforeHistory = (was.history as HistorySnapshot[] | undefined) ?? [];
  const afterHistory = (now.history as HistorySnapshot[] | undefined) ?? [];
  const freshHistory = (newer.history as HistorySnapshot[] | undefined) ?? [];
  if (deletes) {
    // A deletion takes its earlier versions with it.
    out.history = afterHistory;
  } else if (changedHere("history") || (entry && replaced)) {
    // The versions the change added, and the newer copy's own version where the change replaced it.
    const known = [...beforeHistory, ...freshHistory];
    const added = afterHistory.filter((snapshot) => !known.some((version) => sameVersion(version, snapshot)));
    const lost = entry && replaced ? [snapshotOf(fresh as unknown as VaultEntry)] : [];
    out.history = pruneHistory([...lost.filter((v) => !afterHistory.some((known) => sameVersion(known, v))), ...added, ...freshHistory]);
  }
  return { record: out as T, both: entry && replaced };
}

function rebaseList<T extends { id: string; name?: unknown }>(before: T[], after: T[], fresh: T[], entry: boolean, both: string[]): T[] {
  const was = new Map(before.map((record) => [record.id, record]));
  const out = [...fresh];
  for (const record of after) {
    const earlier = was.get(record.id);
    if (earlier && sameValue(earlier, record)) continue;
    const at = out.findIndex((candidate) => candidate.id === record.id);
    if (at < 0) {
      out.push(record);
    } else if (!earlier) {
      out[at] = record;
    } else {
      const rebased = rebaseRecord(earlier, record, out[at], entry);
      if (rebased.both) both.push(String(out[at].name ?? record.name ?? ""));
      out[at] = rebased.record;
    }
  }
  return out;
}

/**
 * A change made on the copy `before` (giving `after`) made again on `fresh`, a newer copy of the back end's
 * vault: the fields the change set take its values, everything else keeps the newer copy's, the versions it put in
 * an entry's history join the newer history, and where both changed a field of an entry the newer copy's version
 * is kept in its history too. `both` names the entries that changed in both.
 */
export function rebaseChange(before: VaultDocument, after: VaultDocument, fresh: VaultDocument): { vault: VaultDocument; both: string[] } {
  const both: string[] = [];
  const vault = {
    ...fresh,
    vaults: rebaseList(before.vaults, after.vaults, fresh.vaults, false, both),
    entries: rebaseList(before.entries, after.entries, fresh.entries, true, both),
    stored_passkeys: rebaseList(
      before.stored_passkeys as { id: string }[],
      after.stored_passkeys as { id: string }[],
      fresh.stored_passkeys as { id: string }[],
      false,
      both,
    ) as VaultDocument["stored_passkeys"],
  };
  return { vault, both };
}
