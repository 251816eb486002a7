// Whether the person agreed that the breach check may send hash prefixes to
// the breach service. Asked once, kept with the page's other settings.
export type BreachConsent = "allowed" | "declined" | null;

const KEY = "quarn_breach_consent";

export function readBreachConsent(): BreachConsent {
  try {
    const value = window.localStorage.getItem(KEY);
    return value === "allowed" || value === "declined" ? value : null;
  } catch {
    return null;
  }
}

export function storeBreachConsent(value: Exclude<BreachConsent, null>): void {
  try {
    window.localStorage.setItem(KEY, value);
  } catch {
    // Storage off: the answer holds for this page only, and is asked again next time.
  }
}
