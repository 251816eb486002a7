import { describe, expect, it } from "vitest";
import { RECENT_MS, recordCopy, visibleEntries, indexEntries, type CategoryFilter, type ListTab } from "../../src/screens/root/derived";
import { createVaultRecord, entryFromForm, rebaseChange, softDeleteEntry, toggleFavorite } from "../../src/screens/root/vaultChanges";
import { saveChange, type SaveCalls } from "../../src/screens/root/saveChange";
import { emptyEntryForm, normalizeCategory, normalizeVault } from "../../src/model/items";
import type { VaultDocument, VaultEntry } from "../../src/shared/types";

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

// The list as it was computed before search texts and the order were kept
// per vault version: every query lower-cased each field and sorted again.
function visibleEntriesReference(
  scope: VaultEntry[],
  options: { category: CategoryFilter; listTab: ListTab; search: string; now: number },
): VaultEntry[] {
  const haystack = (e: VaultEntry) => {
    const identity = e.identity ?? {};
    return [e.name, e.username, e.url, e.notes, identity.full_name, identity.email, identity.phone, identity.document_id, identity.address]
      .filter((value): value is string => typeof value === "string")
      .map((value) => value.toLowerCase());
  };
  const needle = options.search.trim().toLowerCase();
  const kept = scope.filter((e) => {
    if (options.category !== "All" && normalizeCategory(e.category) !== options.category) return false;
    if (options.listTab === "favorites" && !e.favorite) return false;
    if (options.listTab === "recent") {
      const time = e.updated_at ? Date.parse(e.updated_at) : NaN;
      if (Number.isNaN(time) || time < options.now - RECENT_MS) return false;
    }
    return !needle || haystack(e).some((value) => value.includes(needle));
  });
  return kept.sort((a, b) => {
    if (!a.updated_at) return b.updated_at ? 1 : 0;
    if (!b.updated_at) return -1;
    return a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0;
  });
}

