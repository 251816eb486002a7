import { useEffect, useRef, useState, type ReactNode } from "react";
import { Bot, Fingerprint, KeyRound, MoveHorizontal, ShieldCheck, UserRound } from "lucide-react";
import {
  approveAgentRegister,
  approveAgentRequest,
  approveAgentRequestAfterUnlock,
  denyAgentRegister,
  denyAgentRequest,
  presentAgentRequestAfterUnlock,
  setAgentTrusted,
} from "../../shared/bindings";
import { Badge, Button, Dialog, Spinner } from "../../shared/controls";
import { actionFailedMessage, friendlyErrorMessage, WAITING_GONE } from "../../shared/errors";
import { formatDate, useLanguage } from "../../shared/i18n";
import type { AgentRegisterPayload, AgentRequestPayload } from "../../shared/types";
import type { WorkspaceProps } from "../workspace/types";
import { describeAgentRequest } from "./describe";
import "./agents.css";

/** The main window's approval dialogs for agent registrations and requests. */
export function AgentConsentDialogs(props: WorkspaceProps) {
  const [busy, setBusy] = useState(false);
  return (
    <>
      <AgentRegisterDialog
        request={props.agentRegisterRequest}
        email={props.email}
        busy={busy}
        setBusy={setBusy}
        dismiss={props.actions.dismissAgentRegisterRequest}
      />
      <AgentRequestDialog
        request={props.agentRequest}
        email={props.email}
        busy={busy}
        setBusy={setBusy}
        dismiss={props.actions.dismissAgentRequest}
      />
    </>
  );
}

/** Trusts an agent whose request was just approved; the text of what failed, or "" when it worked. */
async function trustAfterApproval(agentId: string): Promise<string> {
  try {
    await setAgentTrusted(agentId, true);
    return "";
  } catch (reason) {
    return actionFailedMessage("agent.trustFailed", reason);
  }
}

interface DialogInputs<T> {
  request: T | null;
  email: string;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  dismiss: () => void;
}

/**
 * A dialog's trust box, the request it shows (the last one stays while the
 * closing animation plays), and a close that happens only when the request
 * decided is still the one shown, so a newer one stays on screen.
 */
function useConsent<T>(request: T | null, dismiss: () => void) {
  const [trust, setTrust] = useState(false);
  // What failed of the person's decision; the dialog stays open with it.
  const [error, setError] = useState("");
  // Decided, but not all of it held (the trust after an approval): only closing is left.
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    setError("");
    setSettled(false);
  }, [request]);
  const last = useRef<T | null>(request);
  if (request) last.current = request;
  const current = useRef(request);
  current.current = request;
  const closeAfter = (decided: T) => {
    if (current.current === decided) dismiss();
  };
  return { trust, setTrust, shown: request ?? last.current, closeAfter, error, setError, settled, setSettled };
}

type Consent<T> = ReturnType<typeof useConsent<T>>;

/** The person's refusal: the dialog closes once it held, and stays open with what failed otherwise. */
function useDeny<T>(request: T | null, consent: Consent<T>, setBusy: (busy: boolean) => void, send: (decided: T) => Promise<unknown>) {
  return async () => {
    if (!request) return;
    const decided = request;
    setBusy(true);
    consent.setError("");
    try {
      await send(decided);
    } catch (reason) {
      consent.setError(actionFailedMessage("agent.denyFailed", reason, WAITING_GONE));
      return;
    } finally {
      setBusy(false);
    }
    consent.setTrust(false);
    consent.closeAfter(decided);
  };
}

/**
 * Who asks, beyond its name: a fingerprint of its id, which a second agent
 * under a copied name cannot have, and when it was registered.
 */
function AgentIdentity({ fingerprint, dateLabel, date }: { fingerprint?: string; dateLabel: string; date?: number | null }) {
  const { t } = useLanguage();
  return (
    <div className="consent-identity" data-testid="agent-identity">
      <span className="consent-account__icon" aria-hidden>
        <Fingerprint />
      </span>
      <dl className="consent-rows consent-identity__rows">
        <dt>{t("agent.fingerprint")}</dt>
        <dd>
          <code className="consent-code" data-testid="agent-fingerprint">
            {fingerprint ?? ""}
          </code>
        </dd>
        <dt>{dateLabel}</dt>
        <dd data-testid="agent-registered">{date ? formatDate(date * 1000) : t("agent.notRegistered")}</dd>
      </dl>
      <p className="consent-dim consent-identity__hint">{t("agent.fingerprintHint")}</p>
    </div>
  );
}

