// The stand-in's vault, cloud account, local-only vault and devices.
import { COMMANDS, EVENTS } from "../names";
import type { MockBackEnd } from "../mock";
import type { VaultDocument } from "../types";
import { isoDaysAgo, rejection, sampleVault, type Args } from "./samples";
import type { HandlerTable } from "./table";

function unlockWith(m: MockBackEnd, email: string, password: string): VaultDocument {
  const account = m.accounts.get(email.trim().toLowerCase());
  if (!account || !m.readyDevices.has(email.trim().toLowerCase())) {
    throw rejection(
      'Este dispositivo ainda nao tem a Secret Key salva. Use "Usar outra conta" e entre com email, senha e Secret Key uma vez.',
      "not_signed_in",
    );
  }
  if (account.password !== password) throw rejection("Failed to unwrap account key (wrong password?): aead open failed", "wrong_credentials");
  m.vault = structuredClone(m.stored);
  m.heldLocal = false;
  m.emitLater(EVENTS.vaultUnlocked, null, 0);
  m.emitLater(EVENTS.syncStatus, "synced", 300);
  return structuredClone(m.vault);
}

function initializeLocal(m: MockBackEnd, a: Args): null {
  const password = String(a.password ?? "");
  const secretKey = String(a.secretKey ?? "").replace(/[-\s]/g, "").toUpperCase();
  if ([...password].length < 12) throw rejection("Master password must be at least 12 characters.", "password_too_weak");
  if (secretKey.length !== 40) throw rejection("Secret Key deve ter 40 caracteres (8 grupos de 5)", "secret_key_invalid");
  if (m.localVault) throw rejection("Local vault already exists. Unlock and sync it before replacing it.", "vault_exists");
  m.localVault = { password, secretKey, stored: { ...sampleVault(), vaults: sampleVault().vaults.slice(0, 1), entries: [] } };
  m.vault = structuredClone(m.localVault.stored);
  m.heldLocal = true;
  return null;
}

function unlockLocal(m: MockBackEnd, a: Args): VaultDocument {
  if (!m.localVault) throw rejection(`Vault file not found at ${String(a.path ?? "")}`, "not_found");
  if (a.secretKey === null || a.secretKey === undefined) throw rejection("Secret Key required to unlock", "secret_key_missing");
  const typed = String(a.secretKey).replace(/[-\s]/g, "").toUpperCase();
  if (a.password !== m.localVault.password || typed !== m.localVault.secretKey) {
    throw rejection("Failed to unwrap account key (wrong password?): aead open failed", "wrong_credentials");
  }
  m.vault = structuredClone(m.localVault.stored);
  m.heldLocal = true;
  return structuredClone(m.vault);
}

export const vaultHandlers: HandlerTable = {
  [COMMANDS.getDefaultVaultPath]: () => "C:\\Users\\ana\\AppData\\Roaming\\pemberdax\\vault.db",
  [COMMANDS.vaultFileKind]: (m) => (m.localVault ? "local" : "absent"),
  [COMMANDS.isUnlocked]: (m) => m.vault !== null,
  [COMMANDS.syncVault]: (m, a, email) => {
    if (!m.vault) {
      if (a.force && a.password) return unlockWith(m, email, String(a.password));
      throw rejection("No vault loaded", "locked");
    }
    return structuredClone(m.vault);
  },
  [COMMANDS.getUnlockedVault]: (m) => (m.vault ? structuredClone(m.vault) : null),
  [COMMANDS.saveVault]: (m, a) => {
    if (!m.vault) throw rejection("Vault is locked", "locked");
    m.vault = structuredClone(a.vault as VaultDocument);
    m.saves += 1;
    m.stored = structuredClone(m.vault);
    if (m.heldLocal && m.localVault) m.localVault.stored = structuredClone(m.vault);
    m.emitLater(EVENTS.syncStatus, "syncing", 50);
    m.emitLater(EVENTS.syncStatus, "synced", 600);
    return { view_mark: `mark-${m.saves}` };
  },
  [COMMANDS.lockVault]: (m) => {
    m.vault = null;
    m.heldLocal = false;
    m.emitLater(EVENTS.vaultLocked, null, 0);
    return null;
  },
  [COMMANDS.replaceLocalVaultFromRemote]: () => "C:\\Users\\ana\\AppData\\Roaming\\pemberdax\\vault.db.backup-1",
};

export const authHandlers: HandlerTable = {
  [COMMANDS.generateSecretKey]: () => {
    const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const bytes = crypto.getRandomValues(new Uint8Array(40));
    const symbols = [...bytes].map((b) => alphabet[b & 31]).join("");
    return symbols.match(/.{5}/g)!.join("-");
  },
  [COMMANDS.isDeviceReady]: (m, _a, email) => m.readyDevices.has(email),
  [COMMANDS.restoreCloudSession]: (m, _a, email) => m.readyDevices.has(email),
  [COMMANDS.unlockCloudVault]: (m, a, email) => unlockWith(m, email, String(a.password ?? "")),
  [COMMANDS.loginAndSyncVault]: (m, a, email) => {
    const account = m.accounts.get(email);
    if (!account || account.password !== a.password || account.secretKey !== a.secretKey) {
      throw rejection("Login finish failed (401 Unauthorized): invalid credentials", "login_refused", 401);
    }
    m.readyDevices.add(email);
    return unlockWith(m, email, String(a.password));
  },
  [COMMANDS.registerUser]: (m, a, email) => {
    if (m.accounts.has(email)) throw rejection("Registration failed (409 Conflict): Account already exists", "account_exists", 409);
    m.accounts.set(email, { password: String(a.password), secretKey: String(a.secretKey) });
    m.readyDevices.add(email);
    m.stored = { ...sampleVault(), entries: [] };
    m.vault = structuredClone(m.stored);
    return a.secretKey;
  },
  [COMMANDS.removeAccountFromDevice]: (m, _a, email) => {
    m.readyDevices.delete(email);
    m.vault = null;
    return null;
  },
};

export const localVaultHandlers: HandlerTable = {
  [COMMANDS.initializeVault]: (m, a) => initializeLocal(m, a),
  [COMMANDS.unlockVault]: (m, a) => unlockLocal(m, a),
};

export const deviceHandlers: HandlerTable = {
  [COMMANDS.acceptPairing]: () => {
    throw rejection("Pairing not approved yet (pending)", "pending");
  },
  [COMMANDS.createPairing]: () => ({
    pairing_id: "mock-pairing",
    qr_payload: JSON.stringify({ type: "pemberdax-pair", pairing_id: "mock-pairing", pairing_secret: "mock-secret" }),
    expires_at: Math.floor(Date.now() / 1000) + 300,
    pairing_secret: "mock-secret",
  }),
  [COMMANDS.listDevices]: () => [{ id: "d1", name: "Pemberdax Desktop", trusted_at: isoDaysAgo(30), revoked_at: null }],
  [COMMANDS.isAutostartEnabled]: (m) => m.autostart,
  [COMMANDS.toggleAutostart]: (m) => {
    m.autostart = !m.autostart;
    return m.autostart;
  },
};
