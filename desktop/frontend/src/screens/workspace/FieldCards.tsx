import { useEffect, useRef, useState } from "react";
import { Check, Copy, ExternalLink, Eye, EyeOff } from "lucide-react";
import { mergeClassNames } from "../../shared/classNames";
import { maskSecret, useLanguage } from "../../shared/i18n";
import { openExternalUrl } from "../../shared/bindings";
import { friendlyErrorMessage } from "../../shared/errors";
import { copyOrReport, normalizeCategory } from "../../model/items";
import { TotpCodeCard } from "../../model/liveTotp";
import { passwordStrength, type StrengthResult } from "../../model/strength";
import { openableAddress } from "../../model/workspace";
import type { VaultEntry } from "../../shared/types";
import { useCopiedFlash } from "../../shared/useCopiedFlash";
import "./workspace.css";

export const COPIED_MARK_MS = 2_000;

export interface FieldCardProps {
  label: string;
  value: string | null | undefined;
  protectedValue?: boolean;
  multiline?: boolean;
  link?: boolean;
  strength?: StrengthResult;
  copyOnClick?: boolean;
  onCopy?: () => void;
  testId?: string;
}

export function StrengthBars({ strength }: { strength: StrengthResult }) {
  const { t } = useLanguage();
  return (
    <div className="strength" data-level={strength.level} data-testid="strength-bars">
      <div className="strength__bar">
        {[1, 2, 3, 4].map((level) => (
          <span key={level} className={mergeClassNames(level <= strength.level && "is-on")} />
        ))}
      </div>
      <span className="strength__label">{t(strength.label)}</span>
    </div>
  );
}

export function FieldCard({ label, value, protectedValue, multiline, link, strength, copyOnClick, onCopy, testId }: FieldCardProps) {
  const { t } = useLanguage();
  const [revealed, setRevealed] = useState(false);
  const [copied, markCopied] = useCopiedFlash(COPIED_MARK_MS);
  const [openError, setOpenError] = useState("");
  const errorTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(errorTimer.current), []);
  const text = value ?? "";
  if (text.trim() === "") return null;

  const copy = () => {
    if (!text) return;
    void copyOrReport(text, Boolean(protectedValue)).then((copied) => {
      if (!copied) return;
      onCopy?.();
      markCopied();
    });
  };
  const masked = protectedValue && !revealed;
  const address = link && !protectedValue ? openableAddress(text) : null;
  const shown = masked ? maskSecret(text) : text;
  const valueClass = mergeClassNames(
    "field-card__value",
    masked && "is-masked",
    protectedValue && !masked && "mono",
    multiline && "is-multiline",
    address && "is-link",
    copyOnClick && "is-clickable",
  );
  return (
    <div className="quarn-field-card" data-testid={testId}>
      <div className="field-card__text">
        <span className="field-card__label">{label}</span>
        {copyOnClick ? (
          <span
            role="button"
            tabIndex={0}
            className={valueClass}
            title={t("common.copy")}
            onClick={copy}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                copy();
              }
            }}
            data-testid={testId ? `${testId}-value` : undefined}
          >
            {shown}
          </span>
        ) : (
          <span className={valueClass} data-testid={testId ? `${testId}-value` : undefined}>
            {shown}
          </span>
        )}
        {strength ? <StrengthBars strength={strength} /> : null}
        {openError ? (
          <span className="field-card__error" role="alert" data-testid={testId ? `${testId}-open-error` : undefined}>
            {openError}
          </span>
        ) : null}
      </div>
      <div className="field-card__actions">
        {protectedValue ? (
          <button
            type="button"
            className="field-card__action"
            title={revealed ? t("common.maskPassword") : t("common.revealPassword")}
            aria-label={revealed ? t("common.maskPassword") : t("common.revealPassword")}
            aria-pressed={revealed}
            onClick={() => setRevealed((value) => !value)}
            data-testid={testId ? `${testId}-reveal` : undefined}
          >
            {revealed ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
          </button>
        ) : null}
        {address ? (
          <button
            type="button"
            className="field-card__action"
            title={address}
            data-user-text
            aria-label={address}
            onClick={() => {
              setOpenError("");
              openExternalUrl(address).catch((reason) => {
                // The desktop opens only secure addresses; say why nothing happened.
                setOpenError(friendlyErrorMessage(reason));
                window.clearTimeout(errorTimer.current);
                errorTimer.current = window.setTimeout(() => setOpenError(""), 5_000);
              });
            }}
            data-testid={testId ? `${testId}-open` : undefined}
          >
            <ExternalLink aria-hidden />
          </button>
        ) : null}
        <button
          type="button"
          className={mergeClassNames("field-card__action", copied && "is-copied")}
          title={t("common.copy")}
          aria-label={copied ? t("common.copied") : t("common.copy")}
          onClick={copy}
          data-testid={testId ? `${testId}-copy` : undefined}
        >
          {copied ? (
            <span className="field-card__copied">
              <Check aria-hidden />
              {t("common.copied")}
            </span>
          ) : (
            <Copy aria-hidden />
          )}
        </button>
      </div>
    </div>
  );
}

export function EntryFields({ entry, onRecordCopy }: { entry: VaultEntry; onRecordCopy: (id: string) => void }) {
  const { t } = useLanguage();
  const category = normalizeCategory(entry.category);
  const copied = () => onRecordCopy(entry.id);
  const notes = <FieldCard label={t("common.notes")} value={entry.notes} multiline onCopy={copied} testId="field-notes" />;
  if (category === "Identity") {
    const identity = entry.identity ?? {};
    return (
      <div className="field-cards" data-testid="entry-fields">
        <FieldCard label={t("workspace.fullName")} value={identity.full_name} onCopy={copied} testId="field-full-name" />
        <FieldCard label={t("common.email")} value={identity.email} onCopy={copied} testId="field-identity-email" />
        <FieldCard label={t("common.phone")} value={identity.phone} onCopy={copied} testId="field-phone" />
        <FieldCard label={t("common.document")} value={identity.document_id} protectedValue onCopy={copied} testId="field-document" />
        <FieldCard label={t("common.address")} value={identity.address} multiline onCopy={copied} testId="field-address" />
        {notes}
      </div>
    );
  }
  if (category === "Note") {
    return (
      <div className="field-cards" data-testid="entry-fields">
        <FieldCard label={t("common.secureNote")} value={entry.notes} protectedValue multiline onCopy={copied} testId="field-secure-note" />
      </div>
    );
  }
  const card = category === "Card";
  const password = entry.password ?? "";
  return (
    <div className="field-cards" data-testid="entry-fields">
      <FieldCard label={card ? t("common.cardholder") : t("common.username")} value={entry.username} onCopy={copied} testId="field-username" />
      <FieldCard
        label={card ? t("common.cardNumber") : t("common.password")}
        value={password}
        protectedValue
        copyOnClick
        strength={!card && password ? passwordStrength(password) : undefined}
        onCopy={copied}
        testId="field-password"
      />
      {!card ? <FieldCard label={t("common.url")} value={entry.url} link onCopy={copied} testId="field-website" /> : null}
      {!card && (entry.totp_secret ?? "").trim() ? <TotpCodeCard secret={entry.totp_secret!} /> : null}
      <FieldCard label={t("auth.secretKey")} value={entry.secret_key} protectedValue onCopy={copied} testId="field-secret-key" />
      {notes}
    </div>
  );
}
