import type { TextKey } from "../shared/i18n";
import type { VaultEntry } from "../shared/types";
import { normalizeCategory } from "./items";

export interface StrengthResult {
  label: TextKey;
  level: 0 | 1 | 2 | 3 | 4;
}

export function isWeakPassword(text: string | null | undefined): boolean {
  const value = (text ?? "").trim();
  if (value.length < 12) return true;
  const classes = [/[a-z]/, /[A-Z]/, /[0-9]/].filter((rule) => rule.test(value)).length;
  return classes < 2;
}

export function passwordStrength(text: string | null | undefined): StrengthResult {
  const value = (text ?? "").trim();
  if (!value) return { label: "common.noPassword", level: 0 };
  if (isWeakPassword(value)) return { label: "common.weak", level: 1 };
  const classes = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter((rule) => rule.test(value)).length;
  if (value.length >= 16 && classes >= 3) return { label: "common.veryStrong", level: 4 };
  if (value.length >= 12 && classes >= 3) return { label: "common.strong", level: 3 };
  return { label: "common.medium", level: 2 };
}

export interface VaultHealth {
  total: number;
  /** Live logins: the password and two-factor figures count these only. */
  logins: number;
  loginsWithPassword: number;
  weakPasswords: VaultEntry[];
  reusedPasswords: VaultEntry[];
  missingUrls: VaultEntry[];
  missingTotp: VaultEntry[];
  oldPasswords: VaultEntry[];
}

const OLD_AFTER_MS = 365 * 86_400_000;

/** The fixed id of the login a new account keeps its Recovery Kit in. */
export const RECOVERY_KIT_ENTRY_ID = "recovery-kit";
const trimmed = (value: unknown) => (value === null || value === undefined ? "" : String(value).trim());

export function vaultHealthSummary(entries: VaultEntry[], now: number = Date.now()): VaultHealth {
  const active = entries.filter((entry) => !entry.deleted_at);
  // The kit holds the account's own keys, no site's password: no figure rates it.
  const logins = active.filter((entry) => normalizeCategory(entry.category) === "Login" && entry.id !== RECOVERY_KIT_ENTRY_ID);
  const counts = new Map<string, number>();
  for (const login of logins) {
    const password = trimmed(login.password);
    if (password) counts.set(password, (counts.get(password) ?? 0) + 1);
  }
  return {
    total: active.length,
    logins: logins.length,
    loginsWithPassword: logins.filter((login) => trimmed(login.password) !== "").length,
    weakPasswords: logins.filter((login) => isWeakPassword(login.password ?? "")),
    reusedPasswords: logins.filter((login) => {
      const password = trimmed(login.password);
      return password !== "" && (counts.get(password) ?? 0) > 1;
    }),
    missingUrls: logins.filter((login) => trimmed(login.url) === ""),
    missingTotp: logins.filter((login) => trimmed(login.totp_secret) === ""),
    oldPasswords: logins.filter((login) => {
      if (!login.updated_at) return false;
      const time = Date.parse(login.updated_at);
      return !Number.isNaN(time) && time > 0 && time < now - OLD_AFTER_MS;
    }),
  };
}
