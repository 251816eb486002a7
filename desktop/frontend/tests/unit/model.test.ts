import { describe, expect, it } from "vitest";
import {
  avatarOf,
  emptyEntryForm,
  entryToForm,
  hostOf,
  initialsOf,
  isLocalVaultBlocked,
  localVaultBlockedReason,
  normalizeCategory,
  normalizeVault,
  pruneHistory,
  snapshotOf,
} from "../../src/model/items";
import { isWeakPassword, passwordStrength, vaultHealthSummary } from "../../src/model/strength";
import type { HistorySnapshot, VaultEntry } from "../../src/shared/types";

const DAY = 86_400_000;

function snapshot(timestamp: string, name = "x"): HistorySnapshot {
  return {
    timestamp,
    name,
    username: null,
    password: null,
    secret_key: null,
    totp_secret: null,
    url: null,
    notes: null,
    category: "Login",
    favorite: false,
    identity: null,
  };
}

function login(partial: Partial<VaultEntry>): VaultEntry {
  return { id: Math.random().toString(36), name: "Item", category: "Login", ...partial };
}

describe("normalizeCategory", () => {
  it.each([
    ["Login", "Login"],
    ["Card", "Card"],
    ["Note", "Note"],
    ["Identity", "Identity"],
    ["login", "Login"],
    ["note", "Login"],
    [null, "Login"],
    ["", "Login"],
  ])("%j", (input, expected) => expect(normalizeCategory(input)).toBe(expected));
});

describe("normalizeVault", () => {
  it("adds the personal vault to an empty or absent list", () => {
    for (const vaults of [undefined, []]) {
      const result = normalizeVault({ vaults } as never);
      expect(result.vaults.map((v) => v.id)).toEqual(["personal"]);
      expect(result.vaults[0]).toMatchObject({ name: "Personal vault", kind: "personal", deleted_at: null });
    }
  });

  it("puts personal in front of other vaults and fills missing kinds", () => {
    const result = normalizeVault({ vaults: [{ id: "w", name: "Work", kind: null }, { id: "d", name: "Dev", kind: "dev" }] } as never);
    expect(result.vaults.map((v) => [v.id, v.kind])).toEqual([
      ["personal", "personal"],
      ["w", "personal"],
      ["d", "dev"],
    ]);
  });

  it("assigns records without a vault to personal and fills absent lists", () => {
    const result = normalizeVault({
      vaults: [{ id: "personal", name: "Personal vault", kind: "personal", deleted_at: "2020-01-01T00:00:00Z" }],
      entries: [{ id: "a", name: "A", category: "Login", vault_id: "" }, { id: "b", name: "B", category: "Login", vault_id: "w" }],
      stored_passkeys: [{ vault_id: null }],
      environment_revisions: [{ id: "e", updated_at: "1" }],
      custom_field: 7,
    } as never);
    expect(result.entries.map((e) => e.vault_id)).toEqual(["personal", "w"]);
    expect(result.stored_passkeys).toEqual([{ vault_id: "personal" }]);
    expect(result.attachment_refs).toEqual([]);
    expect(result.sharing_keypair).toBeNull();
    expect(result.recipient_key_pins).toEqual([]);
    expect(result.security_findings).toEqual([]);
    // Deleted vaults and unknown fields pass through.
    expect(result.vaults[0].deleted_at).toBe("2020-01-01T00:00:00Z");
    expect(result.environment_revisions).toEqual([{ id: "e", updated_at: "1" }]);
    expect(result.custom_field).toBe(7);
  });
});

describe("pruneHistory", () => {
  const now = Date.parse("2026-06-01T12:00:00.000Z");
  it("keeps the newest 200 of 250 recent snapshots", () => {
    const snapshots = Array.from({ length: 250 }, (_, i) => snapshot(new Date(now - i * 60_000).toISOString(), `s${i}`));
    const kept = pruneHistory([...snapshots].reverse(), now);
    expect(kept).toHaveLength(200);
    expect(kept[0].name).toBe("s0");
    expect(kept[199].name).toBe("s199");
  });

  it("keeps a snapshot exactly 730 days old and drops one a millisecond older or unparsable", () => {
    const edge = new Date(now - 730 * DAY).toISOString();
    const older = new Date(now - 730 * DAY - 1).toISOString();
    const kept = pruneHistory([snapshot(older, "old"), snapshot("not a date", "bad"), snapshot(edge, "edge")], now);
    expect(kept.map((s) => s.name)).toEqual(["edge"]);
  });

  it("snapshots an entry with nulls for absent fields", () => {
    const s = snapshotOf({ id: "a", name: "A", category: "Card", updated_at: "2026-01-01T00:00:00.000Z" });
    expect(s).toMatchObject({ timestamp: "2026-01-01T00:00:00.000Z", name: "A", category: "Card", password: null, identity: null, favorite: false });
  });
});

describe("entry form", () => {
  it("maps an identity entry to the form and back to empty strings for nulls", () => {
    const form = entryToForm({ id: "a", name: "Ana", category: "identity", username: null, identity: { full_name: "Ana S", phone: null } });
    expect(form).toEqual({ ...emptyEntryForm("Login"), name: "Ana", identity_full_name: "Ana S" });
  });
});

