import { useState } from "react";
import { Rows3, TextCursorInput } from "lucide-react";
import { Input, PasswordInput, Textarea } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";

export const HIDDEN_VALUE = "••••••••";

/** A value that holds a line break can only be edited in the multi-line editor. */
export function EnvironmentValueInput({
  id,
  value,
  onChange,
  disabled,
  focus,
}: {
  id: string;
  value: string;
  onChange: (value: string) => void;
  disabled: boolean;
  focus: boolean;
}) {
  const { t } = useLanguage();
  const [multiline, setMultiline] = useState(false);
  const hasBreak = /[\r\n]/.test(value);
  let field;
  if (multiline) {
    field = (
      <Textarea
        id={id}
        className="env-value-textarea"
        value={value}
        onChange={(event) => onChange(event.target.value)}
        disabled={disabled}
        autoFocus
        autoComplete="off"
        spellCheck={false}
        rows={6}
        data-testid="environment-variable-value-input"
      />
    );
  } else if (hasBreak) {
    field = <Input id={id} value={HIDDEN_VALUE} readOnly disabled data-testid="environment-variable-multiline-hidden" />;
  } else {
    field = (
      <PasswordInput
        id={id}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        disabled={disabled}
        autoFocus={focus}
        autoComplete="new-password"
        spellCheck={false}
        data-testid="environment-variable-value-input"
      />
    );
  }
  return (
    <div className="env-value-input">
      {field}
      <button
        type="button"
        className="env-value-input__toggle"
        onClick={() => setMultiline((on) => !on)}
        disabled={disabled}
        data-testid="environment-multiline-toggle"
      >
        {multiline ? <TextCursorInput aria-hidden /> : <Rows3 aria-hidden />}
        {multiline ? t("environments.hideMultiline") : t("environments.editMultiline")}
      </button>
    </div>
  );
}
