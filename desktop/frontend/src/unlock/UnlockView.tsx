import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Globe, ShieldCheck, TerminalSquare } from "lucide-react";
import {
  approveBridgePairing,
  denyAgentRequest,
  endSubscription,
  getDefaultVaultPath,
  hideUnlockWindow,
  isDeviceReady,
  isUnlocked,
  onAgentUnlockRequest,
  onPairingRequest,
  onSyncStatus,
  onUnlockFocus,
  onVaultLocked,
  onVaultSynced,
  onVaultUnlocked,
  openMainWindow,
  presentAgentRequestAfterUnlock,
  pageReady,
  pageReadyOnceDrawn,
  restoreCloudSession,
  unlockCloudVault,
  unlockVault,
} from "../shared/bindings";
import { Button, Form, Logo, PasswordInput, Spinner } from "../shared/controls";
import { actionFailedMessage, friendlyErrorMessage, WAITING_GONE } from "../shared/errors";
import { useLanguage, type TextKey } from "../shared/i18n";
import { pageStart } from "../shared/pageRecovery";
import { EMAIL_KEY, readStored } from "../shared/storage";
import type { AgentRequestPayload, PairingRequestPayload } from "../shared/types";
import { isLocalAccount, localVaultErrorMessage } from "../screens/auth/localVault";

export type UnlockPhase = "loading" | "setup-required" | "unlock" | "syncing" | "done";

const HIDE_AFTER_FOUND_MS = 900;
const HIDE_AFTER_SUBMIT_MS = 1400;

// What became of a waiting request is the person's next step: the sync
// that follows the unlock does not write over it.
function afterSyncStatus(current: TextKey, next: TextKey): TextKey {
  return current === "unlock.agentRequestInApp" || current === "unlock.agentRequestFailed" ? current : next;
}

function storedEmail(): string {
  return (readStored(EMAIL_KEY) ?? "").trim();
}

export function AgentRequestDetails({ request }: { request: AgentRequestPayload }) {
  const { t } = useLanguage();
  const item = request.entry_ref || request.domain || t("common.noReference");
  const command = [request.command, ...(request.args ?? [])].join(" ");
  return (
    <dl className="unlockw-details">
      <dt>{t("common.agent")}</dt>
      <dd data-user-text>{request.agent_name}</dd>
      <dt>{t("common.item")}</dt>
      <dd>{item}</dd>
      <dt>{t("common.command")}</dt>
      <dd className="mono">{command}</dd>
      {request.env_keys?.length ? (
        <>
          <dt>{t("unlock.variables")}</dt>
          <dd className="mono">{request.env_keys.join(", ")}</dd>
        </>
      ) : null}
    </dl>
  );
}

function AgentRequestSection({ request, children }: { request: AgentRequestPayload; children?: ReactNode }) {
  const { t } = useLanguage();
  return (
    <section className="unlockw-request" data-testid="agent-unlock-request">
      <div className="unlockw-request__title">
        <TerminalSquare aria-hidden />
        <span>{t("unlock.agentRequestTitle")}</span>
      </div>
      <p className="muted unlockw-small">{t("unlock.agentRequestOneTime")}</p>
      <AgentRequestDetails request={request} />
      {children}
    </section>
  );
}

