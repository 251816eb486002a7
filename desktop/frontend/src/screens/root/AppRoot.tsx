import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  acceptPairing,
  approveBridgePairing,
  checkForUpdate,
  chooseBackupPath,
  chooseRecoveryKitPath,
  endSubscription,
  exportBackup,
  exportLocalEncryptedVault,
  exportRecoveryKit,
  generatePassword,
  generateSecretKey,
  getDefaultVaultPath,
  getUnlockedVault,
  installUpdateAndRestart,
  isDeviceReady,
  lockVault,
  loginAndSyncVault,
  onAgentRegisterRequest,
  onAgentRequest,
  onPairingRequest,
  onSyncStatus,
  onVaultLocked,
  onVaultSynced,
  onVaultUnlocked,
  recordUserActivity,
  registerUser,
  removeAccountFromDevice,
  replaceLocalVaultFromRemote,
  restoreCloudSession,
  saveVault,
  syncVault,
  unlockCloudVault,
  type PasswordOptions,
} from "../../shared/bindings";
import { friendlyErrorMessage, saveFailureMessage } from "../../shared/errors";
import { parsePairingCode } from "../../shared/helpers";
import { useLanguage } from "../../shared/i18n";
import type {
  AgentRegisterPayload,
  AgentRequestPayload,
  AvailableUpdate,
  Category,
  HistorySnapshot,
  PairingRequestPayload,
  SyncStatus,
  VaultDocument,
  VaultEntry,
  VaultKind,
} from "../../shared/types";
import {
  emptyEntryForm,
  emptyVault,
  entryToForm,
  entryVaultId,
  isLocalVaultBlocked,
  localVaultBlockedReason,
  normalizeVault,
  waitTwoFrames,
  type EntryForm,
} from "../../model/items";
import { vaultHealthSummary } from "../../model/strength";
import { AuthScreen, type AuthMode, type AuthSubmission } from "../auth/AuthScreen";
import { Workspace } from "../workspace/Workspace";
import { UpdateNotice } from "../update/UpdateNotice";
import { PairingRequestDialog } from "../dialogs/PairingRequestDialog";
import { VaultRecordDialog } from "../dialogs/VaultRecordDialog";
import { PasswordPromptDialog } from "../dialogs/PasswordPromptDialog";
import {
  authenticatorEntries,
  indexEntries,
  liveVaults,
  recordCopy,
  visibleEntries,
  type CategoryFilter,
  type ListTab,
  type Section,
} from "./derived";
import {
  createVaultRecord,
  entryFromForm,
  moveEntry,
  restoreSnapshot,
  softDeleteEntry,
  toggleFavorite,
  withEntry,
} from "./vaultChanges";

const ACTIVITY_EVERY_MS = 10_000;
const FOCUS_SYNC_EVERY_MS = 15_000;
const UPDATE_CHECK_AFTER_MS = 2_000;
const PAIRING_LIFETIME_MS = 120_000;
const APPROVAL_ATTEMPTS = 60;
const APPROVAL_PAUSE_MS = 2_000;

const store = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Storage unavailable: the value lives in the page only.
    }
  },
  remove(key: string) {
    try {
      window.localStorage.removeItem(key);
    } catch {
      // Nothing stored anyway.
    }
  },
};

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

interface PendingPairing extends PairingRequestPayload {
  receivedAt: number;
}

