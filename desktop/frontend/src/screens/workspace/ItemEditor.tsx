import { useEffect, useState, type FormEvent } from "react";
import { Wand2 } from "lucide-react";
import { Button, Field, Form, Input, PasswordInput, Select, Textarea } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { mergeClassNames } from "../../shared/classNames";
import { failureDetail, friendlyErrorMessage } from "../../shared/errors";
import { normalizeCategory, type EntryForm } from "../../model/items";
import {
  DEFAULT_GENERATOR,
  GENERATOR_MAX_LENGTH,
  GENERATOR_MIN_LENGTH,
  minSymbolsFrom,
  withLength,
  type GeneratorOptions,
} from "../../model/workspace";
import type { Category } from "../../shared/types";
import "./workspace.css";

const CATEGORY_OPTIONS: Array<{ id: Category; label: "common.loginPassword" | "common.card" | "common.secureNote" | "common.identity" }> = [
  { id: "Login", label: "common.loginPassword" },
  { id: "Card", label: "common.card" },
  { id: "Note", label: "common.secureNote" },
  { id: "Identity", label: "common.identity" },
];

export interface ItemEditorProps {
  values: EntryForm;
  setValues: (update: EntryForm | ((values: EntryForm) => EntryForm)) => void;
  mode: "new" | "edit";
  onSave: () => Promise<void>;
  onCancel: () => void;
  onGenerate: (options: GeneratorOptions) => Promise<string>;
  /** In a dialog, whose title names the editor. */
  inDialog?: boolean;
}