export function UnlockView() {
  const { t } = useLanguage();
  const [start] = useState(pageStart);
  // A standby shows the unlock going on, never the form, until the program
  // hands it the window the vault was opened in; it then carries on where
  // that page left off.
  const standby = useRef(start === "standby");
  const [phase, setPhase] = useState<UnlockPhase>(standby.current ? "syncing" : "loading");
  const [email, setEmail] = useState("");
  const [vaultPath, setVaultPath] = useState("");
  const [password, setPassword] = useState("");
  // Asked for only by a local vault, whose Secret Key this device does not keep.
  const [secretKey, setSecretKey] = useState("");
  const local = isLocalAccount(email);
  const [error, setError] = useState("");
  const [statusKey, setStatusKey] = useState<TextKey>("common.unlockingVault");
  const recovered = start === "recovered";
  const [pairing, setPairing] = useState<PairingRequestPayload | null>(null);
  const [agentRequest, setAgentRequest] = useState<AgentRequestPayload | null>(null);
  const [busy, setBusy] = useState(false);
  const passwordRef = useRef<HTMLInputElement>(null);
  const pendingRef = useRef({ pairing, agentRequest });
  pendingRef.current = { pairing, agentRequest };

  const hideLater = useCallback((ms: number) => {
    window.setTimeout(() => {
      // A request that still waits for the person's decision keeps the window up.
      if (pendingRef.current.pairing || pendingRef.current.agentRequest) return;
      // What the person asked for is done; a window that failed to hide stays
      // up, showing that result, and can be closed.
      hideUnlockWindow().catch(() => undefined);
    }, ms);
  }, []);

  const refresh = useCallback(async () => {
    if (standby.current) return;
    setError("");
    setPhase("loading");
    let unlocked: boolean;
    try {
      unlocked = await isUnlocked();
    } catch (reason) {
      setError(friendlyErrorMessage(reason));
      setPhase("setup-required");
      return;
    }
    if (unlocked) {
      setPhase("done");
      setStatusKey("common.vaultUnlocked");
      hideLater(HIDE_AFTER_FOUND_MS);
      return;
    }
    const account = storedEmail();
    if (!account) {
      setPhase("setup-required");
      return;
    }
    if (isLocalAccount(account)) {
      try {
        setVaultPath(await getDefaultVaultPath());
        setEmail(account);
        setPhase("unlock");
      } catch (reason) {
        setError(friendlyErrorMessage(reason));
        setPhase("setup-required");
      }
      return;
    }
    try {
      const path = await getDefaultVaultPath();
      setVaultPath(path);
      setEmail(account);
      await restoreCloudSession(account);
      const ready = await isDeviceReady(account);
      setPhase(ready ? "unlock" : "setup-required");
    } catch (reason) {
      setError(friendlyErrorMessage(reason));
      setPhase("setup-required");
    }
  }, [hideLater]);

  useEffect(() => {
    const showSyncStatus = (key: TextKey) => setStatusKey((current) => afterSyncStatus(current, key));
    const subscriptions = [
      onPairingRequest((payload) => setPairing(payload)),
      onAgentUnlockRequest((payload) => {
        setAgentRequest(payload);
        setPassword("");
        void refresh();
      }),
      onUnlockFocus(() => void refresh()),
      onVaultLocked(() => {
        setPassword("");
        setSecretKey("");
        void refresh();
      }),
      onSyncStatus((status) => {
        if (status === "syncing") showSyncStatus("common.syncingVault");
        else if (status === "synced") showSyncStatus("unlock.readyExtension");
        else if (status === "offline") showSyncStatus("unlock.offlineSynced");
      }),
      onVaultSynced(() => showSyncStatus("unlock.readyExtension")),
      // Heard by a standby only when the program hands it the window.
      ...(standby.current ? [onVaultUnlocked(() => void takeOver.current())] : []),
    ];
    void refresh();
    return () => subscriptions.forEach(endSubscription);
  }, [refresh]);

  const columnRef = useRef<HTMLDivElement>(null);
  // Once its result is drawn the window shows the open vault's side.
  useEffect(() => (phase === "done" ? pageReadyOnceDrawn("unlock", "vault") : undefined), [phase]);

  useEffect(() => {
    if (phase === "unlock") {
      passwordRef.current?.focus();
      void pageReady("unlock", "lock");
    }
    // The form that held the focus is gone: the next step starts in its first
    // control (a waiting request's decision), else on the result it shows.
    if (phase !== "done") return;
    const column = columnRef.current;
    const next =
      column?.querySelector<HTMLElement>(".unlockw-actions button:not(:disabled)") ??
      column?.querySelector<HTMLElement>('[data-testid="unlock-result"]');
    if (next && (document.activeElement === document.body || !document.activeElement)) next.focus({ preventScroll: true });
  }, [phase]);

  const approvePairing = async () => {
    const current = pendingRef.current.pairing;
    if (!current) return;
    setError("");
    setPairing(null);
    pendingRef.current = { ...pendingRef.current, pairing: null };
    try {
      await approveBridgePairing(current.pairing_id);
    } catch (reason) {
      // The request stays up with what failed; a later one that came meanwhile wins.
      if (!pendingRef.current.pairing) {
        setPairing(current);
        pendingRef.current = { ...pendingRef.current, pairing: current };
      }
      setError(actionFailedMessage("unlock.pairingApproveFailed", reason, WAITING_GONE));
      return;
    }
    hideLater(HIDE_AFTER_FOUND_MS);
  };

  // Unlocking approves nothing: once the vault is open the request, with the
  // entry it will use, goes to the main window's consent dialog.
  const presentAgentRequest = async (request: AgentRequestPayload): Promise<void> => {
    await presentAgentRequestAfterUnlock(request.request_id);
    setAgentRequest((current) => (current?.request_id === request.request_id ? null : current));
    pendingRef.current = { ...pendingRef.current, agentRequest: null };
  };

  const approveShownRequest = async () => {
    const request = pendingRef.current.agentRequest;
    if (!request) return;
    setBusy(true);
    setError("");
    try {
      await presentAgentRequest(request);
      setStatusKey("unlock.agentRequestInApp");
      hideLater(HIDE_AFTER_SUBMIT_MS);
    } catch (reason) {
      setError(friendlyErrorMessage(reason));
      setStatusKey("unlock.agentRequestFailed");
    } finally {
      setBusy(false);
    }
  };

  const denyShownRequest = async () => {
    const request = pendingRef.current.agentRequest;
    if (!request) return;
    setError("");
    setAgentRequest(null);
    pendingRef.current = { ...pendingRef.current, agentRequest: null };
    try {
      await denyAgentRequest(request.request_id);
    } catch (reason) {
      if (!pendingRef.current.agentRequest) {
        setAgentRequest(request);
        pendingRef.current = { ...pendingRef.current, agentRequest: request };
      }
      setError(actionFailedMessage("agent.denyFailed", reason, WAITING_GONE));
      return;
    }
    hideLater(HIDE_AFTER_FOUND_MS);
  };

  const openApp = () => {
    setError("");
    openMainWindow().catch((reason: unknown) => setError(friendlyErrorMessage(reason)));
  };

  // The vault is open: a request that waited for it goes to the main
  // window's consent dialog, and the window hides.
  const afterUnlock = async (waitingRequest: AgentRequestPayload | null) => {
    let presented = false;
    if (waitingRequest) {
      try {
        await presentAgentRequest(waitingRequest);
        presented = true;
      } catch (reason) {
        setPassword("");
        setSecretKey("");
        setError(friendlyErrorMessage(reason));
        setPhase("done");
        setStatusKey("unlock.agentRequestFailed");
        return;
      }
    }
    setPassword("");
    setSecretKey("");
    setPhase("done");
    setStatusKey(presented ? "unlock.agentRequestInApp" : "common.vaultUnlocked");
    hideLater(HIDE_AFTER_SUBMIT_MS);
  };

  // The standby's turn: the vault was opened in the page it replaces.
  const takeOver = useRef(async () => undefined as void);
  takeOver.current = async () => {
    if (!standby.current) return;
    try {
      if (!(await isUnlocked())) return;
    } catch {
      return;
    }
    if (!standby.current) return;
    standby.current = false;
    await afterUnlock(pendingRef.current.agentRequest);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!password.trim()) {
      setError(t("unlock.enterPasswordError"));
      return;
    }
    const waitingRequest = agentRequest;
    setError("");
    setPhase("syncing");
    setStatusKey("common.unlockingVault");
    try {
      if (local) {
        await unlockVault({ path: vaultPath, email, password, secretKey: secretKey.trim() || null });
      } else {
        await unlockCloudVault({ email, password, path: vaultPath || null });
      }
    } catch (reason) {
      setError(local ? localVaultErrorMessage(reason) : friendlyErrorMessage(reason));
      setPhase("unlock");
      return;
    }
    await afterUnlock(waitingRequest);
  };

  // A standby knows no account until it takes the window over.
  const showAccount = !standby.current && (phase === "unlock" || phase === "syncing");
  return (
    <main className="unlockw">
      <div className="unlockw-column" ref={columnRef}>
        <header className="unlockw-header">
          <h1 className="unlockw-logo">
            <Logo />
          </h1>
          {recovered ? (
            <p className="muted unlockw-hint" role="status">
              {t("common.pageRecovered")}
            </p>
          ) : null}
          {showAccount ? (
            <>
              <p className="unlockw-email" data-user-text={local ? undefined : ""}>
                {local ? t("local.vaultOnDevice") : email}
              </p>
              <p className="muted unlockw-hint">
                {agentRequest ? t("unlock.agentRequestReviewHint") : local ? t("local.unlockWindowHint") : t("unlock.enterMaster")}
              </p>
            </>
          ) : null}
        </header>

        {pairing ? (
          <section className="unlockw-request" data-testid="pairing-request">
            <div className="unlockw-request__title">
              <Globe aria-hidden />
              <span>{t("pairing.title")}</span>
            </div>
            <dl className="unlockw-details">
              <dt>{t("pairing.origin")}</dt>
              <dd data-user-text={pairing.origin ? "" : undefined}>{pairing.origin || t("pairing.unknownOrigin")}</dd>
              <dt>{t("pairing.id")}</dt>
              <dd className="mono">{pairing.pairing_id}</dd>
            </dl>
            {phase === "done" ? (
              <div className="unlockw-actions">
                <Button variant="secondary" size="sm" onClick={() => {
                    setPairing(null);
                    pendingRef.current = { ...pendingRef.current, pairing: null };
                    hideLater(HIDE_AFTER_FOUND_MS);
                  }}
                  data-testid="pairing-ignore"
                >
                  {t("common.later")}
                </Button>
                <Button size="sm" onClick={() => void approvePairing()} data-testid="pairing-approve">
                  <ShieldCheck aria-hidden />
                  {t("common.approve")}
                </Button>
              </div>
            ) : (
              <p className="muted unlockw-small">{t("pairing.afterUnlock")}</p>
            )}
          </section>
        ) : null}

        {phase === "loading" ? <p className="muted unlockw-center">{t("common.loading")}</p> : null}

        {phase === "setup-required" ? (
          <div className="unlockw-stack">
            <p className="muted unlockw-center">{t("unlock.setupRequired")}</p>
            <Button className="ui-button--block" onClick={openApp}>
              {t("unlock.openApp")}
            </Button>
          </div>
        ) : null}

        {phase === "unlock" ? (
          <>
            <Form className="unlockw-stack" onSubmit={(event) => void submit(event)}>
              {agentRequest ? <AgentRequestSection request={agentRequest} /> : null}
              <PasswordInput
                ref={passwordRef}
                placeholder={t("auth.masterPassword")}
                autoComplete="current-password"
                value={password}
                onChange={(event) => setPassword(event.target.value)}
                data-testid="unlock-password"
              />
              {local ? (
                <PasswordInput
                  placeholder={t("auth.secretKey")}
                  autoComplete="off"
                  spellCheck={false}
                  className="mono"
                  value={secretKey}
                  onChange={(event) => setSecretKey(event.target.value)}
                  data-testid="unlock-secret-key"
                />
              ) : null}
              <Button type="submit" className="ui-button--block unlockw-submit" data-testid="unlock-submit">
                {t("common.unlock")}
              </Button>
            </Form>
            <button type="button" className="unlockw-link" onClick={openApp}>
              {t("unlock.openApp")}
            </button>
          </>
        ) : null}

        {phase === "syncing" ? (
          <div className="unlockw-progress" role="status">
            <span className="unlockw-spinner" aria-hidden />
            <span>{t(statusKey)}</span>
          </div>
        ) : null}

        {phase === "done" ? (
          <>
            <p className="muted unlockw-center" role="status" tabIndex={-1} data-testid="unlock-result">
              {t(statusKey)}
            </p>
            {agentRequest ? (
              <AgentRequestSection request={agentRequest}>
                <div className="unlockw-actions">
                  <Button variant="secondary" size="sm" disabled={busy} onClick={() => void denyShownRequest()} data-testid="agent-unlock-deny">
                    {t("common.deny")}
                  </Button>
                  <Button size="sm" disabled={busy} onClick={() => void approveShownRequest()} data-testid="agent-unlock-approve">
                    {busy ? <Spinner /> : null}
                    {t("unlock.reviewInApp")}
                  </Button>
                </div>
              </AgentRequestSection>
            ) : null}
          </>
        ) : null}

        {/* Last, so that it pushes nothing the person is typing into. */}
        {error ? (
          <div className="ui-alert" role="alert">
            {error}
          </div>
        ) : null}
      </div>
    </main>
  );
}
