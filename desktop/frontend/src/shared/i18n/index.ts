import { useEffect, useReducer } from "react";
import { en, type Dictionary, type TextKey } from "./en";
import { pt } from "./pt";
import { readStored as readStoredText, writeStored } from "../storage";

export type { TextKey } from "./en";
export type Locale = "en" | "pt";
export type TextParams = Record<string, unknown>;

export const LANGUAGES: ReadonlyArray<{ id: Locale; label: string }> = [
  { id: "en", label: "English" },
  { id: "pt", label: "Português" },
];

export const dictionaries: Record<Locale, Dictionary> = { en, pt };

const LOCALE_KEY = "quarn_locale";

function isLocale(value: unknown): value is Locale {
  return value === "en" || value === "pt";
}

function readStored(): Locale | null {
  const value = readStoredText(LOCALE_KEY);
  if (value === undefined) return null;
  return isLocale(value) ? value : "en";
}

function showLanguage(locale: Locale): void {
  if (typeof document !== "undefined") document.documentElement.lang = locale === "pt" ? "pt-BR" : "en";
}

let memoryLocale: Locale = readStored() ?? "en";
// The page says its language from the first render on, not only after a switch.
showLanguage(memoryLocale);
const listeners = new Set<() => void>();
// The language the mounted screens were last told of.
let announcedLocale: Locale = memoryLocale;

/** The stored language; picks up a switch the other window made meanwhile. */
export function currentLocale(): Locale {
  const stored = readStored();
  if (stored === null) return memoryLocale;
  memoryLocale = stored;
  return stored;
}

let follower: ((locale: Locale) => void) | null = null;
let followed: Locale | null = null;

/**
 * Who outside the page shows texts in its language (the program's tray):
 * told the language the first time a screen applies it, then on each change.
 */
export function followLocale(tell: ((locale: Locale) => void) | null): void {
  follower = tell;
  followed = null;
}

function tellFollower(locale: Locale): void {
  if (follower && followed !== locale) {
    followed = locale;
    follower(locale);
  }
}

export function setLocale(locale: Locale): void {
  memoryLocale = locale;
  // Without storage the switch still holds for this page.
  writeStored(LOCALE_KEY, locale);
  showLanguage(locale);
  announcedLocale = locale;
  tellFollower(locale);
  for (const listener of [...listeners]) listener();
}

const PLACEHOLDER = /\{(\w+)\}/g;

// The browser flows' text check: every text the page made from its
// dictionaries or its date formats, so a text on screen that is in neither
// (a literal in a screen, a back-end text shown raw) stands out. Only on a
// page served over loopback HTTP that asked for it: the program serves its
// own scheme and never keeps the texts it showed.
const TEXT_CHECK_KEY = "quarn_text_check";
const checking = typeof window !== "undefined" && window.location?.protocol === "http:" && readStoredText(TEXT_CHECK_KEY) === "1";
const madeTexts: Set<string> | null = checking ? new Set() : null;
// Failure texts of the back end shown as they came, where no kind words them.
const passedTexts: Set<string> | null = checking ? new Set() : null;
if (checking) Object.assign(window, { __pemberdaxTexts: madeTexts, __pemberdaxPassedTexts: passedTexts });

function made(text: string): string {
  madeTexts?.add(text.trim());
  return text;
}

/** A text the page formatted itself from a number (a size, a time), counted with the dictionaries' texts. */
export const formatted: (text: string) => string = made;

/** A back-end failure text shown as it came: the check lets it pass and names it apart. */
export function passedThrough(text: string): string {
  passedTexts?.add(text.trim());
  return text;
}

const pluralRules = new Map<Locale, Intl.PluralRules>();

/**
 * The key of a counted text for `count` in the current language: the form
 * "<key>.<category>" of the language's plural rules when the dictionary has
 * one (English and Portuguese have "one"), else the key itself.
 */
function countedKey(key: string, count: unknown, dictionary: Record<string, string>): string {
  if (typeof count !== "number") return key;
  let rules = pluralRules.get(memoryLocale);
  if (!rules) {
    rules = new Intl.PluralRules(memoryLocale === "pt" ? "pt-BR" : "en");
    pluralRules.set(memoryLocale, rules);
  }
  const form = `${key}.${rules.select(count)}`;
  return form in dictionary ? form : key;
}

/** A text of the current language; a numeric `count` picks the counted form. */
export function translate(key: TextKey | string, params?: TextParams | null): string {
  const dictionary = dictionaries[memoryLocale] as Record<string, string>;
  const chosen = countedKey(key, params?.count, dictionary);
  const text = dictionary[chosen] ?? (en as Record<string, string>)[chosen];
  // A key without a text shows as itself and is no dictionary text.
  if (text === undefined) return key;
  if (!params) return made(text);
  return made(
    text.replace(PLACEHOLDER, (whole, name: string) => {
      const value = params[name];
      return value === undefined || value === null ? whole : String(value);
    }),
  );
}

export type Translate = typeof translate;

export function useLanguage(): { locale: Locale; setLocale: (locale: Locale) => void; t: Translate } {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    listeners.add(rerender);
    // A switch the other window made reaches every screen; an unchanged
    // language re-renders nothing (list rows mount by the dozen while scrolling).
    const locale = currentLocale();
    if (locale !== announcedLocale) setLocale(locale);
    else tellFollower(locale);
    return () => {
      listeners.delete(rerender);
    };
  }, []);
  return { locale: memoryLocale, setLocale, t: translate };
}

function toDate(value: string | number | Date | null | undefined): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDate(value: string | number | Date | null | undefined): string {
  if (value === null || value === undefined || value === "") return "";
  const date = toDate(value);
  if (!date) return "";
  return made(dateFormatter(currentLocale()).format(date));
}

// toLocaleDateString builds a formatter on every call; the list formats a date per row.
const dateFormatters = new Map<Locale, Intl.DateTimeFormat>();
function dateFormatter(locale: Locale): Intl.DateTimeFormat {
  let formatter = dateFormatters.get(locale);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale === "pt" ? "pt-BR" : "en-US", { day: "2-digit", month: "short", year: "numeric" });
    dateFormatters.set(locale, formatter);
  }
  return formatter;
}

function startOfDay(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

export function formatRelativeDay(value: string | number | Date | null | undefined, now: Date = new Date()): string {
  const date = toDate(value);
  if (!date) return "";
  const today = startOfDay(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (date >= today) return translate("common.today");
  if (date >= yesterday) return translate("common.oneDayAgo");
  // Count calendar days, not 24-hour spans, so a DST shift cannot skew the number.
  const from = startOfDay(date);
  const days = Math.round(
    (Date.UTC(today.getFullYear(), today.getMonth(), today.getDate()) -
      Date.UTC(from.getFullYear(), from.getMonth(), from.getDate())) /
      86_400_000,
  );
  if (days < 7) return translate("common.daysAgo", { count: days });
  return formatDate(date);
}

export function maskSecret(text: string | null | undefined): string {
  const length = text ? [...text].length : 0;
  return "•".repeat(Math.min(16, Math.max(8, length)));
}
