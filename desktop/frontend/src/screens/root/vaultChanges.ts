// The changes the main window makes to its working copy before saving it whole.
import { newId, nowIso, patchVault, pushSnapshot, type EntryForm } from "../../model/items";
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

