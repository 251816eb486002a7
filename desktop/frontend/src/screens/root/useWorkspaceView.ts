import { useCallback, useEffect, useMemo, useState } from "react";
import type { Category, VaultDocument, VaultEntry } from "../../shared/types";
import { emptyEntryForm, entryToForm, entryVaultId, type EntryForm } from "../../model/items";
import { vaultHealthSummary } from "../../model/strength";
import {
  authenticatorEntries,
  indexEntries,
  liveVaults,
  recordCopy,
  type CategoryFilter,
  type ListTab,
  type Section,
} from "./derived";
import { createSearchStore } from "./searchStore";

export type PanelMode = "view" | "new" | "edit";
export type WorkspaceView = ReturnType<typeof useWorkspaceView>;

/** The sections that show the item list with its detail panel beside it. */
export function showsList(section: Section): boolean {
  return section === "home" || section === "vault" || section === "favorites";
}

/**
 * What the workspace shows of the working copy: the section, the filters and
 * the search, the selected entry and the editor, and the views derived from
 * them.
 */
export function useWorkspaceView(vault: VaultDocument) {
  const [section, setSectionState] = useState<Section>("home");
  const [categoryFilter, setCategoryFilter] = useState<CategoryFilter>("All");
  const [listTab, setListTab] = useState<ListTab>("all");
  const [search] = useState(createSearchStore);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [panelMode, setPanelMode] = useState<PanelMode>("view");
  // A new item asked for on a screen without the list: its editor opens over that screen.
  const [editorOverScreen, setEditorOverScreen] = useState(false);
  const [editorValues, setEditorValues] = useState<EntryForm>(() => emptyEntryForm("Login"));
  const [activeVaultId, setActiveVaultId] = useState("personal");
  const [selectedAuthenticatorId, setSelectedAuthenticatorId] = useState<string | null>(null);
  const [recentCopiedIds, setRecentCopiedIds] = useState<string[]>([]);
  const [securityFindings, setFindings] = useState<unknown[]>([]);
  // Whether a scan has answered since the unlock: until then no alert is known, not none.
  const [securityScanned, setSecurityScanned] = useState(false);
  const setSecurityFindings = useCallback((findings: unknown[]) => {
    setFindings(findings);
    setSecurityScanned(true);
  }, []);
  const [createVaultOpen, setCreateVaultOpen] = useState(false);
  const [moveEntryId, setMoveEntryId] = useState<string | null>(null);

  const vaults = useMemo(() => liveVaults(vault), [vault]);
  const activeVault = vaults.find((record) => record.id === activeVaultId) ?? vaults[0];
  useEffect(() => {
    if (!vaults.some((record) => record.id === activeVaultId)) setActiveVaultId(vaults[0]?.id ?? "personal");
  }, [vaults, activeVaultId]);
  const index = useMemo(() => indexEntries(vault.entries), [vault.entries]);
  const activeEntries = useMemo(() => index.byVault.get(activeVault.id) ?? [], [index, activeVault.id]);
  const scope = section === "favorites" ? index.all : activeEntries;
  const selectedCandidate = selectedId ? index.byId.get(selectedId) ?? null : null;
  const selectedEntry =
    selectedCandidate &&
    (section === "favorites" || section === "authenticator" || entryVaultId(selectedCandidate) === activeVault.id)
      ? selectedCandidate
      : null;
  const recentCopied = useMemo(() => {
    const byId = new Map(scope.map((entry) => [entry.id, entry]));
    return recentCopiedIds.map((id) => byId.get(id)).filter((entry): entry is VaultEntry => Boolean(entry));
  }, [scope, recentCopiedIds]);
  // Shown on their own screens only: an edit in the list does not pay for them.
  const health = useMemo(() => vaultHealthSummary(section === "security" ? activeEntries : []), [section, activeEntries]);
  const authenticators = useMemo(
    () => authenticatorEntries(section === "authenticator" ? activeEntries : []),
    [section, activeEntries],
  );

  /** No entry selected, the panel showing (a sign-in or unlock opened the workspace). */
  const clearSelection = useCallback(() => {
    setSelectedId(null);
    setPanelMode("view");
  }, []);

  const setSection = (next: Section) => {
    setSectionState(next);
    if (next === "favorites") {
      setListTab("favorites");
      setSelectedId(null);
    } else if (next === "authenticator") {
      setSelectedAuthenticatorId(null);
    } else if (next === "home") {
      setListTab("all");
      setCategoryFilter("All");
      setSelectedId(null);
    }
  };

  const selectVault = (id: string) => {
    setSelectedId(null);
    setPanelMode("view");
    setActiveVaultId(id);
    setSectionState("vault");
    setListTab("all");
    setCategoryFilter("All");
  };

  const newItem = useCallback(
    (category?: Category) => {
      setSelectedId(null);
      setEditorValues(emptyEntryForm(category ?? (categoryFilter === "All" ? "Login" : categoryFilter)));
      setPanelMode("new");
      setEditorOverScreen(!showsList(section));
    },
    [categoryFilter, section],
  );

  const editSelected = useCallback(() => {
    if (!selectedEntry) return;
    setEditorValues(entryToForm(selectedEntry));
    setPanelMode("edit");
    setEditorOverScreen(false);
  }, [selectedEntry]);

  const editEntry = useCallback(
    (id: string) => {
      const entry = index.byId.get(id);
      if (!entry) return;
      // From a screen without the list (the authenticator), the editor opens in the home list.
      if (!showsList(section)) {
        setSectionState("home");
        setListTab("all");
        setCategoryFilter("All");
      }
      setSelectedId(id);
      setEditorValues(entryToForm(entry));
      setPanelMode("edit");
      setEditorOverScreen(false);
    },
    [index, section],
  );

  /** Part of the session view's reset; the section, filters and panel mode stay. */
  const reset = useCallback(() => {
    setEditorValues(emptyEntryForm("Login"));
    search.set("");
    setFindings([]);
    setSecurityScanned(false);
    setRecentCopiedIds([]);
    setMoveEntryId(null);
    setSelectedAuthenticatorId(null);
    setSelectedId(null);
    setCreateVaultOpen(false);
    setActiveVaultId("personal");
  }, [search]);

  return {
    state: {
      vaults,
      activeVaultId: activeVault.id,
      index,
      section,
      categoryFilter,
      listTab,
      search,
      scope,
      recentCopied,
      selectedEntry,
      panelMode,
      editorOverScreen: editorOverScreen && panelMode !== "view" && !showsList(section),
      editorValues,
      health,
      authenticators,
      selectedAuthenticatorId,
      securityFindings,
      securityScanned,
    },
    actions: {
      setSection,
      selectVault,
      setCategoryFilter,
      setListTab,
      select: (id: string) => {
        setSelectedId(id);
        setPanelMode("view");
      },
      clearSelection,
      newItem,
      edit: editSelected,
      editEntry,
      cancelEdit: () => setPanelMode("view"),
      setEditorValues,
      selectAuthenticator: setSelectedAuthenticatorId,
      recordCopy: (id: string) => setRecentCopiedIds((ids) => recordCopy(ids, id)),
      moveEntry: (id: string) => setMoveEntryId(id),
      createVault: () => setCreateVaultOpen(true),
      setSecurityFindings,
    },
    activeVault,
    selectedEntry,
    panelMode,
    editorValues,
    createVaultOpen,
    setCreateVaultOpen,
    moveEntryId,
    setMoveEntryId,
    setSelectedId,
    setPanelMode,
    setActiveVaultId,
    setSelectedAuthenticatorId,
    clearSelection,
    reset,
  };
}
