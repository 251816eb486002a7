// The local-only vault as the page sees it: the account name its keys are
// derived for, the checks made before the back end is asked, and the texts
// its failures are shown with.
import { errorText, failureKind, friendlyErrorMessage } from "../../shared/errors";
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

// Texts the local commands fail with that the general rules would word for
// a cloud account ("Email, ...", "Use another account", "already registered").
const LOCAL_RULES: ReadonlyArray<[RegExp, TextKey]> = [
  [/Failed to unwrap account key|Decryption failed \(likely incorrect credentials\)/i, "local.wrongPasswordOrKey"],
  [/Secret Key required to unlock/i, "local.enterSecretKey"],
  [/Local vault already exists/i, "local.alreadyExists"],
  [/Vault file not found at/i, "local.noVaultFile"],
];

// Decided by kind first; the texts above stay for failures without one and
// for the two a kind does not tell apart (a missing Secret Key, a missing file).
function localKeyForKind(error: unknown): TextKey | null {
  switch (failureKind(error)) {
    case "wrong_credentials":
      return "local.wrongPasswordOrKey";
    case "already_exists":
      return "local.alreadyExists";
    case "not_a_vault":
      return "local.notAVaultTitle";
    default:
      return null;
  }
}

/** The text a person sees for a failed create or unlock of the local vault. */
export function localVaultErrorMessage(error: unknown): string {
  const byKind = localKeyForKind(error);
  if (byKind) return translate(byKind);
  const text = errorText(error);
  for (const [rule, key] of LOCAL_RULES) if (rule.test(text)) return translate(key);
  return friendlyErrorMessage(error);
}