function ConsentHeader({ agentIcon }: { agentIcon?: ReactNode }) {
  return (
    <div className="consent-icons" aria-hidden>
      <span className="consent-icons__tile">{agentIcon ?? <Bot />}</span>
      <span className="consent-icons__link">
        <MoveHorizontal />
      </span>
      <span className="consent-icons__tile consent-icons__tile--vault">
        <ShieldCheck />
      </span>
    </div>
  );
}

function AccountBox({ email }: { email: string }) {
  const { t } = useLanguage();
  return (
    <div className="consent-account">
      <span className="consent-account__icon" aria-hidden>
        <UserRound />
      </span>
      <div className="consent-account__text">
        <span className="consent-account__label">{t("agent.account")}</span>
        <span className="consent-account__email" data-testid="agent-consent-account" data-user-text>
          {email}
        </span>
      </div>
    </div>
  );
}

function TrustCheck({ checked, onChange, disabled, testId }: { checked: boolean; onChange: (on: boolean) => void; disabled: boolean; testId: string }) {
  const { t } = useLanguage();
  return (
    <label className="ui-check consent-trust">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} data-testid={testId} />
      <span>{t("common.agentTrustCheckbox")}</span>
    </label>
  );
}

/** The decision buttons, all held while a decision is on its way, under what failed of the last one. */
function Decision({
  busy,
  error,
  kind,
  onDeny,
  onAuthorize,
  always,
  hold = false,
}: {
  busy: boolean;
  error: string;
  /** The request is not yet shown as it will run: only denying is offered. */
  hold?: boolean;
  kind: "register" | "request";
  onDeny: () => void;
  onAuthorize: () => void;
  always?: () => void;
}) {
  const { t } = useLanguage();
  return (
    <>
    {error ? (
      <div className="ui-alert" role="alert" data-testid={`agent-${kind}-error`}>
        {error}
      </div>
    ) : null}
    <div className="consent-actions">
      {always ? (
        <Button variant="secondary" className="consent-actions__always" onClick={always} disabled={busy || hold} data-testid={`agent-${kind}-approve-always`}>
          {t("common.approveAlways")}
        </Button>
      ) : null}
      <Button variant="outline" onClick={onDeny} disabled={busy} data-testid={`agent-${kind}-deny`}>
        {t("common.cancel")}
      </Button>
      <Button onClick={onAuthorize} disabled={busy || hold} data-testid={`agent-${kind}-approve`}>
        {busy ? <Spinner /> : null}
        {t("common.authorize")}
      </Button>
    </div>
    </>
  );
}