export function AppRoot() {
  const { t } = useLanguage();
  const [vault, setVaultState] = useState<VaultDocument>(emptyVault);
  const [unlocked, setUnlocked] = useState(false);
  const [authMode, setAuthMode] = useState<AuthMode>("login");
  const [deviceReady, setDeviceReady] = useState(false);
  const [email, setEmail] = useState(() => store.get("quarn_email") ?? "");
  const [vaultPath, setVaultPath] = useState("");
  const [authError, setAuthError] = useState("");
  const [blockedReason, setBlockedReason] = useState("");
  const [authBusy, setAuthBusy] = useState(false);
  const [authBusyMessage, setAuthBusyMessage] = useState("");
  const [registrationSecretKey, setRegistrationSecretKey] = useState("");
  const [pairingCodeInput, setPairingCodeInput] = useState("");
  const [pairingPolling, setPairingPolling] = useState(false);
  const [statusMessage, setStatusMessage] = useState("");
  const [syncStatus, setSyncStatus] = useState<SyncStatus>("synced");
  const [section, setSection] = useState<Section>("home");
  const [categoryFilter, setCategoryFilter] = useState<CategoryFilter>("All");
  const [listTab, setListTab] = useState<ListTab>("all");
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [panelMode, setPanelMode] = useState<"view" | "new" | "edit">("view");
  const [editorValues, setEditorValues] = useState<EntryForm>(() => emptyEntryForm("Login"));
  const [activeVaultId, setActiveVaultId] = useState("personal");
  const [selectedAuthenticatorId, setSelectedAuthenticatorId] = useState<string | null>(null);
  const [recentCopiedIds, setRecentCopiedIds] = useState<string[]>([]);
  const [securityFindings, setSecurityFindings] = useState<unknown[]>([]);
  const [createVaultOpen, setCreateVaultOpen] = useState(false);
  const [moveEntryId, setMoveEntryId] = useState<string | null>(null);
  const [agentRegisterRequest, setAgentRegisterRequest] = useState<AgentRegisterPayload | null>(null);
  const [agentRequest, setAgentRequest] = useState<AgentRequestPayload | null>(null);
  const [pairingRequest, setPairingRequest] = useState<PendingPairing | null>(null);
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [installing, setInstalling] = useState(false);

  const generation = useRef(0);
  const authInFlight = useRef(false);
  const vaultRef = useRef<VaultDocument>(emptyVault);
  const emailRef = useRef(email);
  emailRef.current = email;
  const unlockedRef = useRef(unlocked);
  unlockedRef.current = unlocked;
  const stale = useRef(false);
  const refreshing = useRef<Promise<void> | null>(null);
  const lastActivity = useRef(0);
  const focusSync = useRef({ inFlight: false, last: 0 });

  const setVault = useCallback((next: VaultDocument) => {
    vaultRef.current = next;
    setVaultState(next);
  }, []);
  const bumpGeneration = () => {
    generation.current += 1;
    return generation.current;
  };

  // Session view ---------------------------------------------------------
  const resetSessionView = useCallback(() => {
    setVault(emptyVault);
    stale.current = false;
    setUnlocked(false);
    setEditorValues(emptyEntryForm("Login"));
    setRegistrationSecretKey("");
    setPairingCodeInput("");
    setSearch("");
    setStatusMessage("");
    setAuthError("");
    setPairingPolling(false);
    setSecurityFindings([]);
    setRecentCopiedIds([]);
    setMoveEntryId(null);
    setAgentRegisterRequest(null);
    setAgentRequest(null);
    setSelectedAuthenticatorId(null);
    setSelectedId(null);
    setCreateVaultOpen(false);
    setActiveVaultId("personal");
  }, [setVault]);

  const restoreAccountView = useCallback(async (candidate: string, atGeneration = generation.current) => {
    const account = candidate.trim();
    if (!account || authInFlight.current) return;
    try {
      await restoreCloudSession(account);
      if (generation.current !== atGeneration) return;
      const ready = await isDeviceReady(account);
      if (generation.current !== atGeneration) return;
      setEmail(account);
      store.set("quarn_email", account);
      setDeviceReady(ready);
      setAuthMode(ready ? "unlock" : "login");
    } catch {
      // The sign-in card stays; the person can sign in again.
    }
  }, []);

  const onLocked = useCallback(() => {
    const atGeneration = bumpGeneration();
    resetSessionView();
    setAuthMode("login");
    void restoreAccountView(emailRef.current || store.get("quarn_email") || "", atGeneration);
  }, [resetSessionView, restoreAccountView]);

  // Refresh from the back end -------------------------------------------
  const refreshVault = useCallback((): Promise<void> => {
    const atGeneration = generation.current;
    const run: Promise<void> = getUnlockedVault()
      .then((fresh) => {
        if (fresh && generation.current === atGeneration) {
          setVault(normalizeVault(fresh));
          stale.current = false;
        }
      })
      .finally(() => {
        if (refreshing.current === run) refreshing.current = null;
      });
    refreshing.current = run;
    return run;
  }, [setVault]);

  const backEndChanged = useCallback(() => {
    stale.current = true;
    refreshVault().catch(() => undefined);
  }, [refreshVault]);

  // Start-up ------------------------------------------------------------
  useEffect(() => {
    const subscriptions = [
      onVaultUnlocked(() => {
        const atGeneration = generation.current;
        getUnlockedVault()
          .then((fresh) => {
            if (!fresh || generation.current !== atGeneration) return;
            setVault(normalizeVault(fresh));
            stale.current = false;
            setUnlocked(true);
            setDeviceReady(true);
          })
          .catch(() => undefined);
      }),
      onVaultLocked(() => onLocked()),
      onPairingRequest((payload) => {
        if (payload && typeof payload.pairing_id === "string") setPairingRequest({ ...payload, receivedAt: Date.now() });
      }),
      onAgentRegisterRequest((payload) => setAgentRegisterRequest(payload)),
      onAgentRequest((payload) => setAgentRequest(payload)),
    ];
    getDefaultVaultPath()
      .then((path) => setVaultPath(path))
      .catch(() => setVaultPath("pemberdax.vault.json"));
    // The account view for a stored e-mail is restored by the effect below.
    let alive = true;
    const updateTimer = window.setTimeout(() => {
      checkForUpdate()
        .then((found) => {
          if (alive && found) setUpdate(found);
        })
        .catch(() => undefined);
    }, UPDATE_CHECK_AFTER_MS);
    store.remove("quarn_vaults");
    store.remove("quarn_vault_name");
    return () => {
      alive = false;
      window.clearTimeout(updateTimer);
      subscriptions.forEach(endSubscription);
    };
  }, [onLocked, restoreAccountView, setVault]);

  useEffect(() => {
    const subscriptions = [
      onVaultSynced(() => backEndChanged()),
      onSyncStatus((status) => setSyncStatus(status)),
    ];
    return () => subscriptions.forEach(endSubscription);
  }, [email, vaultPath, backEndChanged]);

  useEffect(() => {
    if (!unlocked && email.trim()) void restoreAccountView(email);
  }, [unlocked, email, restoreAccountView]);

  // Activity reports and focus sync --------------------------------------
  useEffect(() => {
    if (!unlocked) return;
    const report = () => {
      const now = Date.now();
      if (lastActivity.current && now - lastActivity.current < ACTIVITY_EVERY_MS) return;
      lastActivity.current = now;
      recordUserActivity().catch(() => undefined);
    };
    const options = { passive: true } as const;
    window.addEventListener("mousedown", report, options);
    window.addEventListener("keydown", report, options);
    window.addEventListener("touchstart", report, options);
    return () => {
      window.removeEventListener("mousedown", report);
      window.removeEventListener("keydown", report);
      window.removeEventListener("touchstart", report);
    };
  }, [unlocked]);

  useEffect(() => {
    if (!unlocked || !email) return;
    const start = () => {
      const state = focusSync.current;
      const now = Date.now();
      if (state.inFlight || (state.last && now - state.last < FOCUS_SYNC_EVERY_MS)) return;
      state.last = now;
      state.inFlight = true;
      const atGeneration = generation.current;
      syncVault({ email, path: vaultPath, force: false })
        .then((fresh) => {
          if (fresh && generation.current === atGeneration) {
            setVault(normalizeVault(fresh));
            stale.current = false;
          }
        })
        .catch(() => undefined)
        .finally(() => {
          state.inFlight = false;
        });
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") start();
    };
    window.addEventListener("focus", start);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", start);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [unlocked, email, vaultPath, setVault]);

  // Derived views ---------------------------------------------------------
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
  const visible = useMemo(
    () => visibleEntries(scope, { category: categoryFilter, listTab, search }),
    [scope, categoryFilter, listTab, search],
  );
  const recentCopied = useMemo(() => {
    const byId = new Map(scope.map((entry) => [entry.id, entry]));
    return recentCopiedIds.map((id) => byId.get(id)).filter((entry): entry is VaultEntry => Boolean(entry));
  }, [scope, recentCopiedIds]);
  const health = useMemo(() => vaultHealthSummary(activeEntries), [activeEntries]);
  const authenticators = useMemo(() => authenticatorEntries(activeEntries), [activeEntries]);

  // Save path -------------------------------------------------------------
  /** Applies a change to the working copy and saves the whole vault at once. */
  const applyChange = useCallback(
    async (change: (current: VaultDocument) => VaultDocument | null): Promise<boolean> => {
      // A change the back end told us of must reach the working copy before
      // this save, or the save would write the older copy over it.
      if (stale.current || refreshing.current) {
        await (refreshing.current ?? refreshVault()).catch(() => undefined);
      }
      const next = change(vaultRef.current);
      if (!next) return false;
      setVault(next);
      try {
        await saveVault(next);
        return true;
      } catch (reason) {
        setStatusMessage(saveFailureMessage(reason));
        throw reason;
      }
    },
    [refreshVault, setVault],
  );

  const saveEditor = useCallback(async () => {
    if (!editorValues.name.trim()) return;
    const base = panelMode === "edit" ? selectedEntry : null;
    const entry = entryFromForm(editorValues, base, activeVault.id);
    await applyChange((current) => withEntry(current, entry));
    setSelectedId(entry.id);
    setPanelMode("view");
  }, [editorValues, panelMode, selectedEntry, activeVault.id, applyChange]);

  const deleteEntry = useCallback(
    async (id: string) => {
      setSelectedId(null);
      setPanelMode("view");
      await applyChange((current) => softDeleteEntry(current, id));
    },
    [applyChange],
  );

  const favoriteEntry = useCallback((id: string) => applyChange((current) => toggleFavorite(current, id)), [applyChange]);

  const restoreFromHistory = useCallback(
    async (snapshot: HistorySnapshot) => {
      if (!selectedEntry) return;
      const id = selectedEntry.id;
      await applyChange((current) => restoreSnapshot(current, id, snapshot));
    },
    [selectedEntry, applyChange],
  );

  const saveAuthenticator = useCallback(
    async (entry: VaultEntry) => {
      await applyChange((current) => withEntry(current, entry));
      setSelectedAuthenticatorId(entry.id);
    },
    [applyChange],
  );

  const newItem = useCallback(
    (category?: Category) => {
      setSelectedId(null);
      setEditorValues(emptyEntryForm(category ?? (categoryFilter === "All" ? "Login" : categoryFilter)));
      setPanelMode("new");
    },
    [categoryFilter],
  );

  const editSelected = useCallback(() => {
    if (!selectedEntry) return;
    setEditorValues(entryToForm(selectedEntry));
    setPanelMode("edit");
  }, [selectedEntry]);

  const generateForEditor = useCallback(async (options: PasswordOptions) => {
    const atGeneration = generation.current;
    const password = await generatePassword(options);
    if (generation.current !== atGeneration) throw new Error("Vault locked during password generation");
    setEditorValues((values) => ({ ...values, password }));
    return password;
  }, []);

  const createVault = useCallback(
    async (name: string, kind: VaultKind) => {
      const result = createVaultRecord(vaultRef.current, liveVaults(vaultRef.current), name, kind);
      if (result.kind === "none") return;
      setActiveVaultId(result.id);
      setCreateVaultOpen(false);
      if (result.kind === "created") await applyChange(() => result.vault);
    },
    [applyChange],
  );

  const moveSelected = useCallback(
    async (vaultId: string) => {
      const id = moveEntryId;
      setMoveEntryId(null);
      if (id) await applyChange((current) => moveEntry(current, id, vaultId));
    },
    [moveEntryId, applyChange],
  );

  const exportVaultBackup = useCallback(async () => {
    const path = await chooseBackupPath(`${vaultPath}.backup.json`);
    if (!path) return;
    await exportBackup(path);
    setStatusMessage("Backup criptografado exportado.");
  }, [vaultPath]);

  // Locking and accounts --------------------------------------------------
  const lock = useCallback(async () => {
    bumpGeneration();
    try {
      await lockVault();
    } catch (reason) {
      console.error(reason);
    }
    onLocked();
  }, [onLocked]);

  const switchAccount = useCallback(async () => {
    bumpGeneration();
    resetSessionView();
    const account = email.trim();
    try {
      if (account) await removeAccountFromDevice(account);
    } catch {
      return;
    }
    store.remove("quarn_email");
    setEmail("");
    setDeviceReady(false);
    setAuthMode("login");
    setAuthError("");
  }, [email, resetSessionView]);

  const removeAccount = useCallback(async () => {
    bumpGeneration();
    resetSessionView();
    try {
      await removeAccountFromDevice(email);
    } catch {
      return;
    }
    store.remove("quarn_email");
    setDeviceReady(false);
    setAuthMode("login");
  }, [email, resetSessionView]);

  const syncFromSettings = useCallback(async () => {
    if (!email || !vaultPath) return;
    const atGeneration = generation.current;
    try {
      const fresh = await syncVault({ email, path: vaultPath, force: true });
      if (fresh && generation.current === atGeneration) setVault(normalizeVault(fresh));
    } catch (reason) {
      console.error("Sync silencioso falhou:", reason);
    }
  }, [email, vaultPath, setVault]);

  // Sign-in flows ----------------------------------------------------------
  useEffect(() => {
    if (authMode !== "register" || registrationSecretKey) return;
    const atGeneration = generation.current;
    generateSecretKey()
      .then((key) => {
        if (generation.current === atGeneration) setRegistrationSecretKey(key);
      })
      .catch(() => undefined);
  }, [authMode, registrationSecretKey]);

  const submitAuth = useCallback(
    async (mode: AuthMode, form: AuthSubmission) => {
      authInFlight.current = true;
      const atGeneration = generation.current;
      const moved = () => generation.current !== atGeneration;
      setAuthError("");
      const password = form.password ?? "";
      const account = (form.email ?? email).trim();
      const secretKey = (form.secretKey ?? "").trim();
      const path = (form.path ?? vaultPath).trim();
      const say = async (message: string) => {
        setAuthBusyMessage(message);
        await waitTwoFrames();
      };
      try {
        if (!password) {
          setAuthError(t("common.enterMasterPasswordShort"));
          return;
        }
        setAuthBusy(true);
        await say(t("common.validatingData"));
        let opened: VaultDocument;
        if (mode === "unlock") {
          await say(t("common.unlockingVault"));
          setBlockedReason("");
          opened = await unlockCloudVault({ email: account, password, path: path || null });
          if (moved()) return;
          await say(t("common.vaultUnlocked"));
        } else if (mode === "pair") {
          await say(t("common.connectingDevice"));
          const code = parsePairingCode(pairingCodeInput || form.pairingId || "");
          if (!code.pairingId) return setAuthError(t("common.enterPairingCode"));
          if (!code.pairingSecret) return setAuthError(t("common.pairingPayloadHint"));
          if (!account) return setAuthError(t("common.enterEmail"));
          await acceptPairing({ email: account, pairingId: code.pairingId, pairingSecret: code.pairingSecret });
          if (moved()) return;
          await say(t("common.syncingVault"));
          opened = await syncVault({ email: account, path, password, secretKey: secretKey || null, force: true });
          if (moved()) return;
        } else if (mode === "login") {
          if (!secretKey) return setAuthError(t("common.enterSecretKey"));
          await say(t("common.authenticatingDevice"));
          opened = await loginAndSyncVault({ email: account, password, secretKey, path: path || null });
          if (moved()) return;
          await say(t("common.vaultUnlocked"));
        } else {
          if (password !== (form.passwordConfirm ?? "")) return setAuthError("As senhas nao coincidem.");
          if (!form.recoveryConfirmed) return setAuthError(t("common.confirmRecoveryKit"));
          if (!registrationSecretKey) return setAuthError(t("common.waitSecretKey"));
          await say(t("common.creatingAccount"));
          await registerUser({
            email: account,
            password,
            secretKey: registrationSecretKey,
            vaultPath: path || null,
            saveRecoveryKit: Boolean(form.saveRecoveryKit),
            includeMasterPasswordInRecovery: Boolean(form.includeMasterPasswordInRecovery),
          });
          if (moved()) return;
          await say(t("common.uploadingVault"));
          opened = await syncVault({ email: account, path, password, secretKey: registrationSecretKey, force: true });
          if (moved()) return;
        }
        setVault(normalizeVault(opened));
        stale.current = false;
        setEmail(account);
        store.set("quarn_email", account);
        setDeviceReady(true);
        if (path) setVaultPath(path);
        setUnlocked(true);
        setSelectedId(null);
        setPanelMode("view");
      } catch (reason) {
        if (moved()) return;
        const raw = String(reason instanceof Error ? reason.message : reason ?? "").trim();
        if (mode === "unlock" && isLocalVaultBlocked(raw)) {
          setBlockedReason(localVaultBlockedReason(raw));
          setAuthError(t("auth.localVaultBlockedTitle"));
        } else if (
          (mode === "unlock" && /device is not ready|no registered session|no local credential|nao tem a Secret Key salva/i.test(raw)) ||
          ((mode === "unlock" || mode === "login") && /cloud session expired|token refresh failed/i.test(raw))
        ) {
          setDeviceReady(false);
          setAuthMode("login");
          setAuthError(t("common.sessionRestoreFailed"));
        } else {
          setAuthError(friendlyErrorMessage(reason));
        }
      } finally {
        authInFlight.current = false;
        setAuthBusy(false);
        setAuthBusyMessage("");
      }
    },
    [email, vaultPath, pairingCodeInput, registrationSecretKey, setVault, t],
  );

  const waitForApproval = useCallback(
    async (typedEmail: string | null) => {
      const code = parsePairingCode(pairingCodeInput);
      const account = (typedEmail ?? email).trim();
      if (!code.pairingId || !code.pairingSecret || !account) return;
      const atGeneration = generation.current;
      setPairingPolling(true);
      try {
        for (let attempt = 0; attempt < APPROVAL_ATTEMPTS; attempt++) {
          if (generation.current !== atGeneration) return;
          try {
            await acceptPairing({ email: account, pairingId: code.pairingId, pairingSecret: code.pairingSecret });
            if (generation.current === atGeneration) {
              setEmail(account);
              setAuthMode("unlock");
            }
            return;
          } catch (reason) {
            const text = String(reason).toLowerCase();
            if (text.includes("expired") || text.includes("consumed") || text.includes("missing pairing")) return;
          }
          await sleep(APPROVAL_PAUSE_MS);
        }
      } finally {
        setPairingPolling(false);
      }
    },
    [pairingCodeInput, email],
  );

  const exportKit = useCallback(
    async (form: { email?: string; password?: string; includeMasterPassword: boolean }) => {
      setAuthError("");
      const account = (form.email ?? "").trim() || email;
      const secretKey = registrationSecretKey.trim();
      if (!secretKey) {
        setAuthError(t("common.waitSecretKeyShort"));
        return;
      }
      const path = await chooseRecoveryKitPath(account);
      if (!path) return;
      try {
        await exportRecoveryKit({
          path,
          email: account,
          secretKey,
          includePassword: form.includeMasterPassword,
          password: form.password ? form.password : null,
        });
        setAuthError(t("common.recoveryKitExported"));
      } catch {
        // The person can export again; nothing was written.
      }
    },
    [email, registrationSecretKey, t],
  );

  const exportBlockedVault = useCallback(async () => {
    const path = await chooseBackupPath(email || "vault");
    if (!path) return;
    try {
      await exportLocalEncryptedVault(path, vaultPath || null);
      setStatusMessage(t("auth.exportLocalVault"));
    } catch {
      // Left as it was; the person may pick another place.
    }
  }, [email, vaultPath, t]);

  const [passwordPromptOpen, setPasswordPromptOpen] = useState(false);
  const replaceBlockedVault = useCallback(async (password: string) => {
    setPasswordPromptOpen(false);
    if (!password) return;
    const atGeneration = generation.current;
    setAuthBusy(true);
    try {
      const backup = await replaceLocalVaultFromRemote({ email, password, path: vaultPath || null });
      if (generation.current !== atGeneration) return;
      setBlockedReason("");
      setAuthError(backup ? `${t("auth.replaceFromRemoteDone")} (${backup})` : t("auth.replaceFromRemoteDone"));
    } catch (reason) {
      if (generation.current === atGeneration) setAuthError(friendlyErrorMessage(reason));
    } finally {
      if (generation.current === atGeneration) setAuthBusy(false);
    }
  }, [email, vaultPath, t]);

  // Pairing requests from the browser extension ----------------------------
  const pairingShown = pairingRequest && Date.now() - pairingRequest.receivedAt < PAIRING_LIFETIME_MS ? pairingRequest : null;
  useEffect(() => {
    if (!pairingRequest) return;
    const left = PAIRING_LIFETIME_MS - (Date.now() - pairingRequest.receivedAt);
    const timer = window.setTimeout(() => setPairingRequest(null), Math.max(0, left));
    return () => window.clearTimeout(timer);
  }, [pairingRequest]);

  const approveExtensionPairing = useCallback(async () => {
    const request = pairingRequest;
    setPairingRequest(null);
    if (!request) return;
    try {
      await approveBridgePairing(request.pairing_id);
      setStatusMessage(t("pairing.approved"));
    } catch (reason) {
      setStatusMessage(friendlyErrorMessage(reason));
    }
  }, [pairingRequest, t]);

  const installUpdate = useCallback(async () => {
    if (!update) return;
    setInstalling(true);
    try {
      await installUpdateAndRestart(update);
    } catch (reason) {
      setStatusMessage(friendlyErrorMessage(reason));
      setInstalling(false);
    }
  }, [update]);

  if (!unlocked) {
    return (
      <>
      <AuthScreen
        mode={authMode}
        setMode={(mode) => {
          setAuthMode(mode);
          setDeviceReady(false);
        }}
        deviceReady={deviceReady}
        email={email}
        vaultPath={vaultPath}
        authError={authError}
        blockedReason={blockedReason}
        busy={authBusy}
        busyMessage={authBusyMessage}
        registrationSecretKey={registrationSecretKey}
        pairingCodeInput={pairingCodeInput}
        setPairingCodeInput={setPairingCodeInput}
        pairingPolling={pairingPolling}
        onSubmit={submitAuth}
        onWaitForApproval={waitForApproval}
        onExportRecoveryKit={exportKit}
        onUseAnotherAccount={switchAccount}
        onExportLocalVault={exportBlockedVault}
        onReplaceFromRemote={async () => setPasswordPromptOpen(true)}
      />
      <PasswordPromptDialog
        open={passwordPromptOpen}
        title={t("auth.replaceFromRemote")}
        onSubmit={(password) => void replaceBlockedVault(password)}
        onCancel={() => setPasswordPromptOpen(false)}
      />
      </>
    );
  }

  return (
    <>
      <Workspace
        vault={vault}
        email={email}
        vaultPath={vaultPath}
        vaults={vaults}
        activeVaultId={activeVault.id}
        index={index}
        section={section}
        categoryFilter={categoryFilter}
        listTab={listTab}
        search={search}
        visible={visible}
        recentCopied={recentCopied}
        selectedEntry={selectedEntry}
        panelMode={panelMode}
        editorValues={editorValues}
        statusMessage={statusMessage}
        syncStatus={syncStatus}
        health={health}
        authenticators={authenticators}
        selectedAuthenticatorId={selectedAuthenticatorId}
        securityFindings={securityFindings}
        agentRegisterRequest={agentRegisterRequest}
        agentRequest={agentRequest}
        actions={{
          setSection: (next) => {
            setSection(next);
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
          },
          selectVault: (id) => {
            setSelectedId(null);
            setPanelMode("view");
            setActiveVaultId(id);
            setSection("vault");
            setListTab("all");
            setCategoryFilter("All");
          },
          setCategoryFilter,
          setListTab,
          setSearch,
          select: (id) => {
            setSelectedId(id);
            setPanelMode("view");
          },
          newItem,
          edit: editSelected,
          cancelEdit: () => setPanelMode("view"),
          setEditorValues,
          saveEditor,
          generatePassword: generateForEditor,
          deleteEntry,
          toggleFavorite: favoriteEntry,
          restoreSnapshot: restoreFromHistory,
          saveAuthenticator,
          selectAuthenticator: setSelectedAuthenticatorId,
          recordCopy: (id) => setRecentCopiedIds((ids) => recordCopy(ids, id)),
          moveEntry: (id) => setMoveEntryId(id),
          createVault: () => setCreateVaultOpen(true),
          exportBackup: () => void exportVaultBackup().catch(() => undefined),
          lock: () => void lock(),
          refreshVault: () => refreshVault(),
          backEndChanged,
          setSecurityFindings,
          syncNow: syncFromSettings,
          removeAccount,
          masterPasswordChanged: () => setStatusMessage(t("common.masterPasswordUpdated")),
          setStatusMessage,
          dismissAgentRegisterRequest: () => setAgentRegisterRequest(null),
          dismissAgentRequest: () => setAgentRequest(null),
          editEntry: (entry) => {
            setSection("home");
            setListTab("all");
            setCategoryFilter("All");
            setSelectedId(entry.id);
            setEditorValues(entryToForm(entry));
            setPanelMode("edit");
          },
          importEntries: async (entries) => {
            await applyChange((current) => ({ ...current, entries: [...current.entries, ...entries] }));
          },
        }}
      />
      <VaultRecordDialog
        open={createVaultOpen}
        onClose={() => setCreateVaultOpen(false)}
        onCreate={(name, kind) => void createVault(name, kind).catch(() => undefined)}
        moveEntry={moveEntryId ? index.byId.get(moveEntryId) ?? null : null}
        vaults={vaults}
        onCloseMove={() => setMoveEntryId(null)}
        onMove={(vaultId) => void moveSelected(vaultId).catch(() => undefined)}
      />
      <PairingRequestDialog
        request={pairingShown}
        onApprove={() => void approveExtensionPairing()}
        onDismiss={() => setPairingRequest(null)}
      />
      <UpdateNotice
        update={update}
        installing={installing}
        onInstall={() => void installUpdate()}
        onLater={() => setUpdate(null)}
      />
    </>
  );
}
