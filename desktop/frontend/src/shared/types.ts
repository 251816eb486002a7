// Shapes of the records the back end hands to the page (its webview JSON forms).

export type Category = "Login" | "Card" | "Note" | "Identity";
export type VaultKind = "personal" | "work" | "dev" | "custom";

export interface IdentityFields {
  full_name?: string | null;
  email?: string | null;
  phone?: string | null;
  document_id?: string | null;
  address?: string | null;
}

export interface HistorySnapshot {
  timestamp: string;
  name: string;
  username: string | null;
  password: string | null;
  secret_key: string | null;
  totp_secret: string | null;
  url: string | null;
  notes: string | null;
  category: string;
  favorite: boolean;
  identity: IdentityFields | null;
  [extra: string]: unknown;
}

export interface VaultEntry {
  id: string;
  vault_id?: string | null;
  name: string;
  category: string;
  username?: string | null;
  password?: string | null;
  secret_key?: string | null;
  totp_secret?: string | null;
  url?: string | null;
  notes?: string | null;
  favorite?: boolean;
  identity?: IdentityFields | null;
  updated_at?: string | null;
  deleted_at?: string | null;
  history?: HistorySnapshot[];
  [extra: string]: unknown;
}

/** Every field of an entry that holds what the person typed, each empty. */
export const EMPTY_ENTRY_CONTENT = Object.freeze({
  username: null,
  password: null,
  secret_key: null,
  totp_secret: null,
  url: null,
  notes: null,
  identity: null,
} satisfies Partial<VaultEntry>);

export interface VaultInfo {
  id: string;
  name: string;
  kind?: string | null;
  updated_at?: string | null;
  deleted_at?: string | null;
  [extra: string]: unknown;
}

export interface VaultScoped {
  vault_id?: string | null;
  [extra: string]: unknown;
}

export interface EnvironmentRevision {
  id: string;
  updated_at?: string;
}

export interface VaultDocument {
  vaults: VaultInfo[];
  entries: VaultEntry[];
  stored_passkeys: VaultScoped[];
  attachment_refs: VaultScoped[];
  sharing_keypair: unknown;
  recipient_key_pins: unknown[];
  security_findings: unknown[];
  environment_revisions?: EnvironmentRevision[];
  /** Names the copy the back end handed over; a save names the copy it was made from. */
  view_mark?: string;
  [extra: string]: unknown;
}

export interface TotpCode {
  code: string;
  period: number;
  seconds_remaining: number;
}

export interface PairingRequestPayload {
  pairing_id: string;
  origin?: string | null;
}

export interface AgentRequestPayload {
  request_id: string;
  agent_id: string;
  agent_name: string;
  /** Short fingerprint of the agent's id: a copied name does not copy it. */
  agent_fingerprint?: string;
  /** When the person approved the agent (seconds since 1970); null for the MCP session. */
  agent_registered_at?: number | null;
  command: string;
  args: string[];
  cwd?: string | null;
  domain?: string | null;
  entry_ref?: string | null;
  env_keys: string[];
  created_at?: number;
  /** The absolute program that runs; null when it was not found. */
  program?: string | null;
  /** Extra variables as the agent wrote them: literal values or references, unresolved. */
  env?: Record<string, string>;
  /** The entry whose credentials go in; null when none matched or the vault was locked. */
  entry?: { id: string; name: string | null } | null;
  /** Digest of everything shown, handed back on approval. */
  approval_digest?: string;
  /** Set for a request that waited for the master password. */
  awaiting_unlock?: boolean;
  /** The entry was looked up with the vault open; until then the dialog cannot show it. */
  entry_resolved?: boolean;
}

export interface AgentRegisterPayload {
  register_id: string;
  agent_name: string;
  /** Short fingerprint of the id the agent gets once approved. */
  agent_fingerprint?: string;
  created_at?: number;
}

export interface AvailableUpdate {
  version: string;
  body?: string | null;
  date?: string | null;
  downloadAndInstall: () => Promise<void>;
}

export type SyncStatus = "syncing" | "offline" | "synced";

/** A background sync that failed, as the back end's "sync-error" event carries it. */
export interface SyncFailure {
  error: string;
  kind: string;
  status: number;
}

/** What stopped the last sync, until one succeeds. */
export type SyncProblem = "conflict" | "unreachable" | "no_service" | "stopped" | "failed";