export function AgentRegisterDialog({ request, email, busy, setBusy, dismiss }: DialogInputs<AgentRegisterPayload>) {
  const { t } = useLanguage();
  const consent = useConsent(request, dismiss);
  const { trust, setTrust, shown, closeAfter, error, setError, settled, setSettled } = consent;
  const name = shown?.agent_name ?? "";
  const deny = useDeny(request, consent, setBusy, (decided) => denyAgentRegister(decided.register_id));

  const authorize = async () => {
    if (!request) return;
    const decided = request;
    setBusy(true);
    setError("");
    let reply: { agent_id?: unknown } | null;
    try {
      reply = (await approveAgentRegister(decided.register_id)) as { agent_id?: unknown } | null;
    } catch (reason) {
      setBusy(false);
      setError(actionFailedMessage("agent.approveFailed", reason, WAITING_GONE));
      return;
    }
    const agentId = reply && typeof reply.agent_id === "string" ? reply.agent_id : "";
    const trusted = trust && agentId ? await trustAfterApproval(agentId) : "";
    setBusy(false);
    setTrust(false);
    if (!trusted) return closeAfter(decided);
    setError(trusted);
    setSettled(true);
  };

  return (
    <Dialog open={request !== null} title={t("agent.accessRequestedTitle")} onClose={dismiss} closeTestId="agent-register-close">
      {shown ? (
        <div className="consent" data-testid="agent-register-dialog">
          <ConsentHeader />
          <div className="consent-lead">
            <p className="consent-lead__ask">{t("agent.allowRequests", { agent: name })}</p>
            <p className="consent-lead__agent" data-testid="agent-register-name" data-user-text>
              {name}
            </p>
          </div>
          <AgentIdentity fingerprint={shown.agent_fingerprint} dateLabel={t("agent.registrationAsked")} date={shown.created_at} />
          <AccountBox email={email} />
          <section className="consent-details">
            <h3>{t("agent.authorizationDetails")}</h3>
            <p>{t("common.agentRegisterBody")}</p>
            <p className="consent-details__hint">{t("common.agentRegisterHint")}</p>
          </section>
          <TrustCheck checked={trust} onChange={setTrust} disabled={busy} testId="agent-register-trust" />
          <Decision busy={busy || settled} error={error} kind="register" onDeny={() => void deny()} onAuthorize={() => void authorize()} />
        </div>
      ) : null}
    </Dialog>
  );
}

