// Whether the person agreed that the breach check may send hash prefixes to
// the breach service. Asked once, kept with the page's other settings.
import { readStored, writeStored } from "../shared/storage";

export type BreachConsent = "allowed" | "declined" | null;

const KEY = "quarn_breach_consent";

export function readBreachConsent(): BreachConsent {
  const value = readStored(KEY);
  return value === "allowed" || value === "declined" ? value : null;
}

/** Without storage the answer holds for this page only and is asked again next time. */
export function storeBreachConsent(value: Exclude<BreachConsent, null>): void {
  writeStored(KEY, value);
}
