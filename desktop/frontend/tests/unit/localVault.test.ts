import { beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "../../src/shared/i18n";
import { isLocalAccount, localVaultErrorMessage, masterPasswordProblem } from "../../src/screens/auth/localVault";

describe("isLocalAccount", () => {
  it.each([
    ["local@pemberdax", true],
    ["  Local@Pemberdax ", true],
    ["local@pemberdax.com", false],
    ["ana@example.com", false],
    ["", false],
    [null, false],
  ])("%j -> %s", (email, expected) => {
    expect(isLocalAccount(email)).toBe(expected);
  });
});

// The back end's own policy, mirrored so the first step can refuse early.
describe("masterPasswordProblem", () => {
  it.each([
    ["Short1!", "Short1!", "local.passwordTooShort"],
    ["Ab1!Ab1!Ab1", "Ab1!Ab1!Ab1", "local.passwordTooShort"],
    ["alllowercase12", "alllowercase12", "local.passwordTooSimple"],
    ["NoSymbolHere123", "NoSymbolHere123", "local.passwordTooSimple"],
    ["Orchard lantern 2026!", "Orchard lantern 2026!", null],
    ["Ab1!Ab1!Ab1!", "Ab1!Ab1!Ab1!", null],
    // Twenty characters are a passphrase: no mix needed.
    ["quiet harbor lantern", "quiet harbor lantern", null],
    ["quiet harbor lantern", "quiet harbor lanterns", "local.passwordsDiffer"],
    // Counted in characters, as the back end does, not in UTF-16 units.
    ["😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀", "local.passwordTooShort"],
    // A letter outside ASCII counts as a symbol, not as a capital.
    ["Ábcdefghij1A", "Ábcdefghij1A", null],
    ["Águas-claras-1", "Águas-claras-1", "local.passwordTooSimple"],
  ])("%j", (password, confirmation, expected) => {
    expect(masterPasswordProblem(password, confirmation)).toBe(expected);
  });
});

describe("localVaultErrorMessage", () => {
  beforeEach(() => setLocale("en"));

  // What the page script hands over: the program's text, with its kind beside it.
  const rejection = (text: string, kind: string) => Object.freeze({ message: text, kind, status: 0, toString: () => text });
  it.each([
    [
      rejection("Failed to unwrap account key (wrong password?): aead open failed", "wrong_credentials"),
      "The master password or the Secret Key does not match this vault.",
    ],
    [
      rejection("Decryption failed (likely incorrect credentials): tag mismatch", "wrong_credentials"),
      "The master password or the Secret Key does not match this vault.",
    ],
    // A missing Secret Key and a missing vault file each have a kind of their own.
    [rejection("Secret Key required to unlock", "secret_key_missing"), "Enter the Secret Key of this vault."],
    [rejection("Vault file not found at /home/ana/vault.db", "not_found"), "There is no local vault on this computer yet. Create one first."],
    [
      rejection("Local vault already exists. Unlock and sync it before replacing it.", "vault_exists"),
      "There is already a vault on this computer. Open it with its master password and Secret Key.",
    ],
    // Everything else keeps the general wording.
    [
      rejection("Secret Key deve ter 40 caracteres (8 grupos de 5)", "secret_key_invalid"),
      "The Secret Key is incomplete or invalid. It must have exactly 8 groups of 5 letters/numbers (40 characters total). Check that no characters were missing when you copied it.",
    ],
    [rejection("Vault is locked", "locked"), "The vault is locked. Unlock it before continuing."],
    // A file that is there but cannot be replaced is no vault of this computer's.
    [rejection("A file is there already", "already_exists"), "A file is there already"],
  ])("by kind: %s", (error, expected) => {
    expect(localVaultErrorMessage(error)).toBe(expected);
  });

  it("decides on the kind, never on the text", () => {
    expect(localVaultErrorMessage("Secret Key required to unlock")).toBe("Secret Key required to unlock");
    expect(localVaultErrorMessage("Session lock poisoned")).toBe("Session lock poisoned");
  });

  it("answers in the current language", () => {
    setLocale("pt");
    expect(localVaultErrorMessage(Object.assign(new Error("Failed to unwrap account key"), { kind: "wrong_credentials" }))).toBe(
      "A senha mestra ou a Secret Key não corresponde a este cofre.",
    );
  });
});