export function AgentRequestDialog({ request, email, busy, setBusy, dismiss }: DialogInputs<AgentRequestPayload>) {
  const { t } = useLanguage();
  const consent = useConsent(request, dismiss);
  const { trust, setTrust, shown, closeAfter, error, setError, settled, setSettled } = consent;
  const deny = useDeny(request, consent, setBusy, (decided) => denyAgentRequest(decided.request_id));

  // Every new request event starts with the trust box clear.
  useEffect(() => setTrust(false), [request, setTrust]);

  // A request that waited for the unlock was shown without its entry: ask the
  // desktop program for it now, which sends the request again with the entry
  // and the digest to approve. Until then it cannot be approved.
  const unresolved = Boolean(request?.awaiting_unlock && !request.entry_resolved);
  useEffect(() => {
    if (!request || !unresolved) return;
    presentAgentRequestAfterUnlock(request.request_id).catch((reason: unknown) => setError(friendlyErrorMessage(reason)));
  }, [request, unresolved, setError]);

  const authorize = async (trustAgent: boolean) => {
    if (!request || unresolved) return;
    const decided = request;
    const digest = decided.approval_digest ?? "";
    const mcp = decided.agent_id === "mcp-session";
    const trusting = trustAgent && !mcp;
    setBusy(true);
    setError("");
    try {
      if (decided.awaiting_unlock) await approveAgentRequestAfterUnlock(decided.request_id, digest);
      else await approveAgentRequest(decided.request_id, trusting, digest);
    } catch (reason) {
      setBusy(false);
      setError(actionFailedMessage("agent.approveFailed", reason));
      return;
    }
    const trusted = trusting && decided.awaiting_unlock ? await trustAfterApproval(decided.agent_id) : "";
    setBusy(false);
    setTrust(false);
    if (!trusted) return closeAfter(decided);
    setError(trusted);
    setSettled(true);
  };

  const view = shown ? describeAgentRequest(shown) : null;
  const mcp = shown?.agent_id === "mcp-session";

  return (
    <Dialog open={request !== null} title={t("agent.credentialRequestedTitle")} onClose={dismiss} closeTestId="agent-request-close" size="lg">
      {shown && view ? (
        <div className="consent consent--request" data-testid="agent-request-dialog" data-request-id={shown.request_id}>
          <ConsentHeader agentIcon={<KeyRound />} />
          <div className="consent-lead">
            <p className="consent-lead__ask">{t("agent.allowCredential", { agent: view.agentName })}</p>
            <p className="consent-lead__agent" data-testid="agent-request-name" data-user-text>
              {view.agentName}
            </p>
          </div>
          <AgentIdentity fingerprint={shown.agent_fingerprint} dateLabel={t("agent.registeredOn")} date={shown.agent_registered_at} />
          <AccountBox email={email} />
          {shown.awaiting_unlock ? (
            <p className="ui-alert ui-alert--info consent-waited" data-testid="agent-request-waited">
              {t("consent.waitedForUnlock")}
            </p>
          ) : null}
          <section className="consent-details" data-testid="agent-request-what-runs">
            <h3>{t("agent.authorizationDetails")}</h3>
            <dl className="consent-rows">
              <dt>{t("common.item")}</dt>
              <dd data-testid="agent-request-item" data-user-text={view.item ? "" : undefined}>
                {view.item ?? t("common.noReference")}
              </dd>
              <dt>{t("consent.credentials")}</dt>
              <dd data-testid="agent-request-entry">
                {view.entry ? (
                  <>
                    <strong data-user-text>{view.entry.name}</strong> <code className="consent-dim">{view.entry.id}</code>
                  </>
                ) : shown.awaiting_unlock && !shown.entry_resolved ? (
                  t("consent.entryChosenAtRun")
                ) : (
                  <span className="consent-warn">{t("consent.noEntry")}</span>
                )}
              </dd>
              <dt>{t("common.command")}</dt>
              <dd>
                <code className="consent-code" data-testid="agent-request-command">
                  {view.commandLine}
                </code>
              </dd>
              <dt>{t("consent.program")}</dt>
              <dd data-testid="agent-request-program">
                {view.program ? (
                  <code className="consent-code">{view.program}</code>
                ) : (
                  <span className="consent-warn">{t("consent.programNotFound", { command: shown.command })}</span>
                )}
              </dd>
              <dt>{t("consent.arguments")}</dt>
              <dd>
                {view.args.length ? (
                  <ol className="consent-args">
                    {view.args.map((arg, index) => (
                      <li key={index}>
                        <code className="consent-code" data-testid="agent-request-arg">
                          {arg}
                        </code>
                      </li>
                    ))}
                  </ol>
                ) : (
                  <span className="consent-dim">{t("consent.noArguments")}</span>
                )}
              </dd>
              {view.cwd ? (
                <>
                  <dt>{t("common.directory")}</dt>
                  <dd>
                    <code className="consent-code" data-testid="agent-request-cwd">
                      {view.cwd}
                    </code>
                  </dd>
                </>
              ) : null}
              <dt>{t("consent.extraVariables")}</dt>
              <dd>
                {view.env.length ? (
                  <>
                  <ul className="consent-env">
                    {view.env.map((variable) => (
                      <li
                        key={variable.name}
                        data-name={variable.name}
                        data-source={variable.reference ? "vault" : "agent"}
                        data-testid="agent-request-env-row"
                        className={variable.reference ? undefined : "consent-env__agent"}
                      >
                        <code className="consent-code consent-env__pair">
                          <strong>{variable.name}</strong>={variable.value ?? "•••"}
                        </code>
                        <Badge className="consent-env__badge" data-testid="agent-request-env-source">
                          {variable.reference ? t("consent.reference") : t("consent.agentValue")}
                        </Badge>
                      </li>
                    ))}
                  </ul>
                  {view.env.some((variable) => !variable.reference) ? (
                    <p className="consent-dim consent-env__note" data-testid="agent-request-agent-values">
                      {t("consent.agentValuesNote")}
                    </p>
                  ) : null}
                  </>
                ) : (
                  <span className="consent-dim">{t("consent.noExtraVariables")}</span>
                )}
              </dd>
              <dt>{t("common.access")}</dt>
              <dd>{t("common.agentRequestAccessOnce")}</dd>
            </dl>
          </section>
          <p className="consent-body">{t("common.agentRequestBody")}</p>
          {mcp ? (
            <p className="consent-note" data-testid="agent-request-no-trust">
              {t("common.agentNpxNoTrust")}
            </p>
          ) : (
            <TrustCheck checked={trust} onChange={setTrust} disabled={busy} testId="agent-request-trust" />
          )}
          <Decision
            busy={busy || settled}
            kind="request"
            hold={unresolved}
            error={error}
            onDeny={() => void deny()}
            onAuthorize={() => void authorize(trust)}
            always={mcp ? undefined : () => void authorize(true)}
          />
        </div>
      ) : null}
    </Dialog>
  );
}
