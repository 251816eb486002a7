import { friendlyErrorMessage } from "../../shared/errors";
import { useEffect, useMemo, useRef, useState } from "react";
import {
  CircleCheck,
  CircleX,
  Clock,
  KeyRound,
  Fingerprint,
  RefreshCw,
  Repeat,
  ShieldAlert,
  ShieldCheck,
  ShieldX,
  TriangleAlert,
  X,
  type LucideIcon,
} from "lucide-react";
import {
  checkBreachedPasswords,
  dismissSecurityFinding,
  getActiveSecurityFindings,
  runAdvancedSecurityAudit,
  runSecurityScan,
} from "../../shared/bindings";
import { mergeClassNames } from "../../shared/classNames";
import { Badge, Button, Card, Dialog } from "../../shared/controls";
import { readBreachConsent, storeBreachConsent, type BreachConsent } from "../../model/breachConsent";
import { useLanguage } from "../../shared/i18n";
import {
  findingLabelKey,
  findingTextKeys,
  groupLabelKey,
  healthCards,
  readAudit,
  readFindings,
  severityOf,
  type SecurityAudit,
  type Severity,
} from "../../model/security";
import type { WorkspaceProps } from "../workspace/types";
import "./security.css";

const SEVERITY_ICONS: Record<Severity, LucideIcon> = {
  Critical: CircleX,
  High: TriangleAlert,
  Medium: ShieldAlert,
  Low: ShieldX,
};

function StatCard({
  icon: Icon,
  value,
  label,
  sub,
  warning,
  testId,
}: {
  icon: LucideIcon;
  value: number;
  label: string;
  sub?: string | null;
  warning?: boolean;
  testId: string;
}) {
  return (
    <Card className={mergeClassNames("security-stat", warning && "is-warning")} data-testid={testId}>
      <span className="security-stat__icon">
        <Icon aria-hidden />
      </span>
      <div className="security-stat__text">
        <span className="security-stat__value" data-testid={`${testId}-value`}>
          {value}
        </span>
        <span className="security-stat__label">{label}</span>
        {sub ? <span className="security-stat__sub">{sub}</span> : null}
      </div>
    </Card>
  );
}

