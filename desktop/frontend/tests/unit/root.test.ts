import { describe, expect, it } from "vitest";
import { recordCopy, visibleEntries, indexEntries } from "../../src/screens/root/derived";
import { createVaultRecord, entryFromForm, softDeleteEntry, toggleFavorite } from "../../src/screens/root/vaultChanges";
import { emptyEntryForm, normalizeVault } from "../../src/model/items";
import type { VaultEntry } from "../../src/shared/types";

const now = Date.parse("2026-06-10T12:00:00.000Z");
const iso = (daysAgo: number) => new Date(now - daysAgo * 86_400_000).toISOString();
const entry = (partial: Partial<VaultEntry>): VaultEntry => ({ id: partial.name ?? "x", name: "x", category: "Login", ...partial });

describe("visible list", () => {
  const entries = [
    entry({ name: "old", updated_at: iso(8) }),
    entry({ name: "fresh", updated_at: iso(1), favorite: true }),
    entry({ name: "undated" }),
    entry({ name: "card", category: "Card", updated_at: iso(2), username: "ANA" }),
    entry({ name: "person", category: "Identity", updated_at: iso(3), identity: { email: "Ana@Example.com" } }),
  ];
  it.each([
    [{ category: "All", listTab: "all", search: "" }, ["fresh", "card", "person", "old", "undated"]],
    [{ category: "All", listTab: "recent", search: "" }, ["fresh", "card", "person"]],
    [{ category: "All", listTab: "favorites", search: "" }, ["fresh"]],
    [{ category: "Card", listTab: "all", search: "" }, ["card"]],
    [{ category: "All", listTab: "all", search: "  ANA@example " }, ["person"]],
    [{ category: "All", listTab: "all", search: "an" }, ["card", "person"]],
  ] as const)("%j", (options, names) => {
    expect(visibleEntries(entries, { ...options, now }).map((e) => e.name)).toEqual(names);
  });

  it("indexes live entries per vault and category", () => {
    const index = indexEntries([entry({ name: "a" }), entry({ name: "b", vault_id: "w", category: "Note" }), entry({ name: "c", deleted_at: iso(1) })]);
    expect(index.countPerVault).toEqual({ personal: 1, w: 1 });
    expect(index.categoryCounts.get("w")).toEqual({ All: 1, Login: 0, Card: 0, Note: 1, Identity: 0 });
    expect(index.byId.has("c")).toBe(false);
  });
});

describe("recently copied", () => {
  it("keeps the last 8, newest first, without repeats", () => {
    let ids: string[] = [];
    for (let i = 1; i <= 9; i++) ids = recordCopy(ids, `e${i}`);
    expect(ids).toEqual(["e9", "e8", "e7", "e6", "e5", "e4", "e3", "e2"]);
    expect(recordCopy(ids, "e5")).toEqual(["e5", "e9", "e8", "e7", "e6", "e4", "e3", "e2"]);
  });
});

describe("vault changes", () => {
  it("saves a card without an address and a note without credentials", () => {
    const card = entryFromForm({ ...emptyEntryForm("Card"), name: " Visa ", username: "ANA", password: "4111", url: "x.com", totp_secret: "ABC" }, null, "w");
    expect(card).toMatchObject({ name: "Visa", vault_id: "w", username: "ANA", password: "4111", url: null, totp_secret: null, identity: null, favorite: false, history: [] });
    const note = entryFromForm({ ...emptyEntryForm("Note"), name: "Memo", username: "u", password: "p", notes: "hello" }, null, "personal");
    expect(note).toMatchObject({ username: null, password: null, notes: "hello" });
  });

  it("adds one snapshot per edit, newest first, and keeps unknown fields", () => {
    const original = entry({ id: "e", name: "Mail", password: "one", updated_at: iso(5), version: { counter: 3 } });
    const first = entryFromForm({ ...emptyEntryForm("Login"), name: "Mail", password: "two" }, original, "personal");
    const second = entryFromForm({ ...emptyEntryForm("Login"), name: "Mail", password: "three" }, first, "personal");
    expect(second.history!.map((s) => s.password)).toEqual(["two", "one"]);
    expect(second.version).toEqual({ counter: 3 });
  });

  it("deletes softly: keeps name and category, wipes secrets into the history", () => {
    const vault = normalizeVault({ entries: [entry({ id: "e", name: "Bank", password: "pw", notes: "n", updated_at: iso(1) })] } as never);
    const next = softDeleteEntry(vault, "e")!;
    const deleted = next.entries[0];
    expect(deleted).toMatchObject({ name: "Bank", category: "Login", password: null, notes: null });
    expect(deleted.deleted_at).toBeTruthy();
    expect(deleted.history![0]).toMatchObject({ password: "pw", notes: "n" });
    expect(softDeleteEntry(vault, "missing")).toBeNull();
    expect(toggleFavorite(vault, "e")!.entries[0].favorite).toBe(true);
  });

  it("selects an existing vault record named alike instead of creating one", () => {
    const vault = normalizeVault({ vaults: [{ id: "w", name: "Work", kind: "work" }] } as never);
    expect(createVaultRecord(vault, vault.vaults, "  work ", "dev")).toEqual({ kind: "existing", id: "w" });
    expect(createVaultRecord(vault, vault.vaults, "  ", "dev")).toEqual({ kind: "none" });
    const created = createVaultRecord(vault, vault.vaults, "Side", "custom");
    expect(created.kind).toBe("created");
    if (created.kind === "created") expect(created.vault.vaults.at(-1)).toMatchObject({ name: "Side", kind: "custom", deleted_at: null });
  });
});