export function ItemEditor({ values, setValues, mode, onSave, onCancel, onGenerate, inDialog = false }: ItemEditorProps) {
  const { t } = useLanguage();
  const [error, setErrorState] = useState({ text: "", detail: "" });
  // The person's words on screen; the back end's own text folded under them.
  const setError = (reason: unknown) => {
    const text = reason === null ? "" : friendlyErrorMessage(reason);
    setErrorState({ text, detail: reason === null ? "" : failureDetail(reason, text) });
  };
  const [options, setOptions] = useState<GeneratorOptions>(DEFAULT_GENERATOR);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const category = values.category;

  // The options panel folds away when the form changes shape; the options stay.
  useEffect(() => setOptionsOpen(false), [mode, category]);

  const set = (field: keyof EntryForm) => (event: { target: { value: string } }) => {
    const value = event.target.value;
    setValues((current) => ({ ...current, [field]: field === "category" ? normalizeCategory(value) : value }));
  };
  const generate = (next: GeneratorOptions) => {
    setOptions(next);
    onGenerate(next).catch(setError);
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    onSave().catch(setError);
  };
  const toggle = (key: "lower" | "upper" | "num" | "sym") => () => generate({ ...options, [key]: !options[key] });

  return (
    <Form className={mergeClassNames("item-editor", inDialog && "item-editor--dialog")} onSubmit={submit} data-testid="entry-editor">
      <div className="item-editor__head">
        {inDialog ? null : <h2>{mode === "new" ? t("common.addSecret") : t("common.editSecret")}</h2>}
        <p className="muted">{t("common.fillFieldsOrGenerator")}</p>
      </div>
      <Field label={t("workspace.title")} htmlFor="editor-name">
        <Input id="editor-name" required autoFocus placeholder="GitHub" data-user-text value={values.name} onChange={set("name")} data-testid="editor-name" />
      </Field>
      <Field label={t("workspace.type")} htmlFor="editor-category">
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
          <Input id="editor-username" value={values.username} onChange={set("username")} autoComplete="off" spellCheck={false} data-testid="editor-username" />
        </Field>
      ) : null}
      {category === "Identity" ? (
        <>
          <Field label={t("workspace.fullName")} htmlFor="editor-full-name">
            <Input id="editor-full-name" value={values.identity_full_name} onChange={set("identity_full_name")} data-testid="editor-full-name" />
          </Field>
          <Field label={t("common.email")} htmlFor="editor-identity-email">
            <Input id="editor-identity-email" type="email" value={values.identity_email} onChange={set("identity_email")} data-testid="editor-identity-email" />
          </Field>
          <Field label={t("common.phone")} htmlFor="editor-phone">
            <Input id="editor-phone" value={values.identity_phone} onChange={set("identity_phone")} data-testid="editor-phone" />
          </Field>
          <Field label={t("common.document")} htmlFor="editor-document">
            <PasswordInput id="editor-document" value={values.identity_document_id} onChange={set("identity_document_id")} data-testid="editor-document" />
          </Field>
          <Field label={t("common.address")} htmlFor="editor-address">
            <Textarea id="editor-address" rows={3} value={values.identity_address} onChange={set("identity_address")} data-testid="editor-address" />
          </Field>
        </>
      ) : null}
      {category === "Login" ? (
        <Field label={t("common.password")} htmlFor="editor-password">
          <div className="password-box">
            <PasswordInput
              id="editor-password"
              placeholder={t("common.enterOrGeneratePassword")}
              value={values.password}
              onChange={set("password")}
              containerClassName="password-box__input"
              data-testid="editor-password"
            />
            <Button
              variant="secondary"
              onClick={() => {
                setOptionsOpen(true);
                generate(options);
              }}
              data-testid="editor-generate"
            >
              <Wand2 aria-hidden />
              {t("common.generatePassword")}
            </Button>
          </div>
          {optionsOpen ? (
            <div className="generator" data-testid="generator-options">
              <div className="generator__length">
                <input
                  type="range"
                  min={GENERATOR_MIN_LENGTH}
                  max={GENERATOR_MAX_LENGTH}
                  step={1}
                  value={options.length}
                  aria-label={t("common.passwordLength")}
                  onChange={(event) => generate(withLength(options, Number(event.target.value)))}
                  data-testid="generator-length"
                />
                <span className="generator__length-text" data-testid="generator-length-text">
                  {t("workspace.characters", { count: options.length })}
                </span>
              </div>
              <div className="generator__checks">
                {(
                  [
                    ["lower", t("workspace.charsLower")],
                    ["upper", t("workspace.charsUpper")],
                    ["num", "0-9"],
                    ["sym", "!@#"],
                  ] as const
                ).map(([key, label]) => (
                  <label key={key} className="generator__check">
                    <input type="checkbox" checked={options[key]} onChange={toggle(key)} data-testid={`generator-${key}`} />
                    <span>{label}</span>
                  </label>
                ))}
                <label className="generator__min">
                  <span>{t("workspace.minSymbols")}</span>
                  <input
                    type="number"
                    className="ui-input"
                    min={0}
                    max={options.length}
                    value={options.minSym}
                    disabled={!options.sym}
                    onChange={(event) => generate({ ...options, minSym: minSymbolsFrom(event.target.value, options.length) })}
                    data-testid="generator-min-sym"
                  />
                </label>
              </div>
            </div>
          ) : null}
        </Field>
      ) : null}
      {category === "Card" ? (
        <Field label={t("common.cardNumber")} htmlFor="editor-card-number">
          <PasswordInput id="editor-card-number" value={values.password} onChange={set("password")} data-testid="editor-card-number" />
        </Field>
      ) : null}
      {category === "Login" ? (
        <>
          <Field label={t("workspace.siteUrl")} htmlFor="editor-url">
            <Input id="editor-url" placeholder="https://github.com/login" data-user-text value={values.url} onChange={set("url")} spellCheck={false} data-testid="editor-url" />
          </Field>
          <Field label={t("common.totpSecret")} htmlFor="editor-totp">
            <PasswordInput
              id="editor-totp"
              placeholder={t("workspace.totpPlaceholder")}
              value={values.totp_secret}
              onChange={set("totp_secret")}
              data-testid="editor-totp"
            />
          </Field>
        </>
      ) : null}
      <Field label={category === "Note" ? t("common.secureNote") : t("common.notes")} htmlFor="editor-notes">
        <Textarea id="editor-notes" rows={category === "Note" ? 8 : 4} value={values.notes} onChange={set("notes")} data-testid="editor-notes" />
      </Field>
      <div className="form-actions item-editor__actions">
        {/* Beside the buttons that caused it: the fields stay where they are. */}
        {error.text ? (
          <div className="ui-alert item-editor__error" role="alert">
            <span data-testid="editor-error">{error.text}</span>
            {error.detail ? (
              <details className="item-editor__error-detail">
                <summary>{t("errors.failureDetails")}</summary>
                <code translate="no">{error.detail}</code>
              </details>
            ) : null}
          </div>
        ) : null}
        <Button variant="secondary" onClick={onCancel} data-testid="editor-cancel">
          {t("common.cancel")}
        </Button>
        <Button type="submit" data-testid="editor-save">
          {t("common.save")}
        </Button>
      </div>
    </Form>
  );
}
