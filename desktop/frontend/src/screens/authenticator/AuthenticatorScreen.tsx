import { useEffect, useId, useMemo, useState, type FormEvent } from "react";
import { Copy, KeyRound, Link2, Pencil, Plus, Save, Timer, TriangleAlert } from "lucide-react";
import { Button, Dialog, Field, Form, Input, Select, Spinner, Textarea } from "../../shared/controls";
import { mergeClassNames } from "../../shared/classNames";
import { translate, useLanguage } from "../../shared/i18n";
import type { VaultEntry } from "../../shared/types";
import { copyOrReport, entryVaultId, hostOf, newId, normalizeCategory, nowIso } from "../../model/items";
import { useLiveTotp } from "../../model/liveTotp";
import { parseOtpauthUri, unsupportedOtpauth, type UnsupportedOtpauth } from "../../model/otpauth";
import { computeTotp, groupTotpCode } from "../../model/totp";
import { EntryAvatar } from "../workspace/EntryAvatar";
import type { WorkspaceProps } from "../workspace/types";
import "./authenticator.css";

const blank = (value: string | null | undefined) => (value ?? "").trim() === "";

function subtitleOf(entry: VaultEntry, fallback: string): string {
  return entry.username || hostOf(entry.url) || fallback;
}

function AuthenticatorList(props: WorkspaceProps & { onAdd: () => void }) {
  const { t } = useLanguage();
  const { authenticators, selectedAuthenticatorId, actions } = props;
  const count = authenticators.length;
  return (
    <div className="authenticator-list">
      <header className="authenticator-list__header">
        <div>
          <h1 className="authenticator-list__title">{t("nav.authenticator")}</h1>
          <p className="muted authenticator-list__subtitle">
            {t("common.twoFactorCodes")}
            {count ? " · " : null}
            {count ? t("authenticator.count", { count }) : null}
          </p>
        </div>
        <Button onClick={props.onAdd} data-testid="authenticator-add">
          <Plus aria-hidden />
          {t("common.add")}
        </Button>
      </header>
      {count === 0 ? (
        <button type="button" className="authenticator-empty" onClick={props.onAdd} data-testid="authenticator-empty-add">
          <span className="authenticator-empty__icon">
            <Timer aria-hidden />
          </span>
          <span>{t("common.noAuthenticatorYet")}</span>
          <span className="authenticator-empty__cta">
            <Plus aria-hidden />
            {t("common.addAuthenticator")}
          </span>
        </button>
      ) : (
        <div className="authenticator-grid">
          {authenticators.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={mergeClassNames("authenticator-card", entry.id === selectedAuthenticatorId && "is-selected")}
              onClick={() => actions.selectAuthenticator(entry.id)}
              data-testid="authenticator-card"
              aria-pressed={entry.id === selectedAuthenticatorId}
            >
              <EntryAvatar entry={entry} size="sm" />
              <span className="authenticator-card__text">
                <span className="authenticator-card__name" data-user-text>
                  {entry.name}
                </span>
                <span className="authenticator-card__sub" data-user-text>
                  {subtitleOf(entry, "—")}
                </span>
              </span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function AuthenticatorDetail(props: WorkspaceProps) {
  const { t } = useLanguage();
  const entry = props.authenticators.find((candidate) => candidate.id === props.selectedAuthenticatorId) ?? null;
  const { totp, error } = useLiveTotp(entry?.totp_secret);
  const countdownId = useId();
  if (!entry) {
    return (
      <div className="authenticator-detail authenticator-detail--empty" data-testid="authenticator-detail">
        <span className="authenticator-detail__empty-icon">
          <KeyRound aria-hidden />
        </span>
        <h2>{t("common.selectAuthenticator")}</h2>
        <p className="muted">{t("common.chooseItemFor2fa")}</p>
      </div>
    );
  }
  const codeText = error
    ? t("common.invalidTotpSecret")
    : totp
      ? groupTotpCode(totp.code)
      : !blank(entry.totp_secret)
        ? t("common.loadingShort")
        : "—";
  const share = totp ? Math.max(0, Math.min(1, totp.seconds_remaining / totp.period)) : 0;
  return (
    <div className="authenticator-detail" data-testid="authenticator-detail">
      <div className="authenticator-detail__head">
        <EntryAvatar entry={entry} size="lg" />
        <div className="authenticator-detail__title">
          <h2 data-testid="authenticator-detail-name" data-user-text>
            {entry.name}
          </h2>
          <p className="muted" data-user-text>
            {subtitleOf(entry, t("nav.authenticator"))}
          </p>
        </div>
      </div>
      <div className="authenticator-code-card">
        <span className="authenticator-code-card__caption">{t("common.totpCode")}</span>
        <div className="authenticator-code-card__row">
          <span className={mergeClassNames("authenticator-code mono", error && "is-invalid")} data-testid="authenticator-code">
            {codeText}
          </span>
          <Button
            variant="secondary"
            disabled={!totp}
            onClick={() => {
              if (totp) void copyOrReport(totp.code, true);
            }}
            data-testid="authenticator-copy"
          >
            <Copy aria-hidden />
            {t("common.copyCode")}
          </Button>
        </div>
        {totp ? (
          <div className="authenticator-countdown" data-testid="authenticator-countdown">
            <div
              className="authenticator-countdown__bar"
              role="progressbar"
              aria-labelledby={countdownId}
              aria-valuemin={0}
              aria-valuemax={totp.period}
              aria-valuenow={totp.seconds_remaining}
            >
              <span style={{ width: `${share * 100}%` }} className={mergeClassNames(totp.seconds_remaining <= 5 && "is-ending")} />
            </div>
            <span className="authenticator-countdown__text" id={countdownId}>
              {t("authenticator.expiresIn", { seconds: totp.seconds_remaining })}
            </span>
          </div>
        ) : null}
      </div>
      <Button variant="outline" className="authenticator-edit" onClick={() => props.actions.editEntry(entry.id)} data-testid="authenticator-edit">
        <Pencil aria-hidden />
        {t("common.editSecret")}
      </Button>
    </div>
  );
}

function unsupportedText(problem: UnsupportedOtpauth): string {
  switch (problem.reason) {
    case "type":
      return translate("authenticator.unsupportedType", { value: problem.value.toUpperCase() || "?" });
    case "digits":
      return translate("authenticator.unsupportedDigits", { value: problem.value });
    case "period":
      return translate("authenticator.unsupportedPeriod", { value: problem.value });
    default:
      return translate("authenticator.unsupportedAlgorithm", { value: problem.value });
  }
}

type Mode = "new" | "existing";

export function AddAuthenticatorDialog(props: WorkspaceProps & { open: boolean; onClose: () => void }) {
  const { t } = useLanguage();
  const { open, onClose, activeVaultId, vault, actions } = props;
  const [mode, setMode] = useState<Mode>("new");
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [username, setUsername] = useState("");
  const [secretInput, setSecretInput] = useState("");
  const [loginId, setLoginId] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);

  const reset = () => {
    setMode("new");
    setName("");
    setUrl("");
    setUsername("");
    setSecretInput("");
    setLoginId("");
    setError("");
    setSaving(false);
  };
  useEffect(() => {
    if (open) reset();
  }, [open]);

  const candidates = useMemo(
    () =>
      vault.entries.filter(
        (entry) =>
          !entry.deleted_at &&
          entryVaultId(entry) === activeVaultId &&
          normalizeCategory(entry.category) === "Login" &&
          blank(entry.totp_secret),
      ),
    [vault.entries, activeVaultId],
  );

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    setError("");
    const trimmed = secretInput.trim();
    let secret = trimmed.replace(/\s+/g, "").toUpperCase();
    let nameValue = name;
    let usernameValue = username;
    const uri = parseOtpauthUri(trimmed);
    if (uri) {
      const problem = unsupportedOtpauth(uri);
      if (problem) {
        setError(unsupportedText(problem));
        return;
      }
      secret = uri.secret.toUpperCase();
      if (!nameValue && uri.issuer) nameValue = uri.issuer;
      if (!usernameValue && uri.account) usernameValue = uri.account;
      setName(nameValue);
      setUsername(usernameValue);
    }
    if (!secret) {
      setError(t("common.enterTotpOrUri"));
      return;
    }
    setSaving(true);
    try {
      computeTotp(secret);
    } catch {
      setError(t("common.invalidTotpSecretDot"));
      setSaving(false);
      return;
    }
    let entry: VaultEntry;
    if (mode === "existing" && loginId) {
      const login = vault.entries.find((candidate) => candidate.id === loginId);
      if (!login) {
        setError(t("common.loginNotFound", { host: loginId }));
        setSaving(false);
        return;
      }
      entry = { ...login, totp_secret: secret, updated_at: nowIso() };
    } else {
      if (!nameValue.trim()) {
        setError(t("common.enterAuthenticatorName"));
        setSaving(false);
        return;
      }
      entry = {
        id: newId(),
        vault_id: activeVaultId,
        name: nameValue.trim(),
        category: "Login",
        username: usernameValue.trim() || null,
        password: null,
        secret_key: null,
        totp_secret: secret,
        url: url.trim() || null,
        notes: null,
        favorite: false,
        identity: null,
        updated_at: nowIso(),
        deleted_at: null,
        history: [],
      };
    }
    try {
      await actions.saveAuthenticator(entry);
      reset();
      onClose();
    } catch {
      // The root reports the failed save; the dialog keeps what was typed.
      setSaving(false);
    }
  };

  const footer = (
    <>
      <Button variant="ghost" onClick={onClose} data-testid="authenticator-cancel">
        {t("common.cancel")}
      </Button>
      <Button type="submit" form="add-authenticator-form" disabled={saving} data-testid="authenticator-save">
        {saving ? <Spinner /> : <Save aria-hidden />}
        {t("common.save")}
      </Button>
    </>
  );

  return (
    <Dialog open={open} title={t("common.addAuthenticator")} onClose={onClose} footer={footer} closeTestId="authenticator-dialog-close">
      <Form id="add-authenticator-form" className="authenticator-form" onSubmit={(event) => void submit(event)} data-testid="authenticator-dialog">
        <div className="authenticator-modes" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={mode === "new"}
            className={mergeClassNames("authenticator-mode", mode === "new" && "is-current")}
            onClick={() => setMode("new")}
            data-testid="authenticator-mode-new"
          >
            <Plus aria-hidden />
            {t("workspace.newItem")}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={mode === "existing"}
            disabled={candidates.length === 0}
            className={mergeClassNames("authenticator-mode", mode === "existing" && "is-current")}
            onClick={() => setMode("existing")}
            data-testid="authenticator-mode-existing"
          >
            <Link2 aria-hidden />
            {t("authenticator.linkToLogin")}
          </button>
        </div>
        {mode === "existing" ? (
          <Field
            label={t("authenticator.existingLogin")}
            htmlFor="authenticator-login"
            hint={candidates.length === 0 ? t("common.noLoginWithoutTotp") : undefined}
          >
            <Select id="authenticator-login" required value={loginId} onChange={(event) => setLoginId(event.target.value)} data-testid="authenticator-login">
              <option value="">{t("authenticator.chooseLogin")}</option>
              {candidates.map((entry) => (
                <option key={entry.id} value={entry.id} data-user-text>
                  {entry.name}
                  {entry.username ? ` (${entry.username})` : ""}
                </option>
              ))}
            </Select>
          </Field>
        ) : (
          <>
            <Field label={t("common.name")} htmlFor="authenticator-name">
              <Input
                id="authenticator-name"
                aria-required="true"
                placeholder="GitHub"
                data-user-text
                value={name}
                onChange={(event) => setName(event.target.value)}
                data-testid="authenticator-name"
              />
            </Field>
            <div className="authenticator-form__pair">
              <Field label={t("common.usernameAccount")} htmlFor="authenticator-username">
                <Input
                  id="authenticator-username"
                  placeholder="ana@example.com"
                  data-user-text
                  value={username}
                  onChange={(event) => setUsername(event.target.value)}
                  data-testid="authenticator-username"
                />
              </Field>
              <Field label={t("workspace.siteUrl")} htmlFor="authenticator-url">
                <Input id="authenticator-url" placeholder="https://github.com" data-user-text value={url} onChange={(event) => setUrl(event.target.value)} data-testid="authenticator-url" />
              </Field>
            </div>
          </>
        )}
        <Field label={t("common.totpSecret")} htmlFor="authenticator-secret">
          <Textarea
            id="authenticator-secret"
            aria-required="true"
            rows={3}
            className="authenticator-secret mono"
            placeholder={t("authenticator.secretPlaceholder")}
            spellCheck={false}
            autoComplete="off"
            value={secretInput}
            onChange={(event) => setSecretInput(event.target.value)}
            data-testid="authenticator-secret"
          />
        </Field>
        {error ? (
          <div className="ui-alert authenticator-error" role="alert" data-testid="authenticator-error">
            <TriangleAlert aria-hidden />
            <span>{error}</span>
          </div>
        ) : null}
      </Form>
    </Dialog>
  );
}

export function AuthenticatorScreen(props: WorkspaceProps) {
  const [adding, setAdding] = useState(false);
  return (
    <div className="authenticator-screen" data-testid="authenticator-screen">
      <AuthenticatorList {...props} onAdd={() => setAdding(true)} />
      <AuthenticatorDetail {...props} />
      <AddAuthenticatorDialog {...props} open={adding} onClose={() => setAdding(false)} />
    </div>
  );
}
