import { copyToClipboard } from "../../model/items";
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { Bot, Check, Copy, Download, KeyRound, RefreshCw, ScrollText, ShieldOff, Trash2 } from "lucide-react";
import {
  endSubscription,
  generateMcpConfig,
  listAgents,
  listTrustedAgents,
  onAgentRegisterResolved,
  readAgentAuditLog,
  readLocalAgentId,
  revokeAgent,
  setAgentTrusted,
  startAgentRegister,
} from "../../shared/bindings";
import { Badge, Button, Field, Input, Select, Spinner, Textarea } from "../../shared/controls";
import { friendlyErrorMessage } from "../../shared/errors";
import { useLanguage } from "../../shared/i18n";
import { useGuardedAsync } from "../../shared/guardedAsync";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import {
  AUDIT_LIMIT,
  auditRow,
  configAgentId,
  localDateTime,
  MCP_CONFIG_PATHS,
  MCP_TARGETS,
  readAgents,
  readAuditEvents,
  readTrusted,
  shortId,
  type McpTarget,
  type RegisteredAgent,
  type TrustedAgent,
} from "./agentsModel";
import { SectionHead } from "./SectionHead";

type McpConfig = Awaited<ReturnType<typeof generateMcpConfig>>;

interface Lists {
  trusted: TrustedAgent[];
  agents: RegisteredAgent[];
  events: Record<string, unknown>[];
}

const COPY_FLASH_MS = 2000;

async function readLists(): Promise<Lists> {
  const [trusted, agents, events] = await Promise.all([listTrustedAgents(), listAgents(), readAgentAuditLog(AUDIT_LIMIT)]);
  return { trusted: readTrusted(trusted), agents: readAgents(agents), events: readAuditEvents(events) };
}

/** The two configurations for a target; none until this device has an agent id. */
async function configsFor(target: McpTarget, agents: RegisteredAgent[]) {
  const agentId = configAgentId(await readLocalAgentId(), agents);
  if (!agentId) return { npx: null, native: null };
  return { npx: await generateMcpConfig(target, null), native: await generateMcpConfig(target, agentId) };
}

