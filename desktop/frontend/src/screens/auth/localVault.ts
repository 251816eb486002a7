// The local-only vault as the page sees it: the account name its keys are
// derived for, the checks made before the back end is asked, and the texts
// its failures are shown with.
import { failureKind, friendlyErrorMessage } from "../../shared/errors";
import { translate, type TextKey } from "../../shared/i18n";

/** The account name a local vault is created for; it enters the key derivation like an e-mail. */
export const LOCAL_ACCOUNT = "local@pemberdax";

export function isLocalAccount(email: string | null | undefined): boolean {
  return (email ?? "").trim().toLowerCase() === LOCAL_ACCOUNT;
}

/**
 * What is wrong with a new master password, caught before the Secret Key
 * step so the person need not come back; the back end checks again.
 */
export function masterPasswordProblem(password: string, confirmation: string): TextKey | null {
  const length = [...password].length;
  if (length < 12) return "local.passwordTooShort";
  if (length < 20) {
    const varied =
      /[a-z]/.test(password) && /[A-Z]/.test(password) && /[0-9]/.test(password) && /[^A-Za-z0-9]/.test(password);
    if (!varied) return "local.passwordTooSimple";
  }
  if (password !== confirmation) return "local.passwordsDiffer";
  return null;
}

// Failures of the local commands that the general texts would word for a
// cloud account ("Email, ...", "Use another account", "already registered").
const LOCAL_TEXTS: Partial<Record<string, TextKey>> = {
  wrong_credentials: "local.wrongPasswordOrKey",
  secret_key_missing: "local.enterSecretKey",
  vault_exists: "local.alreadyExists",
  not_found: "local.noVaultFile",
  not_a_vault: "local.notAVaultTitle",
};

/** The text a person sees for a failed create or unlock of the local vault. */
export function localVaultErrorMessage(error: unknown): string {
  const key = LOCAL_TEXTS[failureKind(error) ?? ""];
  return key ? translate(key) : friendlyErrorMessage(error);
}