export function SecurityCentre(props: WorkspaceProps) {
  const { t } = useLanguage();
  const { activeVaultId, actions } = props;
  const [scanning, setScanning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [audit, setAudit] = useState<SecurityAudit | null>(null);
  // The breach step of the last check on this screen did not finish: its
  // alerts are partial, so the page must not call the vault clean.
  const [breachIncomplete, setBreachIncomplete] = useState(false);
  const [consent, setConsent] = useState<BreachConsent>(() => readBreachConsent());
  const [askingConsent, setAskingConsent] = useState(false);
  const [breachSkipped, setBreachSkipped] = useState(false);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const cards = healthCards(props.health);
  const findings = useMemo(() => readFindings(props.securityFindings).filter((f) => !f.dismissed), [props.securityFindings]);
  const vaultUnlocked = Boolean(props.vault);
  const typeLabel = (type: string) => {
    const key = findingLabelKey(type);
    return key ? t(key) : type;
  };
  const entryName = (id: string) => props.vault?.entries.find((entry) => entry.id === id)?.name ?? "";
  // The back end's reason and advice are in one fixed language; known types get the page's own.
  const reasonText = (type: string, entryId: string, fallback: string) => {
    const keys = findingTextKeys(type);
    return keys ? t(keys.reason, { name: entryName(entryId) }) : fallback;
  };
  const actionText = (type: string, fallback: string) => {
    const keys = findingTextKeys(type);
    return keys ? t(keys.action) : fallback;
  };
  const groupLabel = (key: string, fallback: string) => {
    const label = groupLabelKey(key);
    return label ? t(label) : fallback;
  };

  // The first check asks whether hash prefixes may leave the device; the answer is kept.
  const startCheck = () => {
    if (consent === null) setAskingConsent(true);
    else void runCheck(consent);
  };
  const answerConsent = (value: Exclude<BreachConsent, null>) => {
    storeBreachConsent(value);
    setConsent(value);
    setAskingConsent(false);
    void runCheck(value);
  };

  const runCheck = async (allowed: BreachConsent) => {
    if (running.current || !vaultUnlocked) return;
    running.current = true;
    setScanning(true);
    setMessage(null);
    setBreachIncomplete(false);
    setBreachSkipped(allowed !== "allowed");
    const vaultId = activeVaultId;
    const alive = () => mounted.current;
    try {
      actions.setSecurityFindings(await runSecurityScan(vaultId));
      if (allowed === "allowed") try {
        await checkBreachedPasswords(vaultId);
        actions.setSecurityFindings(await getActiveSecurityFindings(vaultId));
      } catch {
        // The raw chain (host names, library texts) is no message for a person.
        if (alive()) {
          setBreachIncomplete(true);
          setMessage(t("security.breachUnavailable"));
        }
        // A run cut short has stored what it found before the failure.
        await getActiveSecurityFindings(vaultId).then(actions.setSecurityFindings, () => undefined);
      }
      const report = readAudit(await runAdvancedSecurityAudit(vaultId));
      if (alive()) setAudit(report);
    } catch (error) {
      if (alive()) setMessage(t("security.scanError", { error: friendlyErrorMessage(error) }));
    } finally {
      running.current = false;
      if (alive()) setScanning(false);
    }
  };

  const dismiss = (id: string) => {
    dismissSecurityFinding(id).then(
      () => actions.setSecurityFindings(props.securityFindings.filter((f) => (f as { id?: unknown })?.id !== id)),
      () => undefined,
    );
  };

  const cluster = audit?.reuse_clusters[0];

  return (
    <section className="security-screen" data-testid="security-centre">
      <header className="security-header">
        <div>
          <h1 className="security-header__title">{t("security.title")}</h1>
          <p className="muted security-header__subtitle">{t("security.subtitle")}</p>
        </div>
        <Button data-testid="security-scan-button" disabled={!vaultUnlocked || scanning} onClick={startCheck}>
          <RefreshCw aria-hidden className={mergeClassNames(scanning && "security-spin")} />
          {scanning ? t("common.analyzing") : t("security.scanNow")}
        </Button>
      </header>

      <Dialog
        open={askingConsent}
        title={t("security.consentTitle")}
        onClose={() => setAskingConsent(false)}
        footer={
          <>
            <Button variant="secondary" onClick={() => answerConsent("declined")} data-testid="security-consent-decline">
              {t("security.consentDecline")}
            </Button>
            <Button onClick={() => answerConsent("allowed")} data-testid="security-consent-allow">
              {t("security.consentAllow")}
            </Button>
          </>
        }
      >
        <p data-testid="security-consent-body">{t("security.consentBody")}</p>
      </Dialog>
      {breachSkipped && !scanning ? (
        <p className="muted security-breach-off" data-testid="security-breach-off">
          {t("security.breachOff")}
        </p>
      ) : null}
      {message ? (
        <div className="security-banner" role="alert" data-testid="security-message">
          <TriangleAlert aria-hidden />
          <span>{message}</span>
        </div>
      ) : null}

      {cards.total === 0 ? (
        <div className="security-empty" data-testid="security-empty-vault">
          <span className="security-empty__icon">
            <ShieldCheck aria-hidden />
          </span>
          <p>{t("security.emptyVault")}</p>
        </div>
      ) : (
        <>
          <div className="security-stats">
            <StatCard
              testId="security-card-strong"
              icon={ShieldCheck}
              value={cards.strong}
              label={t("security.strong")}
              sub={cards.strongPct !== null ? t("security.strongSubPercent", { percent: cards.strongPct }) : null}
            />
            <StatCard
              testId="security-card-weak"
              icon={KeyRound}
              value={cards.weak}
              label={t("security.weak")}
              warning={cards.weak > 0}
              sub={cards.weak > 0 ? t("security.weakSub") : null}
            />
            <StatCard
              testId="security-card-reused"
              icon={Repeat}
              value={cards.reused}
              label={t("security.reused")}
              warning={cards.reused > 0}
              sub={cards.reused > 0 ? t("security.reusedSub") : null}
            />
            <StatCard
              testId="security-card-old"
              icon={Clock}
              value={cards.old}
              label={t("security.old")}
              warning={cards.old > 0}
              sub={cards.old > 0 ? t("security.oldSub") : null}
            />
          </div>
          <div className="security-stats security-stats--pair">
            <StatCard
              testId="security-card-with-totp"
              icon={Fingerprint}
              value={cards.withTotp}
              label={t("security.withTotp")}
              sub={t("security.withTotpSub")}
            />
            <StatCard
              testId="security-card-without-totp"
              icon={ShieldAlert}
              value={cards.withoutTotp}
              label={t("security.withoutTotp")}
              warning={cards.withoutTotp > 0}
              sub={cards.withoutTotp > 0 ? t("security.withoutTotpSub") : null}
            />
          </div>
        </>
      )}

      <div className="security-panels">
        <Card className="security-panel" data-testid="security-alerts">
          <div className="security-panel__head">
            <h2>{t("security.basicAlerts")}</h2>
            {findings.length ? <Badge>{t("security.findingsCount", { count: findings.length })}</Badge> : null}
            {breachIncomplete ? (
              <Badge className="security-badge--warning" data-testid="security-breach-incomplete-badge">
                {t("security.lastCheckIncomplete")}
              </Badge>
            ) : null}
          </div>
          {breachIncomplete ? (
            <div className="security-incomplete" data-testid="security-breach-incomplete">
              <TriangleAlert aria-hidden />
              <div>
                <strong>{t("security.breachIncompleteTitle")}</strong>
                <p>{t("security.breachIncompleteBody")}</p>
              </div>
            </div>
          ) : null}
          {findings.length ? (
            <ul className="security-findings">
              {findings.map((finding) => {
                const severity = severityOf(finding.severity);
                const Icon = SEVERITY_ICONS[severity];
                return (
                  <li
                    key={finding.id}
                    className={`security-finding security-finding--${severity.toLowerCase()}`}
                    data-testid="security-finding"
                    data-finding-type={finding.finding_type}
                  >
                    <span className="security-finding__icon">
                      <Icon aria-hidden />
                    </span>
                    <div className="security-finding__text">
                      <span className="security-finding__type">{typeLabel(finding.finding_type)}</span>
                      <span className="security-finding__reason">{reasonText(finding.finding_type, finding.entry_id, finding.reason)}</span>
                      {finding.recommended_action || findingTextKeys(finding.finding_type) ? (
                        <span className="security-finding__action">{actionText(finding.finding_type, finding.recommended_action)}</span>
                      ) : null}
                    </div>
                    <Button
                      variant="ghost"
                      size="icon"
                      className="security-finding__dismiss"
                      title={t("security.dismissAlert")}
                      aria-label={t("security.dismissAlert")}
                      data-testid="security-finding-dismiss"
                      onClick={() => dismiss(finding.id)}
                    >
                      <X aria-hidden />
                    </Button>
                  </li>
                );
              })}
            </ul>
          ) : !props.securityScanned ? (
            <p className="muted security-audit__placeholder" data-testid="security-alerts-before-scan">
              {consent === "declined" ? t("security.alertsBeforeScanNoBreach") : t("security.alertsBeforeScan")}
            </p>
          ) : cards.logins > 0 && cards.weak + cards.reused + cards.old === 0 && !scanning && !breachIncomplete ? (
            // A check without the breach step answers for what it looked at, and is never called clean.
            <div className="security-no-alerts" data-testid={breachSkipped ? "security-no-alerts-without-breach" : "security-no-alerts"}>
              <CircleCheck aria-hidden />
              <span>{breachSkipped ? t("security.noAlertsWithoutBreach") : t("security.noAlerts")}</span>
            </div>
          ) : null}
        </Card>

        <Card className="security-panel" data-testid="security-audit">
          <div className="security-panel__head">
            <div>
              <h2>{t("security.advancedAudit")}</h2>
              <p className="muted security-panel__hint">{t("security.advancedAuditHint")}</p>
            </div>
            {audit ? (
              <Badge className="security-score" data-testid="security-audit-score">
                {t("security.score", { score: audit.score })}
              </Badge>
            ) : null}
          </div>
          {audit ? (
            <div className="security-audit">
              <div className="security-audit__column">
                <h3>{t("security.priorities")}</h3>
                {audit.priorities.length ? (
                  <ol className="security-priorities">
                    {audit.priorities.slice(0, 5).map((priority) => (
                      <li key={`${priority.priority_rank}-${priority.entry_id}-${priority.finding_type}`} data-testid="security-priority">
                        <div className="security-priority__head">
                          <strong>
                            #{priority.priority_rank} {typeLabel(priority.finding_type)}
                          </strong>
                          <span className="security-priority__risk">
                            {t("security.riskOf", { score: priority.risk_score })}
                          </span>
                        </div>
                        <span className="muted">{reasonText(priority.finding_type, priority.entry_id, priority.reason)}</span>
                      </li>
                    ))}
                  </ol>
                ) : (
                  <p className="muted security-audit__empty">{t("security.priorityEmpty")}</p>
                )}
              </div>
              <div className="security-audit__column">
                <h3>{t("security.groups")}</h3>
                <ul className="security-groups">
                  {audit.groups.map((group) => (
                    <li key={group.key} data-testid="security-group">
                      <span>{groupLabel(group.key, group.label)}</span>
                      <span className="muted">{t("security.alertsCount", { count: group.finding_count })}</span>
                    </li>
                  ))}
                </ul>
                {cluster ? (
                  <div className="security-cluster" data-testid="security-reuse-cluster">
                    <span className="security-cluster__caption">{t("security.reuseCluster")}</span>
                    <strong>{cluster.members > 0 ? t("security.clusterLabel", { count: cluster.members }) : cluster.cluster_label}</strong>
                  </div>
                ) : null}
              </div>
            </div>
          ) : (
            <p className="muted security-audit__placeholder">{t("security.runAuditHint")}</p>
          )}
          <p className="security-passkeys muted">
            {!vaultUnlocked
              ? t("security.passkeyLocked")
              : audit?.passkey_opportunities_available
                ? t("security.passkeyAvailable")
                : t("security.passkeyNone")}
          </p>
        </Card>
      </div>
    </section>
  );
}