describe("visible list against the per-query filter and sort", () => {
  // A small seeded generator, so a failure replays.
  const generator = (seed: number) => () => {
    seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
    return seed / 2_147_483_648;
  };
  // Letters whose lower case differs in length or by context, a separator
  // character and spaces, so field boundaries and case folding are tried.
  const ALPHABET = ["a", "A", "b", "n", "N", "Σ", "σ", "İ", "ß", " ", "\u0000", "@", ".", "é", "É"];
  const pickFrom = <T,>(random: () => number, items: readonly T[]): T => items[Math.floor(random() * items.length)];
  const text = (random: () => number, max: number) =>
    Array.from({ length: Math.floor(random() * max) }, () => pickFrom(random, ALPHABET)).join("");
  const maybe = (random: () => number, max = 6) => pickFrom(random, [null, undefined, text(random, max), text(random, max)]);
  const DATES = [undefined, null, "", "not a date", iso(0), iso(1), iso(1), iso(6.9), iso(7), iso(8), iso(30), "2026-06-10T12:00:00Z"];
  const CATEGORIES = ["Login", "login", "Card", "Note", "Identity", "identity", "Other", ""];
  const randomVault = (random: () => number, size: number): VaultEntry[] =>
    Array.from({ length: size }, (_, i) => ({
      id: `e${i}`,
      name: text(random, 6),
      category: pickFrom(random, CATEGORIES),
      username: maybe(random),
      url: maybe(random),
      notes: maybe(random, 10),
      favorite: random() < 0.3,
      updated_at: pickFrom(random, DATES),
      identity:
        random() < 0.4
          ? { full_name: maybe(random), email: maybe(random), phone: maybe(random), document_id: maybe(random), address: maybe(random) }
          : pickFrom(random, [null, undefined]),
    }));
  const needles = (random: () => number, vault: VaultEntry[]) => {
    const found = vault.flatMap((e) => [e.name, e.notes ?? ""]).filter(Boolean);
    const slice = (value: string) => {
      const from = Math.floor(random() * value.length);
      return value.slice(from, from + 1 + Math.floor(random() * 4));
    };
    // The end of one field and the start of the next, with and without a character between.
    const across = vault.flatMap((e) =>
      e.name && e.username ? ["", " ", "\n"].map((between) => `${e.name.slice(-2)}${between}${e.username!.slice(0, 2)}`) : [],
    );
    const pieces = Array.from({ length: 12 }, () => (found.length ? slice(pickFrom(random, found)) : ""));
    const strangers = Array.from({ length: 6 }, () => text(random, 3));
    return ["", " ", "a", "AN", ...across.slice(0, 9), " n ", "\u0000", "a\u0000", "σ", "Σ", "i̇", "ss", ...pieces, ...strangers];
  };
  const CATEGORY_FILTERS: CategoryFilter[] = ["All", "Login", "Card", "Note", "Identity"];
  const TABS: ListTab[] = ["all", "favorites", "recent"];

  it.each([1, 2, 3, 4, 5, 6, 7, 8])("random vault %i", (seed) => {
    const random = generator(seed);
    const vault = randomVault(random, 20 + Math.floor(random() * 60));
    for (const search of needles(random, vault))
      for (const category of CATEGORY_FILTERS)
        for (const listTab of TABS) {
          const options = { category, listTab, search, now };
          const ids = (list: VaultEntry[]) => list.map((e) => e.id);
          expect(ids(visibleEntries(vault, options)), JSON.stringify(options)).toEqual(ids(visibleEntriesReference(vault, options)));
        }
  });

  it("answers from the vault version it is given", () => {
    const first = [entry({ name: "alpha", updated_at: iso(1) }), entry({ name: "beta", updated_at: iso(2) })];
    const options = { category: "All", listTab: "all", search: "", now } as const;
    expect(visibleEntries(first, options).map((e) => e.name)).toEqual(["alpha", "beta"]);
    const next = [...first.slice(0, 1), entry({ name: "beta", updated_at: iso(0), notes: "gamma" })];
    expect(visibleEntries(next, options).map((e) => e.name)).toEqual(["beta", "alpha"]);
    expect(visibleEntries(next, { ...options, search: "GAMMA" }).map((e) => e.name)).toEqual(["beta"]);
    expect(visibleEntries(first, { ...options, search: "GAMMA" })).toEqual([]);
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
    expect(card).toMatchObject({
      name: "Visa",
      vault_id: "w",
      username: "ANA",
      password: "4111",
      url: null,
      totp_secret: null,
      identity: null,
      favorite: false,
      history: [],
    });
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

  it("deletes softly: keeps name and category, and no secret, not even in the history", () => {
    const earlier = { name: "Bank", password: "old-pw-1", notes: "old-note-1", updated_at: iso(0) };
    const vault = normalizeVault({
      entries: [entry({ id: "e", name: "Bank", password: "pw-now-2", notes: "note-now-2", updated_at: iso(1), history: [earlier] as never })],
    } as never);
    const next = softDeleteEntry(vault, "e")!;
    const deleted = next.entries[0];
    expect(deleted).toMatchObject({ name: "Bank", category: "Login", password: null, notes: null, history: [] });
    expect(deleted.deleted_at).toBeTruthy();
    expect(JSON.stringify(deleted)).not.toMatch(/pw-now-2|note-now-2|old-pw-1|old-note-1/);
    // The control: the same secrets are there before the deletion.
    expect(JSON.stringify(vault.entries[0])).toMatch(/pw-now-2[\s\S]*old-pw-1/);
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

describe("a change made again on a newer copy", () => {
  const history = [{ timestamp: iso(9), name: "Bank", password: "older" }] as never;
  const copy = normalizeVault({
    entries: [entry({ id: "e", name: "Bank", password: "first", updated_at: iso(3), history }), entry({ id: "f", name: "Mail", updated_at: iso(3) })],
  } as never);
  // Another device changed the password and added a version to the history since.
  const newer = normalizeVault({
    entries: [
      entry({
        id: "e",
        name: "Bank",
        password: "from elsewhere",
        updated_at: iso(1),
        history: [{ timestamp: iso(3), name: "Bank", category: "Login", password: "first" }, ...(history as never[])] as never,
      }),
      entry({ id: "f", name: "Mail", username: "changed", updated_at: iso(1) }),
      entry({ id: "g", name: "New elsewhere", updated_at: iso(1) }),
    ],
  } as never);

  it("takes only the fields the change set, keeping the newer copy's others and its records", () => {
    const starred = toggleFavorite(copy, "e")!;
    const { vault: again, both } = rebaseChange(copy, starred, newer);
    expect(both).toEqual([]);
    const e = again.entries.find((x) => x.id === "e")!;
    expect(e).toMatchObject({ favorite: true, password: "from elsewhere" });
    expect(e.history!.map((s) => s.password)).toEqual(["first", "older"]);
    expect(again.entries.find((x) => x.id === "f")).toMatchObject({ username: "changed" });
    expect(again.entries.map((x) => x.id)).toEqual(["e", "f", "g"]);
  });

  it("puts the versions an edit added into the newer history, and a new record in", () => {
    const edited = entryFromForm({ ...emptyEntryForm("Login"), name: "Bank", password: "mine" }, copy.entries[0], "personal");
    const added = entry({ id: "h", name: "Added here", updated_at: iso(0) });
    const next = { ...copy, entries: [edited, copy.entries[1], added] };
    const { vault: again, both } = rebaseChange(copy, next, newer);
    const e = again.entries.find((x) => x.id === "e")!;
    // Both changed the password: the newer copy's is kept in the history, and the entry is named.
    expect(e.password).toBe("mine");
    expect(e.history!.map((s) => s.password)).toEqual(["from elsewhere", "first", "older"]);
    expect(both).toEqual(["Bank"]);
    expect(again.entries.map((x) => x.id)).toEqual(["e", "f", "g", "h"]);
  });

  it("does not let a deletion erase data changed in the newer copy, and keeps no earlier version for one that goes", () => {
    const kept = rebaseChange(copy, softDeleteEntry(copy, "e")!, newer);
    expect(kept.vault.entries.find((x) => x.id === "e")).toEqual(newer.entries[0]);
    expect(kept.both).toEqual(["Bank"]);
    // Only starred in the newer copy: the deletion goes through, with no secret and no earlier version.
    const starredThere = { ...copy, entries: [toggleFavorite(copy, "e")!.entries[0], copy.entries[1]] };
    const gone = rebaseChange(copy, softDeleteEntry(copy, "e")!, starredThere);
    const deleted = gone.vault.entries.find((x) => x.id === "e")!;
    expect(deleted).toMatchObject({ password: null, history: [] });
    expect(deleted.deleted_at).toBeTruthy();
    expect(JSON.stringify(deleted)).not.toMatch(/first|older/);
    expect(gone.both).toEqual([]);
  });

  describe("through the save path", () => {
    const refused = (kind: string) => ({ message: `refused: ${kind}`, kind, status: 0 });
    const mine = entryFromForm({ ...emptyEntryForm("Login"), name: "Bank", password: "mine" }, copy.entries[0], "personal");
    const edited = { ...copy, entries: [mine, copy.entries[1]] };

    /** A back end answering each save in turn (a refusal is thrown) and every read with `fresh`. */
    function backEnd(answers: unknown[], fresh: VaultDocument | null) {
      const saves: { vault: VaultDocument; base: string | undefined }[] = [];
      const shown: VaultDocument[] = [];
      let reads = 0;
      const calls: SaveCalls = {
        save: async (vault, base) => {
          saves.push({ vault, base });
          const answer = answers.shift() as { kind?: string; view_mark?: string };
          if (answer.kind) throw answer;
          return answer;
        },
        read: async () => {
          reads += 1;
          return fresh;
        },
      };
      const run = () => saveChange(copy, edited, "seen", calls, (vault) => shown.push(vault));
      return { run, saves, shown, reads: () => reads };
    }

    it("sends a change the back end places once, naming the copy it was made from", async () => {
      const back = backEnd([{ view_mark: "saved" }], null);
      expect(await back.run()).toEqual({ mark: "saved", both: [] });
      expect(back.saves).toEqual([{ vault: edited, base: "seen" }]);
      expect([back.reads(), back.shown.length]).toEqual([0, 0]);
    });

    it("makes a change it cannot place again on a fresh read, shows it, and sends it naming that read", async () => {
      const back = backEnd([refused("stale_context"), { view_mark: "saved again" }], { ...newer, view_mark: "fresh" });
      expect(await back.run()).toEqual({ mark: "saved again", both: ["Bank"] });
      expect(back.saves.map((save) => save.base)).toEqual(["seen", "fresh"]);
      const again = back.saves[1].vault;
      expect(back.shown).toEqual([again]);
      expect("view_mark" in again).toBe(false);
      expect(again.entries.find((x) => x.id === "e")).toMatchObject({ password: "mine" });
      expect(again.entries.map((x) => x.id)).toEqual(["e", "f", "g"]);
    });

    it.each([
      ["another refusal, with no read", [refused("storage_full")], newer, 0, "refused: storage_full"],
      ["a refusal with no open vault to read again", [refused("stale_context")], null, 1, "refused: stale_context"],
      ["the refusal of the change made again", [refused("stale_context"), refused("conflict")], newer, 1, "refused: conflict"],
    ] as const)("lets the caller see %s", async (_name, answers, fresh, reads, message) => {
      const back = backEnd([...answers], fresh);
      await expect(back.run()).rejects.toMatchObject({ message });
      expect(back.reads()).toBe(reads);
    });
  });
});