describe("hostOf and initialsOf", () => {
  it.each([
    ["github.com/login", "github.com"],
    ["https://www.example.org/x", "example.org"],
    ["http://intranet:8080", "intranet"],
    ["not a url with spaces", undefined],
    ["", undefined],
    [null, undefined],
  ])("hostOf(%j)", (input, host) => expect(hostOf(input)).toBe(host));

  it.each([
    ["   ", "??"],
    ["a", "A"],
    ["github", "GI"],
    ["ana maria souza", "AM"],
    ["  élan  vital ", "ÉV"],
    ["Webmail (work)", "WW"],
    ["(work) mail", "WM"],
    ["C++", "C"],
    ["AT&T", "AT"],
    ["🔑 Bank - main", "BM"],
    ["2fa-backup", "2B"],
    ["e\u0301cole", "ÉC"],
    ["!!! ---", "??"],
  ])("initialsOf(%j)", (input, initials) => expect(initialsOf(input)).toBe(initials));
});

describe("avatarOf", () => {
  it.each([
    [login({ name: "Prod ssh box", username: "root", password: "x" }), { type: "icon", icon: "terminal" }],
    [login({ name: "Repo", url: "git@github.com:x/y.git" }), { type: "icon", icon: "terminal" }],
    [login({ name: "Key", secret_key: "-----BEGIN OPENSSH PRIVATE KEY-----" }), { type: "icon", icon: "terminal" }],
    [login({ name: "Wifi", password: "secret" }), { type: "icon", icon: "password" }],
    [login({ name: "Mail", username: "ana", password: "secret" }), { type: "initials", initials: "MA" }],
    [login({ name: "API", secret_key: "sk_live_123" }), { type: "initials", initials: "AP" }],
    [login({ name: "Card", category: "Card" }), { type: "icon", icon: "credit-card" }],
    [login({ name: "Memo", category: "Note" }), { type: "icon", icon: "file-text" }],
    [login({ name: "  ", category: "Identity" }), { type: "initials", initials: "IT" }],
  ])("%#", (entry, avatar) => expect(avatarOf(entry)).toEqual(avatar));
});

describe("blocked local vault", () => {
  // As the page script rejects: the text, with the kind beside it.
  const rejection = (message: string, kind: string) => ({ message, kind, status: 0, toString: () => message });
  it.each([
    [
      "the kind, with the marker cut off",
      rejection("LOCAL_VAULT_BLOCKED:  Local vault file exists but could not be read ", "local_vault_blocked"),
      true,
      "Local vault file exists but could not be read",
    ],
    [
      "the kind without the marker",
      rejection("Local vault file exists but could not be read", "local_vault_blocked"),
      true,
      "Local vault file exists but could not be read",
    ],
    // The text alone decides nothing: another kind, or none, is no blocked vault.
    ["the marker under another kind", rejection("LOCAL_VAULT_BLOCKED: x", "crypto"), false, "x"],
    ["the marker without a kind", "LOCAL_VAULT_BLOCKED: x", false, "x"],
    ["the marker inside the text", rejection("prefix LOCAL_VAULT_BLOCKED: x", "local_vault_blocked"), true, "prefix LOCAL_VAULT_BLOCKED: x"],
    ["wrong credentials", rejection("Failed to unwrap account key", "wrong_credentials"), false, "Failed to unwrap account key"],
  ])("%s", (_name, error, blocked, reason) => {
    expect(isLocalVaultBlocked(error)).toBe(blocked);
    expect(localVaultBlockedReason(error)).toBe(reason);
  });
});

describe("password strength", () => {
  it.each([
    ["", "common.noPassword", 0],
    ["   ", "common.noPassword", 0],
    ["abcdefghijklmnopqrst", "common.weak", 1],
    ["Abcdefghij1", "common.weak", 1],
    ["abcdef123456", "common.medium", 2],
    ["Abcdefghijkl", "common.medium", 2],
    ["Abcdefghijkl123", "common.strong", 3],
    ["Abcdefghijkl1234", "common.veryStrong", 4],
    ["ação-Segura-99", "common.strong", 3],
    ["123456789012!@#$", "common.weak", 1],
  ])("%j", (text, label, level) => expect(passwordStrength(text)).toEqual({ label, level }));

  it("ignores surrounding blanks for the length", () => {
    expect(isWeakPassword("AbcdefGhijkL")).toBe(false);
    expect(isWeakPassword("  AbcdefGhij  ")).toBe(true);
  });
});

describe("vaultHealthSummary", () => {
  it("examines only live logins", () => {
    const now = Date.parse("2026-06-01T00:00:00Z");
    const a = login({ password: " Shared-Pass-123 ", url: "a.com", totp_secret: "JBSW", updated_at: "2026-05-01T00:00:00Z" });
    const b = login({ password: "Shared-Pass-123", updated_at: "2024-01-01T00:00:00Z" });
    const deleted = login({ password: "Shared-Pass-123", deleted_at: "2026-05-02T00:00:00Z" });
    const note = login({ category: "Note" });
    const identity = login({ category: "Identity" });
    const noPassword = login({});
    const health = vaultHealthSummary([a, b, deleted, note, identity, noPassword], now);
    expect(health.total).toBe(5);
    expect(health.reusedPasswords).toEqual([a, b]);
    expect(health.weakPasswords).toEqual([noPassword]);
    expect(health.missingUrls).toEqual([b, noPassword]);
    expect(health.missingTotp).toEqual([b, noPassword]);
    expect(health.oldPasswords).toEqual([b]);
  });
});
