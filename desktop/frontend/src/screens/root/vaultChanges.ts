// The changes the main window makes to its working copy before saving it whole.
import { newId, nowIso, patchVault, pruneHistory, pushSnapshot, type EntryForm } from "../../model/items";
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

export function renameVaultRecord(vault: VaultDocument, id: string, name: string): VaultDocument | null {
  const trimmed = name.trim();
  const record = vault.vaults.find((candidate) => candidate.id === id);
  if (!trimmed || !record || record.name === trimmed) return null;
  return patchVault(vault, {
    vaults: vault.vaults.map((candidate) => (candidate.id === id ? { ...candidate, name: trimmed, updated_at: nowIso() } : candidate)),
  });
}

const sameValue = (a: unknown, b: unknown): boolean => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/** Two history versions that hold the same fields, whatever their dates (a field left out counts as empty). */
function sameVersion(a: HistorySnapshot, b: HistorySnapshot): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  keys.delete("timestamp");
  return [...keys].every((key) => (key === "favorite" ? Boolean(a.favorite) === Boolean(b.favorite) : sameValue(a[key], b[key])));
}

/** One record with what `after` changed in it against `before`, put on `fresh`, its newer copy. */
function rebaseRecord<T extends { id: string }>(before: T, after: T, fresh: T): T {
  const out: Record<string, unknown> = { ...fresh };
  const was = before as Record<string, unknown>;
  const now = after as Record<string, unknown>;
  for (const key of new Set([...Object.keys(was), ...Object.keys(now)])) {
    if (key === "history" || sameValue(was[key], now[key])) continue;
    out[key] = now[key];
  }
  if (!sameValue(was.history, now.history)) {
    const beforeHistory = (was.history as HistorySnapshot[] | undefined) ?? [];
    const afterHistory = (now.history as HistorySnapshot[] | undefined) ?? [];
    const freshHistory = ((fresh as Record<string, unknown>).history as HistorySnapshot[] | undefined) ?? [];
    // A deletion takes its earlier versions with it; any other change adds its own to the newer copy's.
    const deletes = Boolean(now.deleted_at) && !was.deleted_at;
    const known = [...beforeHistory, ...freshHistory];
    const added = afterHistory.filter((snapshot) => !known.some((version) => sameVersion(version, snapshot)));
    out.history = deletes ? afterHistory : pruneHistory([...added, ...freshHistory]);
  }
  return out as T;
}

function rebaseList<T extends { id: string }>(before: T[], after: T[], fresh: T[]): T[] {
  const was = new Map(before.map((record) => [record.id, record]));
  const out = [...fresh];
  for (const record of after) {
    const earlier = was.get(record.id);
    if (earlier && sameValue(earlier, record)) continue;
    const at = out.findIndex((candidate) => candidate.id === record.id);
    if (at < 0) out.push(record);
    else out[at] = earlier ? rebaseRecord(earlier, record, out[at]) : record;
  }
  return out;
}

/**
 * A change made on the copy `before` (giving `after`) made again on `fresh`, a newer copy of the back end's
 * vault: the fields the change set take its values, everything else keeps the newer copy's, and the versions it
 * put in an entry's history join the newer history.
 */
export function rebaseChange(before: VaultDocument, after: VaultDocument, fresh: VaultDocument): VaultDocument {
  return {
    ...fresh,
    vaults: rebaseList(before.vaults, after.vaults, fresh.vaults),
    entries: rebaseList(before.entries, after.entries, fresh.entries),
    stored_passkeys: rebaseList(
      before.stored_passkeys as { id: string }[],
      after.stored_passkeys as { id: string }[],
      fresh.stored_passkeys as { id: string }[],
    ) as VaultDocument["stored_passkeys"],
  };
}
