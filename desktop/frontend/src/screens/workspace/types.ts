import type { PasswordOptions } from "../../shared/bindings";
import type {
  AgentRegisterPayload,
  AgentRequestPayload,
  Category,
  HistorySnapshot,
  SyncProblem,
  SyncStatus,
  VaultDocument,
  VaultEntry,
  VaultInfo,
} from "../../shared/types";
import type { EntryForm } from "../../model/items";
import type { VaultHealth } from "../../model/strength";
import type { CategoryFilter, EntryIndex, ListTab, Section } from "../root/derived";
import type { SearchStore } from "../root/searchStore";

/** Everything the root hands to the workspace; each screen takes what it needs. */
export interface WorkspaceActions {
  setSection: (section: Section) => void;
  selectVault: (id: string) => void;
  setCategoryFilter: (filter: CategoryFilter) => void;
  setListTab: (tab: ListTab) => void;
  select: (id: string) => void;
  /** No entry shown in the detail panel. */
  clearSelection: () => void;
  newItem: (category?: Category) => void;
  edit: () => void;
  /** Opens the given entry in the editor (selecting it first). */
  editEntry: (id: string) => void;
  cancelEdit: () => void;
  setEditorValues: (update: EntryForm | ((values: EntryForm) => EntryForm)) => void;
  saveEditor: () => Promise<void>;
  generatePassword: (options: PasswordOptions) => Promise<string>;
  deleteEntry: (id: string) => Promise<void>;
  toggleFavorite: (id: string) => Promise<boolean>;
  restoreSnapshot: (snapshot: HistorySnapshot) => Promise<void>;
  saveAuthenticator: (entry: VaultEntry) => Promise<void>;
  selectAuthenticator: (id: string | null) => void;
  recordCopy: (id: string) => void;
  moveEntry: (id: string) => void;
  createVault: () => void;
  exportBackup: () => void;
  lock: () => void;
  refreshVault: () => Promise<void>;
  backEndChanged: () => void;
  setSecurityFindings: (findings: unknown[]) => void;
  syncNow: () => Promise<void>;
  removeAccount: () => Promise<void>;
  masterPasswordChanged: () => void;
  setStatusMessage: (text: string) => void;
  dismissAgentRegisterRequest: () => void;
  dismissAgentRequest: () => void;
  /** Appends new entries to the vault and saves it once. */
  importEntries: (entries: VaultEntry[]) => Promise<void>;
}

/** What the entry menu asks for; the share actions open the sharing dialogs. */
export type EntryAction = "edit" | "share-user" | "share-link" | "quick-share" | "move-environment" | "favorite" | "delete";

export interface ShareRequest {
  mode: "share-user" | "share-link" | "quick-share";
  entry: VaultEntry;
}

/** Dialogs the workspace owns, for any screen to open. */
export interface WorkspaceDialogs {
  share: (request: ShareRequest) => void;
  confirmDelete: (entry: VaultEntry) => void;
  openSettings: () => void;
  openCsvImport: () => void;
}

export interface WorkspaceProps {
  vault: VaultDocument;
  email: string;
  vaultPath: string;
  vaults: VaultInfo[];
  activeVaultId: string;
  index: EntryIndex;
  section: Section;
  categoryFilter: CategoryFilter;
  listTab: ListTab;
  /** The list's search; only the list and its field subscribe. */
  search: SearchStore;
  /** The entries the list filters: the active vault's, or every vault's among the favourites. */
  scope: VaultEntry[];
  recentCopied: VaultEntry[];
  selectedEntry: VaultEntry | null;
  panelMode: "view" | "new" | "edit";
  /** The editor shows over the current screen, which has no detail panel to hold it. */
  editorOverScreen: boolean;
  editorValues: EntryForm;
  statusMessage: string;
  syncStatus: SyncStatus;
  /** What stopped the last sync, until one succeeds. */
  syncProblem?: SyncProblem | null;
  health: VaultHealth;
  authenticators: VaultEntry[];
  selectedAuthenticatorId: string | null;
  securityFindings: unknown[];
  /** A scan has answered since the unlock. */
  securityScanned: boolean;
  agentRegisterRequest: AgentRegisterPayload | null;
  agentRequest: AgentRequestPayload | null;
  actions: WorkspaceActions;
  /** Set by the workspace for its screens; absent above it. */
  dialogs?: WorkspaceDialogs;
}
