import { useState, type ReactNode } from "react";
import { Copy, Eye, EyeOff, History, RotateCcw } from "lucide-react";
import { Button } from "../../shared/controls";
import { formatDate, formatRelativeDay, maskSecret, useLanguage } from "../../shared/i18n";
import { copyOrReport } from "../../model/items";
import type { HistorySnapshot, VaultEntry } from "../../shared/types";
import "./workspace.css";

export function HistorySecret({ value }: { value: string }) {
  const { t } = useLanguage();
  const [revealed, setRevealed] = useState(false);
  const label = revealed ? t("common.maskPassword") : t("common.revealPassword");
  return (
    <span className="history-secret">
      <span className={revealed ? "mono" : "is-masked"} data-testid="history-secret-value">
        {revealed ? value : maskSecret(value)}
      </span>
      <button
        type="button"
        className="history-secret__button"
        title={label}
        aria-label={label}
        aria-pressed={revealed}
        onClick={() => setRevealed((v) => !v)}
        data-testid="history-reveal-password"
      >
        {revealed ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
      </button>
      <button
        type="button"
        className="history-secret__button"
        title={t("common.copy")}
        aria-label={t("common.copy")}
        onClick={() => void copyOrReport(value, true)}
        data-testid="history-copy-password"
      >
        <Copy aria-hidden />
      </button>
    </span>
  );
}

const present = (value: unknown): value is string => typeof value === "string" && value !== "";

function Line({ caption, children }: { caption: string; children: ReactNode }) {
  return (
    <div className="history-line">
      <span className="history-line__caption">{caption}</span>
      <span className="history-line__value" data-user-text>
        {children}
      </span>
    </div>
  );
}

function SnapshotLines({ snapshot }: { snapshot: HistorySnapshot }) {
  const { t } = useLanguage();
  const category = snapshot.category;
  const identity = snapshot.identity ?? {};
  const lines: ReactNode[] = [];
  const labelled = (label: string) => t("common.labelColon", { label });
  if (category === "Identity") {
    if (present(identity.full_name)) lines.push(<Line key="name" caption={labelled(t("workspace.fullName"))}>{identity.full_name}</Line>);
    if (present(identity.email)) lines.push(<Line key="email" caption={labelled(t("common.email"))}>{identity.email}</Line>);
    if (present(identity.phone)) lines.push(<Line key="phone" caption={t("common.phoneColon")}>{identity.phone}</Line>);
    if (present(identity.document_id)) {
      lines.push(
        <Line key="doc" caption={t("common.documentColon")}>
          <span className="is-masked">{maskSecret(identity.document_id)}</span>
        </Line>,
      );
    }
    if (present(identity.address)) lines.push(<Line key="address" caption={t("common.addressColon")}>{identity.address}</Line>);
  } else if (category === "Note") {
    if (present(snapshot.notes)) {
      lines.push(
        <Line key="note" caption={t("workspace.noteColon")}>
          <span className="is-masked">{maskSecret(snapshot.notes)}</span>
        </Line>,
      );
    }
  } else {
    const card = category === "Card";
    if (present(snapshot.username)) {
      lines.push(
        <Line key="user" caption={labelled(card ? t("common.cardholder") : t("common.username"))}>
          {snapshot.username}
        </Line>,
      );
    }
    if (present(snapshot.password)) {
      lines.push(
        <Line key="password" caption={labelled(card ? t("common.number") : t("common.password"))}>
          <HistorySecret value={snapshot.password} />
        </Line>,
      );
    }
    if (present(snapshot.url)) lines.push(<Line key="url" caption={t("workspace.siteColon")}>{snapshot.url}</Line>);
    if (present(snapshot.totp_secret)) lines.push(<Line key="totp" caption={labelled(t("common.totp"))}> {t("workspace.totpSet")}</Line>);
  }
  if (category !== "Note" && present(snapshot.notes)) {
    lines.push(<Line key="notes" caption={t("common.notesColon")}><span className="history-line__notes">{snapshot.notes}</span></Line>);
  }
  return <div className="history-card__lines">{lines}</div>;
}

export function HistoryView({ entry, onRestore }: { entry: VaultEntry; onRestore: (snapshot: HistorySnapshot) => void }) {
  const { t } = useLanguage();
  const snapshots = entry.history ?? [];
  if (snapshots.length === 0) {
    return (
      <div className="history-empty" data-testid="history-view">
        <History aria-hidden />
        <p>{t("common.noHistory")}</p>
      </div>
    );
  }
  return (
    <div className="history" data-testid="history-view">
      <p className="history__count" data-testid="history-count">
        {t("common.historyVersions", { count: snapshots.length })}
      </p>
      {snapshots.map((snapshot, position) => (
        <article key={`${snapshot.timestamp}-${position}`} className="history-card" data-testid="history-card">
          <header className="history-card__head">
            <span className="history-card__when" title={formatDate(snapshot.timestamp)}>
              {formatRelativeDay(snapshot.timestamp)}
            </span>
            <Button variant="outline" size="sm" onClick={() => onRestore(snapshot)} data-testid={`history-restore-${position}`}>
              <RotateCcw aria-hidden />
              {t("common.restore")}
            </Button>
          </header>
          <SnapshotLines snapshot={snapshot} />
        </article>
      ))}
    </div>
  );
}
