import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { en } from "../../src/shared/i18n/en";
import { pt } from "../../src/shared/i18n/pt";
import { formatRelativeDay, maskSecret, setLocale, translate } from "../../src/shared/i18n";

// "${name}" in a text is a literal shell form, not a placeholder.
const placeholders = (text: string) => [...text.matchAll(/(?<!\$)\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it("hold the same keys in the same order", () => {
    expect(Object.keys(pt)).toEqual(Object.keys(en));
  });

  it("use the same placeholders for every key", () => {
    const mismatched = Object.keys(en).filter(
      (key) => placeholders(en[key as keyof typeof en]).join() !== placeholders(pt[key as keyof typeof pt]).join(),
    );
    expect(mismatched).toEqual([]);
  });

  it("have no empty text", () => {
    expect(Object.entries(en).filter(([, text]) => !text.trim())).toEqual([]);
    expect(Object.entries(pt).filter(([, text]) => !text.trim())).toEqual([]);
  });
});

describe("translate", () => {
  beforeEach(() => setLocale("en"));

  it.each([
    ["en", "common.daysAgo", { count: 3 }, "3 days ago"],
    ["pt", "common.daysAgo", { count: 3 }, "Há 3 dias"],
    ["en", "errors.saveFailed", undefined, "Save failed: {message}"],
    ["en", "errors.saveFailed", { other: 1 }, "Save failed: {message}"],
    ["en", "errors.saveFailed", { message: null }, "Save failed: {message}"],
    ["en", "errors.saveFailed", { message: 0 }, "Save failed: 0"],
    ["en", "common.importValidRows", { valid: 2, total: 3 }, "Valid items: 2 of 3 rows."],
    ["pt", "no.such.key", undefined, "no.such.key"],
  ] as const)("%s %s %j", (locale, key, params, expected) => {
    setLocale(locale);
    expect(translate(key, params as Record<string, unknown> | undefined)).toBe(expected);
  });

  it("fills a placeholder with a value that itself looks like one only once", () => {
    expect(translate("errors.syncFailed", { message: "{message}" })).toBe("Sync failed: {message}");
  });
});

describe("formatRelativeDay", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 15, 10, 30));
    setLocale("en");
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    [new Date(2026, 2, 15, 0, 0), "Today"],
    [new Date(2026, 2, 15, 9, 59), "Today"],
    [new Date(2026, 2, 14, 23, 59), "1 day ago"],
    [new Date(2026, 2, 14, 0, 0), "1 day ago"],
    [new Date(2026, 2, 13, 23, 59), "2 days ago"],
    [new Date(2026, 2, 13, 0, 1), "2 days ago"],
    [new Date(2026, 2, 9, 12, 0), "6 days ago"],
    [new Date(2026, 2, 8, 12, 0), "Mar 08, 2026"],
  ])("%s", (value, expected) => {
    expect(formatRelativeDay(value.toISOString())).toBe(expected);
  });

  it("is empty for an empty value and formats dates in Portuguese", () => {
    expect(formatRelativeDay("")).toBe("");
    expect(formatRelativeDay(null)).toBe("");
    setLocale("pt");
    expect(formatRelativeDay(new Date(2026, 2, 1).toISOString())).toMatch(/^01 de mar\.? de 2026$/);
  });
});

describe("maskSecret", () => {
  it.each([
    ["abc", 8],
    ["123456789012", 12],
    ["x".repeat(40), 16],
    ["", 8],
    [null, 8],
  ])("%j", (text, bullets) => {
    expect(maskSecret(text)).toBe("•".repeat(bullets));
  });
});

describe("the page's language", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    ["pt", "pt-BR"],
    ["en", "en"],
    [null, "en"],
  ] as const)("follows the stored choice %s as soon as the texts load", async (stored, lang) => {
    const root = { lang: "pt-BR" };
    vi.stubGlobal("document", { documentElement: root });
    vi.stubGlobal("window", { localStorage: { getItem: (key: string) => (key === "quarn_locale" ? stored : null) } });
    vi.resetModules();
    await import("../../src/shared/i18n");
    expect(root.lang).toBe(lang);
  });
});

describe("counted texts", () => {
  afterEach(() => setLocale("en"));

  // Every form a count can take in each language, through the language's own plural rules.
  it.each([
    ["en", "security.alertsCount", 1, "1 alert"],
    ["en", "security.alertsCount", 0, "0 alerts"],
    ["en", "security.alertsCount", 2, "2 alerts"],
    ["pt", "security.alertsCount", 1, "1 alerta"],
    ["pt", "security.alertsCount", 0, "0 alerta"],
    ["pt", "security.alertsCount", 2, "2 alertas"],
    ["en", "workspace.itemCount", 1, "1 item"],
    ["pt", "workspace.itemCount", 5, "5 itens"],
    ["en", "common.historyVersions", 1, "1 earlier version"],
    ["pt", "common.historyVersions", 3, "3 versões anteriores"],
    ["en", "common.daysAgo", 1, "1 day ago"],
    ["pt", "environments.variableCount", 1, "1 variável"],
    ["en", "authenticator.count", 1, "1 code"],
    ["pt", "workspace.characters", 1, "1 caractere"],
    ["en", "common.itemsImported", 1, "1 item imported."],
    ["pt", "common.itemsImported", 1, "1 item importado."],
  ] as const)("%s %s %d", (locale, key, count, expected) => {
    setLocale(locale);
    expect(translate(key, { count })).toBe(expected);
  });

  // Words after the count that do not change with it ("3 open", "and 1 more"),
  // and a count that is never 1 (a shared password has at least two logins).
  const INVARIABLE = new Set(["security.findingsCount", "import.previewMore", "security.clusterLabel"]);

  it("has a one-form beside every counted text that names a countable noun, in both languages", () => {
    // A counted text is one with {count} after which a word follows; each has its singular.
    const counted = Object.entries(en).filter(([key, text]) => !key.includes(".one") && /\{count\} \p{L}/u.test(text));
    expect(counted.length).toBeGreaterThan(5);
    const missing = counted
      .map(([key]) => key)
      .filter((key) => !INVARIABLE.has(key) && !(`${key}.one` in en && `${key}.one` in pt));
    expect(missing).toEqual([]);
  });
});

describe("Portuguese texts", () => {
  // Words that slipped in from English where Portuguese has its own; the product's names stay.
  const ENGLISH = /\b(releases?|sync|fingerprints?)\b/i;

  it("use Portuguese words, not English ones", () => {
    expect(ENGLISH.test("Um sync forçado")).toBe(true); // the check sees a slip while it is there
    expect(Object.entries(pt).filter(([, text]) => ENGLISH.test(text))).toEqual([]);
  });
});
