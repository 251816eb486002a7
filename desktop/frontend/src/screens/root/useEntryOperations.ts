import { useCallback } from "react";
import { chooseBackupPath, exportBackup, generatePassword, type PasswordOptions } from "../../shared/bindings";
import { actionFailedMessage, folderOf } from "../../shared/errors";
import type { GenerationCounter } from "../../shared/guardedAsync";
import { translate } from "../../shared/i18n";
import type { HistorySnapshot, VaultEntry, VaultKind } from "../../shared/types";
import { liveVaults } from "./derived";
import { createVaultRecord, entryFromForm, moveEntry, restoreSnapshot, softDeleteEntry, toggleFavorite, withEntry } from "./vaultChanges";
import type { VaultSession } from "./useVaultSession";
import type { WorkspaceView } from "./useWorkspaceView";

/** The workspace's changes to the vault, each saved whole through the session's save path. */
export function useEntryOperations(guard: GenerationCounter, session: VaultSession, view: WorkspaceView) {
  const { applyChange, vaultRef, vaultPath, setStatusMessage } = session;
  const { selectedEntry, panelMode, editorValues, activeVault, moveEntryId } = view;
  const { setSelectedId, setPanelMode, setSelectedAuthenticatorId, setActiveVaultId, setCreateVaultOpen, setMoveEntryId } = view;
  const setEditorValues = view.actions.setEditorValues;

  const saveEditor = useCallback(async () => {
    if (!editorValues.name.trim()) return;
    const base = panelMode === "edit" ? selectedEntry : null;
    const entry = entryFromForm(editorValues, base, activeVault.id);
    // The editor shows a failure itself and stays open with what was typed.
    await applyChange((current) => withEntry(current, entry), null);
    setSelectedId(entry.id);
    setPanelMode("view");
  }, [editorValues, panelMode, selectedEntry, activeVault.id, applyChange, setSelectedId, setPanelMode]);

  const deleteEntry = useCallback(
    async (id: string) => {
      setSelectedId(null);
      setPanelMode("view");
      await applyChange((current) => softDeleteEntry(current, id), "errors.deleteNotSaved");
    },
    [applyChange, setSelectedId, setPanelMode],
  );

  const favoriteEntry = useCallback((id: string) => applyChange((current) => toggleFavorite(current, id), "errors.favoriteNotSaved"), [applyChange]);

  const restoreFromHistory = useCallback(
    async (snapshot: HistorySnapshot) => {
      if (!selectedEntry) return;
      const id = selectedEntry.id;
      await applyChange((current) => restoreSnapshot(current, id, snapshot), "errors.restoreNotSaved");
    },
    [selectedEntry, applyChange],
  );

  const saveAuthenticator = useCallback(
    async (entry: VaultEntry) => {
      await applyChange((current) => withEntry(current, entry));
      setSelectedAuthenticatorId(entry.id);
    },
    [applyChange, setSelectedAuthenticatorId],
  );

  const generateForEditor = useCallback(
    async (options: PasswordOptions) => {
      const ticket = guard.ticket();
      const password = await generatePassword(options);
      if (ticket.stale) throw new Error("Vault locked during password generation");
      setEditorValues((values) => ({ ...values, password }));
      return password;
    },
    [guard, setEditorValues],
  );

  const createVault = useCallback(
    async (name: string, kind: VaultKind) => {
      const result = createVaultRecord(vaultRef.current, liveVaults(vaultRef.current), name, kind);
      if (result.kind === "none") return;
      setActiveVaultId(result.id);
      setCreateVaultOpen(false);
      if (result.kind === "created") await applyChange(() => result.vault);
    },
    [vaultRef, applyChange, setActiveVaultId, setCreateVaultOpen],
  );

  const moveSelected = useCallback(
    async (vaultId: string) => {
      const id = moveEntryId;
      setMoveEntryId(null);
      if (id) await applyChange((current) => moveEntry(current, id, vaultId), "errors.moveNotSaved");
    },
    [moveEntryId, applyChange, setMoveEntryId],
  );

  const exportVaultBackup = useCallback(async () => {
    let path: string | null = null;
    try {
      path = await chooseBackupPath(`${vaultPath}.backup.json`);
      if (!path) return;
      await exportBackup(path);
      setStatusMessage(translate("settings.backupExported", { path }));
    } catch (reason) {
      // A storage failure here is about the folder the person chose.
      setStatusMessage(actionFailedMessage("errors.exportFailed", reason, {}, path ? folderOf(path) : undefined));
    }
  }, [vaultPath, setStatusMessage]);

  return {
    actions: {
      saveEditor,
      generatePassword: generateForEditor,
      deleteEntry,
      toggleFavorite: favoriteEntry,
      restoreSnapshot: restoreFromHistory,
      saveAuthenticator,
      exportBackup: () => void exportVaultBackup(),
      importEntries: async (entries: VaultEntry[]) => {
        await applyChange((current) => ({ ...current, entries: [...current.entries, ...entries] }));
      },
    },
    // A failed save is already on screen: applyChange shows it before it rejects.
    createVault: (name: string, kind: VaultKind) => void createVault(name, kind).catch(() => undefined),
    moveSelected: (vaultId: string) => void moveSelected(vaultId).catch(() => undefined),
  };
}