/** Registers agents, hands out MCP configurations, and shows trust, revocation and the audit log. */
export function AgentsPanel({ active, onError }: { active: boolean; onError: (text: string) => void }) {
  const { t, locale } = useLanguage();
  const [lists, setLists] = useState<Lists>({ trusted: [], agents: [], events: [] });
  const [agentName, setAgentName] = useState("Cursor");
  const [target, setTarget] = useState<McpTarget>("cursor");
  const [registerId, setRegisterId] = useState<string | null>(null);
  const [npxConfig, setNpxConfig] = useState<McpConfig | null>(null);
  const [nativeConfig, setNativeConfig] = useState<McpConfig | null>(null);
  const [npxCopied, markNpxCopied] = useCopiedFlash(COPY_FLASH_MS);
  const [nativeCopied, markNativeCopied, clearNativeCopied] = useCopiedFlash(COPY_FLASH_MS);

  // Answers that arrive after the panel closed are dropped, and of the config
  // refreshes only the newest counts.
  const panel = useGuardedAsync();
  const rounds = useGuardedAsync();
  useEffect(() => {
    if (active) return;
    panel.invalidate();
    rounds.invalidate();
  }, [active, panel, rounds]);
  // The registration event reads the latest state without re-subscribing.
  const latest = useRef({ registerId: null as string | null, target, onError });
  latest.current.registerId = registerId;
  latest.current.target = target;
  latest.current.onError = onError;

  const report = useCallback((reason: unknown) => latest.current.onError(friendlyErrorMessage(reason)), []);

  const reloadLists = () => panel.run(readLists, setLists, { fail: report });

  const refresh = useCallback(
    async (forTarget: McpTarget) => {
      const round = rounds.invalidate();
      await rounds.run(
        async () => {
          const next = await readLists();
          if (!round.stale) setLists(next);
          return configsFor(forTarget, next.agents);
        },
        ({ npx, native }) => {
          setNpxConfig(npx);
          setNativeConfig(native);
        },
        { ticket: round, fail: report },
      );
    },
    [rounds, report],
  );

  useEffect(() => {
    if (active) void refresh(target);
  }, [active, target, refresh]);

  useEffect(() => {
    if (!active) {
      setRegisterId(null);
      return;
    }
    const pending = onAgentRegisterResolved((payload) => {
      const held = latest.current.registerId;
      if (!held || payload?.register_id !== held) return;
      setRegisterId(null);
      latest.current.registerId = null;
      if (!payload.approved) {
        latest.current.onError(t("agents.pairingDenied"));
        return;
      }
      void refresh(latest.current.target);
    });
    return () => endSubscription(pending);
  }, [active, refresh, t]);

  const register = async () => {
    onError("");
    setNativeConfig(null);
    clearNativeCopied();
    await panel.run(
      () => startAgentRegister(agentName.trim() || t("agents.defaultAgentName")),
      (id) => {
        latest.current.registerId = id;
        setRegisterId(id);
      },
      { fail: report },
    );
  };

  const removeTrust = async (agentId: string) => {
    onError("");
    await panel.run(
      async () => {
        await setAgentTrusted(agentId, false);
        return readLists();
      },
      setLists,
      { fail: report },
    );
  };

  const revoke = async (agentId: string) => {
    onError("");
    if (await panel.run(() => revokeAgent(agentId), () => undefined, { fail: report })) await refresh(target);
  };

  const copy = async (config: McpConfig | null, markCopied: () => void) => {
    if (!config) return;
    await panel.run(() => copyToClipboard(config.config, true), markCopied, { fail: report });
  };

  if (!active) return null;
  const waiting = registerId !== null;
  const trustedIds = new Set(lists.trusted.map((item) => item.agent_id));
  const rows = lists.events.map((event) => auditRow(event, (seconds) => localDateTime(seconds, locale), t));

  return (
    <div className="agents-panel" data-testid="settings-agents-panel">
      <section className="settings-section" data-testid="settings-agent-connect-wizard">
        <SectionHead icon={Bot} title={t("agents.connectNpx")} hint={t("agents.connectNpxHint")} />
        <div className="agents-connect-grid">
          <Field label={t("agents.agentName")} htmlFor="settings-agent-connect-name">
            <Input
              id="settings-agent-connect-name"
              data-testid="settings-agent-connect-name"
              placeholder="Cursor" data-user-text
              value={agentName}
              onChange={(event) => setAgentName(event.target.value)}
              autoComplete="off"
            />
          </Field>
          <Field label={t("agents.mcpClient")} htmlFor="settings-agent-connect-target">
            <Select
              id="settings-agent-connect-target"
              data-testid="settings-agent-connect-target"
              value={target}
              onChange={(event) => setTarget(event.target.value as McpTarget)}
            >
              {MCP_TARGETS.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </Select>
          </Field>
        </div>
        <div className="settings-actions">
          <Button onClick={() => void register()} disabled={waiting} data-testid="settings-agent-connect-start">
            {waiting ? <Spinner /> : <KeyRound aria-hidden />}
            {waiting ? t("agents.waitingApproval") : t("agents.pairAgent")}
          </Button>
          <Button
            variant="secondary"
            onClick={() => {
              onError("");
              void refresh(target);
            }}
            data-testid="settings-agent-connect-refresh-config"
          >
            <RefreshCw aria-hidden />
            {t("agents.refreshMcpConfig")}
          </Button>
        </div>
        {waiting ? (
          <p className="ui-alert ui-alert--info" data-testid="settings-agent-waiting">
            {t("agents.approveDialogHint")}
          </p>
        ) : null}
        {npxConfig ? (
          <ConfigBlock
            config={npxConfig}
            pathLine={t("agents.saveAt", { path: MCP_CONFIG_PATHS[target] })}
            hint={t("agents.installPackage")}
            testId="settings-agent-mcp-config"
            copyTestId="settings-agent-mcp-copy"
            copyLabel={npxCopied ? t("common.copied") : t("agents.copyMcpConfig")}
            copied={npxCopied}
            onCopy={() => void copy(npxConfig, markNpxCopied)}
          />
        ) : null}
      </section>

      <section className="settings-section" data-testid="settings-agent-native-wizard">
        <SectionHead icon={Download} title={t("agents.nativeTitle")} hint={t("agents.nativeHint")} />
        {nativeConfig ? (
          // The program is not published with this one: no download is offered.
          <ConfigBlock
            config={nativeConfig}
            pathLine={t("agents.saveAt", { path: MCP_CONFIG_PATHS[target] })}
            hint={t("agents.installNative")}
            testId="settings-agent-native-mcp-config"
            copyTestId="settings-agent-native-mcp-copy"
            copyLabel={nativeCopied ? t("common.copied") : t("agents.copyNativeConfig")}
            copied={nativeCopied}
            onCopy={() => void copy(nativeConfig, markNativeCopied)}
          />
        ) : (
          <p className="settings-empty" data-testid="settings-agent-native-empty">
            {t("agents.noPairedYet")}
          </p>
        )}
      </section>

      <section className="settings-section" data-testid="settings-agent-paired">
        <SectionHead icon={KeyRound} title={t("agents.pairedTitle")} hint={t("agents.pairedHint")} />
        {lists.agents.length === 0 ? (
          <p className="settings-empty">{t("agents.nonePaired")}</p>
        ) : (
          <ul className="settings-rows">
            {lists.agents.map((agent) => {
              const trusted = trustedIds.has(agent.agent_id);
              return (
                <li key={agent.agent_id} className="settings-row" data-testid="settings-agent-row">
                  <div className="settings-row__main">
                    <strong data-user-text>{agent.agent_name}</strong>
                    <span className="mono muted">{shortId(agent.agent_id, 12, "…")}</span>
                    {trusted ? (
                      <Badge className="settings-badge--ok" data-testid="settings-agent-trusted">
                        <Check aria-hidden />
                        {t("agents.autoApprovalActive")}
                      </Badge>
                    ) : null}
                  </div>
                  <div className="settings-row__actions">
                    {trusted ? (
                      <Button
                        variant="secondary"
                        size="sm"
                        onClick={() => void removeTrust(agent.agent_id)}
                        data-testid={`settings-remove-trust-${shortId(agent.agent_id, 8, "")}`}
                      >
                        <ShieldOff aria-hidden />
                        {t("agents.removeTrust")}
                      </Button>
                    ) : null}
                    <Button
                      variant="destructive"
                      size="sm"
                      onClick={() => void revoke(agent.agent_id)}
                      data-testid={`settings-revoke-agent-${shortId(agent.agent_id, 8, "")}`}
                    >
                      <Trash2 aria-hidden />
                      {t("agents.revokeAgent")}
                    </Button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section className="settings-section" data-testid="settings-agent-audit-log">
        <SectionHead
          icon={ScrollText}
          title={t("agents.auditTitle")}
          hint={t("agents.auditHint")}
          aside={
            <Button variant="ghost" size="sm" onClick={() => void reloadLists()} data-testid="settings-agent-audit-refresh">
              <RefreshCw aria-hidden />
              {t("common.refresh")}
            </Button>
          }
        />
        {rows.length === 0 ? (
          <p className="settings-empty">{t("agents.noEvents")}</p>
        ) : (
          <div className="audit-table-box">
            <table className="audit-table">
              <thead>
                <tr>
                  <th>{t("common.when")}</th>
                  <th>{t("common.action")}</th>
                  <th>{t("common.agent")}</th>
                  <th>{t("common.detail")}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row, index) => (
                  <tr key={index} data-testid="settings-agent-audit-row">
                    <td className="audit-table__when">{row.when}</td>
                    <td title={row.action} translate={row.actionKnown ? undefined : "no"} data-testid="settings-agent-audit-action">
                      {row.action}
                    </td>
                    <td title={row.agent} data-user-text>
                      {row.agent}
                    </td>
                    <td className="mono audit-table__detail" title={row.detail}>
                      {row.detail}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>
    </div>
  );
}

function ConfigBlock(props: {
  config: McpConfig;
  pathLine?: string;
  hint: string;
  testId: string;
  copyTestId: string;
  copyLabel: string;
  copied: boolean;
  onCopy: () => void;
}) {
  const { config } = props;
  const hintId = useId();
  return (
    <div className="mcp-config">
      {props.pathLine ? <p className="mcp-config__path mono">{props.pathLine}</p> : null}
      <p className="muted mcp-config__hint" id={hintId}>
        {props.hint}
      </p>
      <Textarea
        readOnly
        aria-labelledby={hintId}
        spellCheck={false}
        className="mono mcp-config__text"
        value={config.config}
        rows={Math.min(14, Math.max(4, config.config.split("\n").length))}
        data-testid={props.testId}
      />
      <Button variant="secondary" size="sm" className="mcp-config__copy" onClick={props.onCopy} data-testid={props.copyTestId}>
        {props.copied ? <Check aria-hidden /> : <Copy aria-hidden />}
        {props.copyLabel}
      </Button>
    </div>
  );
}
