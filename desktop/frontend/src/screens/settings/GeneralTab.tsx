import { useState } from "react";
import { Settings2 } from "lucide-react";
import { toggleAutostart } from "../../shared/bindings";
import { Field, Select } from "../../shared/controls";
import { LANGUAGES, useLanguage, type Locale } from "../../shared/i18n";
import { readBreachConsent, storeBreachConsent } from "../../model/breachConsent";
import { useTheme, type Theme } from "../workspace/theme";
import { SectionHead } from "./SectionHead";
import type { TabProps } from "./tabs";

type GeneralTabProps = TabProps & { autostart: boolean; setAutostart: (value: boolean) => void };

function useGeneralTab(props: GeneralTabProps) {
  const { theme, setTheme } = useTheme();
  const [breachAllowed, setBreachAllowed] = useState(() => readBreachConsent() === "allowed");
  const toggle = async () => {
    props.clearMessage();
    try {
      props.setAutostart((await toggleAutostart()) === true);
    } catch (reason) {
      props.showError(reason);
    }
  };
  return { theme, setTheme, breachAllowed, setBreachAllowed, toggle };
}

export function GeneralTab(props: GeneralTabProps) {
  const { t, locale, setLocale } = useLanguage();
  const { theme, setTheme, breachAllowed, setBreachAllowed, toggle } = useGeneralTab(props);
  return (
    <div className="settings-stack">
      <section className="settings-section">
        <SectionHead icon={Settings2} title={t("settings.appearanceTitle")} />
        <div className="settings-grid">
          <Field label={t("settings.language")} htmlFor="settings-language">
            <Select id="settings-language" data-testid="settings-language" value={locale} onChange={(event) => setLocale(event.target.value as Locale)}>
              {LANGUAGES.map((language) => (
                <option key={language.id} value={language.id}>
                  {language.label}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t("settings.theme")} htmlFor="settings-theme">
            <Select id="settings-theme" data-testid="settings-theme" value={theme} onChange={(event) => setTheme(event.target.value as Theme)}>
              <option value="light">{t("settings.themeLight")}</option>
              <option value="dark">{t("settings.themeDark")}</option>
            </Select>
          </Field>
        </div>
      </section>
      <section className="settings-section">
        <label className="ui-check settings-autostart">
          <input type="checkbox" checked={props.autostart} onChange={() => void toggle()} data-testid="settings-autostart" />
          <span>
            <strong>{t("settings.autostart")}</strong>
            <span className="muted settings-autostart__hint">{t("settings.autostartHint")}</span>
          </span>
        </label>
      </section>
      <section className="settings-section">
        <label className="ui-check settings-autostart">
          <input
            type="checkbox"
            checked={breachAllowed}
            onChange={(event) => {
              storeBreachConsent(event.target.checked ? "allowed" : "declined");
              setBreachAllowed(event.target.checked);
            }}
            data-testid="settings-breach-consent"
          />
          <span>
            <strong>{t("settings.breachConsent")}</strong>
            <span className="muted settings-autostart__hint">{t("security.consentBody")}</span>
          </span>
        </label>
      </section>
    </div>
  );
}
