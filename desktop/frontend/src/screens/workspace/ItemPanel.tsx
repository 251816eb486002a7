import { useState, type FormEvent } from "react";
import { Copy, Eye, EyeOff, Pencil, Sparkles, Star, Trash2, Wand2 } from "lucide-react";
import { Badge, Button, Field, Input, PasswordInput, Select, Textarea } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { formatDate, formatRelativeDay, maskSecret, useLanguage } from "../../shared/i18n";
import { friendlyErrorMessage } from "../../shared/errors";
import { categoryLabel, copyToClipboard, normalizeCategory, type EntryForm } from "../../model/items";
import { passwordStrength } from "../../model/strength";
import { TotpCodeCard } from "../../model/liveTotp";
import type { Category, VaultEntry } from "../../shared/types";
import { EntryAvatar } from "./EntryAvatar";
import type { WorkspaceProps } from "./types";

function FieldCard({
  label,
  value,
  secret,
  mono,
  onCopy,
  testId,
}: {
  label: string;
  value: string;
  secret?: boolean;
  mono?: boolean;
  onCopy: () => void;
  testId?: string;
}) {
  const { t } = useLanguage();
  const [shown, setShown] = useState(false);
  return (
    <div className="quarn-field-card" data-testid={testId}>
      <div className="field-card__text">
        <span className="field-card__label">{label}</span>
        <span className={mergeClassNames("field-card__value", (mono || secret) && "mono")}>{secret && !shown ? maskSecret(value) : value}</span>
      </div>
      <div className="field-card__actions">
        {secret ? (
          <Button variant="ghost" size="icon" title={shown ? t("common.mask") : t("common.reveal")} aria-label={shown ? t("common.maskPassword") : t("common.revealPassword")} onClick={() => setShown((v) => !v)}>
            {shown ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
          </Button>
        ) : null}
        <Button variant="ghost" size="icon" title={t("common.copy")} aria-label={t("common.copy")} onClick={onCopy}>
          <Copy aria-hidden />
        </Button>
      </div>
    </div>
  );
}

function EntryDetails({ entry, props }: { entry: VaultEntry; props: WorkspaceProps }) {
  const { t } = useLanguage();
  const { actions } = props;
  const category = normalizeCategory(entry.category);
  const strength = passwordStrength(entry.password);
  const copy = (value: string, sensitive: boolean) => {
    copyToClipboard(value, sensitive)
      .then(() => actions.recordCopy(entry.id))
      .catch((reason) => actions.setStatusMessage(friendlyErrorMessage(reason)));
  };
  const identity = entry.identity ?? {};
  const rows: Array<{ label: string; value: string | null | undefined; secret?: boolean; mono?: boolean; testId?: string }> =
    category === "Identity"
      ? [
          { label: t("common.name"), value: identity.full_name },
          { label: t("common.email"), value: identity.email },
          { label: t("common.phone"), value: identity.phone },
          { label: t("common.document"), value: identity.document_id, secret: true },
          { label: t("common.address"), value: identity.address },
        ]
      : category === "Card"
        ? [
            { label: t("common.cardholder"), value: entry.username },
            { label: t("common.cardNumber"), value: entry.password, secret: true },
          ]
        : category === "Login"
          ? [
              { label: t("common.username"), value: entry.username, testId: "field-username" },
              { label: t("common.password"), value: entry.password, secret: true, testId: "field-password" },
              { label: t("common.url"), value: entry.url },
            ]
          : [];
  return (
    <div className="item-panel__scroll" data-testid="entry-details">
      <div className="item-panel__bar">
        <Button variant="secondary" size="sm" onClick={actions.edit} data-testid="entry-edit">
          <Pencil aria-hidden />
          {t("common.edit")}
        </Button>
        <Button variant="ghost" size="sm" className="danger-ghost" onClick={() => void actions.deleteEntry(entry.id).catch(() => undefined)} data-testid="entry-delete">
          <Trash2 aria-hidden />
          {t("common.delete")}
        </Button>
      </div>
      <div className="entry-header">
        <EntryAvatar entry={entry} size="lg" />
        <div className="entry-header__text">
          <h2 data-testid="entry-title">{entry.name}</h2>
          <div className="entry-header__tags">
            <span className="quarn-tag-pill">{categoryLabel(entry.category)}</span>
            {entry.favorite ? <span className="quarn-tag-pill">{t("common.favorite")}</span> : null}
          </div>
        </div>
        <Button
          variant="ghost"
          size="icon"
          className={mergeClassNames("favorite-toggle", entry.favorite && "is-on")}
          title={entry.favorite ? t("common.unfavorite") : t("common.favorite")}
          aria-pressed={Boolean(entry.favorite)}
          onClick={() => void actions.toggleFavorite(entry.id).catch(() => undefined)}
          data-testid="entry-favorite"
        >
          <Star aria-hidden />
        </Button>
      </div>
      <div className="field-cards">
        {rows
          .filter((row) => row.value)
          .map((row) => (
            <FieldCard key={row.label} label={row.label} value={row.value!} secret={row.secret} mono={row.mono} testId={row.testId} onCopy={() => copy(row.value!, Boolean(row.secret))} />
          ))}
        {category === "Login" && entry.password ? (
          <div className="strength" data-level={strength.level}>
            <div className="strength__bar">
              {[1, 2, 3, 4].map((level) => (
                <span key={level} className={mergeClassNames(level <= strength.level && "is-on")} />
              ))}
            </div>
            <span className="strength__label">{t(strength.label)}</span>
          </div>
        ) : null}
        {category === "Login" && entry.totp_secret ? <TotpCodeCard secret={entry.totp_secret} /> : null}
        {entry.notes ? (
          <div className="quarn-field-card quarn-field-card--notes">
            <span className="field-card__label">{category === "Note" ? t("common.secureNote") : t("common.notes")}</span>
            <p className="field-card__notes">{entry.notes}</p>
          </div>
        ) : null}
      </div>
      <div className="quarn-meta-row">
        <span>{t("common.version")}</span>
        <span title={formatDate(entry.updated_at)}>{formatRelativeDay(entry.updated_at)}</span>
      </div>
      {entry.history?.length ? (
        <div className="quarn-meta-row">
          <span>{t("common.history")}</span>
          <span>
            {t(entry.history.length === 1 ? "common.historyVersions" : "common.historyVersionsPlural", { count: entry.history.length })}
          </span>
        </div>
      ) : null}
    </div>
  );
}

const CATEGORY_OPTIONS: Array<{ id: Category; label: "common.loginPassword" | "common.card" | "common.secureNote" | "common.identity" }> = [
  { id: "Login", label: "common.loginPassword" },
  { id: "Card", label: "common.card" },
  { id: "Note", label: "common.secureNote" },
  { id: "Identity", label: "common.identity" },
];

function ItemEditor({ props }: { props: WorkspaceProps }) {
  const { t } = useLanguage();
  const { actions, editorValues: values } = props;
  const [error, setError] = useState("");
  const set = (field: keyof EntryForm) => (event: { target: { value: string } }) =>
    actions.setEditorValues((current) => ({ ...current, [field]: event.target.value }));
  const submit = (event: FormEvent) => {
    event.preventDefault();
    setError("");
    actions.saveEditor().catch((reason) => setError(friendlyErrorMessage(reason)));
  };
  const generate = () => {
    actions
      .generatePassword({ length: 20, upper: true, lower: true, num: true, sym: true, minSym: 1 })
      .catch((reason) => setError(friendlyErrorMessage(reason)));
  };
  const category = values.category;
  return (
    <form className="item-panel__scroll item-editor" onSubmit={submit} data-testid="entry-editor">
      <div className="item-editor__head">
        <h2>{props.panelMode === "new" ? t("common.addSecret") : t("common.editSecret")}</h2>
        <p className="muted">{t("common.fillFieldsOrGenerator")}</p>
      </div>
      {error ? <div className="ui-alert">{error}</div> : null}
      <Field label="Titulo" htmlFor="editor-name">
        <Input id="editor-name" required autoFocus placeholder="github.com" value={values.name} onChange={set("name")} data-testid="editor-name" />
      </Field>
      <Field label="Tipo" htmlFor="editor-category">
        <Select id="editor-category" value={category} onChange={set("category")} data-testid="editor-category">
          {CATEGORY_OPTIONS.map((option) => (
            <option key={option.id} value={option.id}>
              {t(option.label)}
            </option>
          ))}
        </Select>
      </Field>
      {category === "Login" || category === "Card" ? (
        <Field label={category === "Card" ? t("common.cardholder") : t("common.username")} htmlFor="editor-username">
          <Input id="editor-username" value={values.username} onChange={set("username")} autoComplete="off" data-testid="editor-username" />
        </Field>
      ) : null}
      {category === "Identity" ? (
        <>
          <Field label="Nome completo" htmlFor="editor-full-name">
            <Input id="editor-full-name" value={values.identity_full_name} onChange={set("identity_full_name")} />
          </Field>
          <Field label="Email" htmlFor="editor-identity-email">
            <Input id="editor-identity-email" value={values.identity_email} onChange={set("identity_email")} />
          </Field>
          <Field label={t("common.phone")} htmlFor="editor-phone">
            <Input id="editor-phone" value={values.identity_phone} onChange={set("identity_phone")} />
          </Field>
          <Field label={t("common.document")} htmlFor="editor-document">
            <PasswordInput id="editor-document" value={values.identity_document_id} onChange={set("identity_document_id")} />
          </Field>
          <Field label="Endereco" htmlFor="editor-address">
            <Textarea id="editor-address" rows={3} value={values.identity_address} onChange={set("identity_address")} />
          </Field>
        </>
      ) : null}
      {category === "Login" ? (
        <Field label={t("common.password")} htmlFor="editor-password">
          <div className="password-box">
            <PasswordInput id="editor-password" placeholder={t("common.enterOrGeneratePassword")} value={values.password} onChange={set("password")} containerClassName="password-box__input" data-testid="editor-password" />
            <Button variant="secondary" onClick={generate} data-testid="editor-generate">
              <Wand2 aria-hidden />
              {t("common.generatePassword")}
            </Button>
          </div>
        </Field>
      ) : null}
      {category === "Card" ? (
        <Field label={t("common.cardNumber")} htmlFor="editor-card-number">
          <PasswordInput id="editor-card-number" value={values.password} onChange={set("password")} />
        </Field>
      ) : null}
      {category === "Login" ? (
        <>
          <Field label="Site (URL)" htmlFor="editor-url">
            <Input id="editor-url" placeholder="https://github.com/login" value={values.url} onChange={set("url")} data-testid="editor-url" />
          </Field>
          <Field label={t("common.totpSecret")} htmlFor="editor-totp">
            <PasswordInput id="editor-totp" placeholder="Base32, e.g. JBSWY3DPEHPK3PXP" value={values.totp_secret} onChange={set("totp_secret")} />
          </Field>
        </>
      ) : null}
      <Field label={category === "Note" ? t("common.secureNote") : t("common.notes")} htmlFor="editor-notes">
        <Textarea id="editor-notes" value={values.notes} onChange={set("notes")} data-testid="editor-notes" />
      </Field>
      <div className="form-actions">
        <Button variant="secondary" onClick={actions.cancelEdit} data-testid="editor-cancel">
          {t("common.cancel")}
        </Button>
        <Button type="submit" data-testid="editor-save">
          {t("common.save")}
        </Button>
      </div>
    </form>
  );
}

export function ItemPanel(props: WorkspaceProps) {
  const { t } = useLanguage();
  if (props.panelMode !== "view") return <ItemEditor props={props} />;
  if (props.selectedEntry) return <EntryDetails entry={props.selectedEntry} props={props} />;
  return (
    <div className="item-panel__empty">
      <span className="item-panel__empty-icon">
        <Sparkles aria-hidden />
      </span>
      <h2>{t("workspace.emptyTitle")}</h2>
      <p className="muted">{t("workspace.emptyBody")}</p>
      <Badge>{`${t("common.totalItems")}: ${props.index.all.length}`}</Badge>
    </div>
  );
}
