import { describe, expect, it, vi } from "vitest";
import {
  assignRowKeys,
  attachmentFailureMessage,
  type AttachmentAction,
  clampPanelWidth,
  entryAttachments,
  formatBytes,
  initialPanelWidth,
  itemCountText,
  keyedPanelWidth,
  menuPlacement,
  minSymbolsFrom,
  openableAddress,
  quotaPercent,
  QuotaCache,
  withLength,
  DEFAULT_GENERATOR,
  noRowKeys,
} from "../../src/model/workspace";
import { pruneHistory } from "../../src/model/items";
import { setLocale, translate } from "../../src/shared/i18n";
import { indexEntries } from "../../src/screens/root/derived";
import { runEntryAction } from "../../src/screens/workspace/entryActions";
import type { EntryAction, WorkspaceDialogs, WorkspaceProps } from "../../src/screens/workspace/types";
import { EMPTY_ENTRY_CONTENT, type HistorySnapshot, type VaultDocument, type VaultEntry } from "../../src/shared/types";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [5_452_595, "5.2 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.00 GB"],
    [2_684_354_560, "2.50 GB"],
  ])("%d -> %s", (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });

  it.each([
    [512, 1_073_741_824, 0],
    [50, 100, 50],
    [2, 3, 67],
    [300, 100, 100],
    [10, 0, 0],
  ])("quota %d of %d is %d%%", (used, limit, percent) => {
    expect(quotaPercent(used, limit)).toBe(percent);
  });
});

describe("detail panel width", () => {
  it.each([
    [null, 420],
    ["", 420],
    ["250", 420],
    ["abc", 420],
    ["Infinity", 420],
    ["300", 300],
    ["512.5", 512.5],
  ])("stored %j starts at %d", (stored, width) => {
    expect(initialPanelWidth(stored)).toBe(width);
  });

  it.each([
    // requested, split width, min list width, result
    [420, 1200, 280, 420],
    [900, 900, 280, 558], // 0.62 of the split
    [700, 900, 500, 400], // the list keeps its minimum
    [420, 500, 280, 300], // never below 300, even if the list shrinks under 280
    [100, 1200, 280, 300],
    [420.6, 1200, 280, 421],
    [Number.NaN, 1200, 280, 420],
  ])("clamp(%d, split %d, list %d) = %d", (requested, split, list, width) => {
    expect(clampPanelWidth(requested, split, list)).toBe(width);
  });

  it("keys on the separator: left widens, right narrows, Home and End go to the bounds", () => {
    expect(keyedPanelWidth("ArrowLeft", false, 420, 1000)).toBe(436);
    expect(keyedPanelWidth("ArrowRight", false, 420, 1000)).toBe(404);
    expect(keyedPanelWidth("ArrowRight", true, 420, 1000)).toBe(380);
    expect(keyedPanelWidth("Home", false, 420, 1000)).toBe(300);
    expect(clampPanelWidth(keyedPanelWidth("End", false, 420, 1000)!, 1000)).toBe(620);
    expect(keyedPanelWidth("a", false, 420, 1000)).toBeNull();
  });
});

describe("entry menu placement", () => {
  const viewport = { width: 1280, height: 800 };
  it.each([
    // anchor top, bottom, right -> menu top, left
    [{ top: 100, bottom: 130, right: 900 }, { top: 134, left: 690 }],
    [{ top: 700, bottom: 730, right: 900 }, { top: 436, left: 690 }], // opens upwards near the bottom
    [{ top: 506, bottom: 536, right: 900 }, { top: 540, left: 690 }], // 536 + 264 = 800 still fits
    [{ top: 507, bottom: 537, right: 900 }, { top: 243, left: 690 }],
    [{ top: 100, bottom: 130, right: 40 }, { top: 134, left: 8 }], // the left edge stays at 8
    [{ top: 100, bottom: 130, right: 1400 }, { top: 134, left: 1062 }], // and off the right edge
  ])("%j -> %j", (anchor, place) => {
    expect(menuPlacement(anchor, viewport)).toEqual(place);
  });
});

describe("which addresses open", () => {
  it.each([
    ["https://github.com", "https://github.com/"],
    ["http://intranet.example/login?next=1", "http://intranet.example/login?next=1"],
    ["HTTPS://Example.com/Path", "https://example.com/Path"],
    ["figma.com", "https://figma.com/"],
    ["figma.com/files", "https://figma.com/files"],
    ["example.com:8443/app", "https://example.com:8443/app"],
    ["  https://github.com  ", "https://github.com/"],
    ["javascript:alert(1)", null],
    ["JavaScript:alert(document.cookie)", null],
    ["file:///etc/passwd", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["ssh://deploy.studio.internal", null],
    ["mailto:ana@example.com", null],
    ["vbscript:msgbox", null],
    ["https://", null],
    ["not an address", null],
    ["localhost", null],
    ["", null],
    [null, null],
  ])("%j -> %j", (value, opened) => {
    expect(openableAddress(value)).toBe(opened);
  });
});

describe("list count", () => {
  it.each([
    [1, 1, "1 item"],
    [0, 0, "0 items"],
    [3, 10, "3 items · 10 total"],
    [10, 10, "10 items"],
  ])("%d of %d", (shown, total, text) => {
    expect(itemCountText(shown, total)).toBe(text);
  });

  it("speaks the chosen language", () => {
    setLocale("pt");
    try {
      expect(itemCountText(3, 10)).toBe("3 itens · 10 no total");
      expect(itemCountText(1, 1)).toBe("1 item");
    } finally {
      setLocale("en");
    }
  });
});

describe("list row keys", () => {
  // Windows of a list as searches and scrolls change it: each row's key must
  // follow its entry while shown, be unique, and pass to another entry only
  // from one that left and looked the same.
  it("keys follow entries, stay unique, and pass only between rows that look alike", () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const looks = ["", "favorite", "selected", "selected favorite"];
    let state = noRowKeys();
    let shown = new Map<number, { id: string; look: string }>();
    for (let step = 0; step < 400; step++) {
      const size = Math.floor(random() * 30);
      const ids = new Set<string>();
      while (ids.size < size) ids.add(`e${Math.floor(random() * 60)}`);
      const rows = [...ids].map((id) => ({ id, look: looks[Number(id.slice(1)) % 4] }));
      const { keys, state: next } = assignRowKeys(state, rows);
      expect(new Set(keys).size, "unique keys").toBe(rows.length);
      const byKey = new Map<number, { id: string; look: string }>();
      rows.forEach((row, at) => {
        const key = keys[at];
        const before = [...shown].find(([, was]) => was.id === row.id);
        if (before) expect(key, `${row.id} keeps its key`).toBe(before[0]);
        const previous = shown.get(key);
        if (previous && previous.id !== row.id) {
          expect(rows.some((other) => other.id === previous.id), "a key passes only from a row that left").toBe(false);
          expect(previous.look, "a key passes only between rows that look alike").toBe(row.look);
        }
        byKey.set(key, row);
      });
      shown = byKey;
      state = next;
    }
  });

  it("builds a row only when no row that left can be reused", () => {
    const first = assignRowKeys(noRowKeys(), [
      { id: "a", look: "" },
      { id: "b", look: "favorite" },
    ]);
    expect(first.keys).toEqual([0, 1]);
    const second = assignRowKeys(first.state, [
      { id: "c", look: "favorite" },
      { id: "a", look: "" },
      { id: "d", look: "" },
    ]);
    expect(second.keys).toEqual([1, 0, 2]);
  });
});

describe("attachments and quota cache", () => {
  it("lists the live references of the entry in vault order", () => {
    const vault = {
      attachment_refs: [
        { id: "a", entry_id: "e1", display_name: "one.pdf", ciphertext_size_bytes: 10, deleted_at: null },
        { id: "b", entry_id: "e2", display_name: "other.pdf", ciphertext_size_bytes: 10, deleted_at: null },
        { id: "c", entry_id: "e1", display_name: "gone.pdf", ciphertext_size_bytes: 10, deleted_at: "2026-01-01T00:00:00Z" },
        { id: "d", entry_id: "e1", display_name: "two.txt", ciphertext_size_bytes: 20 },
      ],
    } as unknown as VaultDocument;
    expect(entryAttachments(vault, "e1").map((a) => a.id)).toEqual(["a", "d"]);
  });

  it("serves a quota for 15 seconds, then asks again", () => {
    const cache = new QuotaCache();
    const quota = { used_bytes: 1, limit_bytes: 2, can_upload: true };
    expect(cache.fresh(0)).toBeNull();
    cache.store(quota, 1000);
    expect(cache.fresh(15_999)).toEqual(quota);
    expect(cache.fresh(16_000)).toBeNull();
    expect(cache.last()).toEqual(quota);
  });
});

describe("attachment failures in the page's language", () => {
  const rejection = (message: string, kind: string, status = 0) => Object.assign(new Error(message), { kind, status });
  // What the attachment commands answer, texts as the back end writes them.
  const failures: Array<[AttachmentAction, string, string, number]> = [
    ["upload", "Arquivo selecionado nao existe", "not_found", 0],
    ["upload", "Nome de arquivo invalido", "invalid_input", 0],
    ["upload", "Arquivo vazio", "invalid_input", 0],
    ["upload", "Entrada nao encontrada", "not_found", 0],
    ["upload", "Cofre bloqueado", "locked", 0],
    ["upload", "Conta na nuvem nao autenticada", "not_authenticated", 0],
    ["upload", "Falha ao ler arquivo: Permission denied", "io", 0],
    ["upload", "Upload do anexo falhou com status 503", "http_status", 503],
    ["upload", "Falha ao enviar anexo criptografado: Could not connect", "transport", 0],
    ["download", "Anexo nao encontrado", "not_found", 0],
    ["download", "Material de chave do anexo indisponivel", "not_found", 0],
    ["download", "Download do anexo falhou com status 404", "http_status", 404],
    ["download", "Falha ao criar arquivo temporario criptografado: No space left on device", "storage_full", 0],
    ["download", "Cofre bloqueado", "locked", 0],
    ["delete", "Cofre bloqueado", "locked", 0],
    ["delete", "Anexo nao encontrado", "not_found", 0],
    ["delete", "Container do cofre nao carregado", "locked", 0],
    ["quota", "Servidor da nuvem nao configurado", "not_authenticated", 0],
  ];
  const actionText = {
    upload: "workspace.attachFailed",
    download: "workspace.downloadFailed",
    delete: "workspace.deleteAttachmentFailed",
    quota: "workspace.quotaFailed",
  } as const;
  it.each(["en", "pt"] as const)("never shows the back end's own text (%s)", (locale) => {
    setLocale(locale);
    for (const [action, message, kind, status] of failures) {
      const shown = attachmentFailureMessage(action, rejection(message, kind, status));
      expect(shown, `${action} ${message}`).not.toContain(message.split(":")[0]);
      expect(shown.startsWith(translate(actionText[action], { reason: "" }).trim()), shown).toBe(true);
    }
    setLocale("en");
  });

  it("says what a lock or a vanished blob did", () => {
    setLocale("en");
    expect(attachmentFailureMessage("delete", rejection("Cofre bloqueado", "locked"))).toBe(
      "The attachment was not deleted. The vault is locked. Unlock it before continuing.",
    );
    expect(attachmentFailureMessage("download", rejection("Download do anexo falhou com status 404", "http_status", 404))).toBe(
      "The file was not saved. The file is no longer in cloud storage.",
    );
    // A text that comes without a kind the page words stays behind the page's sentence.
    expect(attachmentFailureMessage("upload", "Disk on fire")).toBe("The file was not attached. Disk on fire");
  });
});

describe("generator options", () => {
  it.each([
    ["3", 12, 3],
    ["40", 12, 12],
    ["-2", 12, 0],
    ["", 12, 0],
    ["x", 12, 0],
    ["2.7", 12, 2],
  ])("min specials %j of length %d -> %d", (typed, length, value) => {
    expect(minSymbolsFrom(typed, length)).toBe(value);
  });

  it("a shorter length pulls the minimum of specials down with it", () => {
    expect(withLength({ ...DEFAULT_GENERATOR, minSym: 10 }, 8)).toMatchObject({ length: 8, minSym: 8 });
    expect(withLength(DEFAULT_GENERATOR, 100).length).toBe(64);
    expect(withLength(DEFAULT_GENERATOR, 2).length).toBe(8);
  });
});

describe("pruneHistory orders by time, not by text", () => {
  const snapshot = (timestamp: string, name: string): HistorySnapshot => ({
    timestamp,
    name,
    category: "Login",
    ...EMPTY_ENTRY_CONTENT,
    favorite: false,
  });
  it("sorts stamps with zone offsets and without milliseconds by their moment", () => {
    const now = Date.parse("2026-06-10T12:00:00Z");
    const kept = pruneHistory(
      [
        snapshot("2026-06-10T09:00:00Z", "nine utc"),
        // 08:30 at -03:00 is 11:30 UTC: the newest, though its text sorts first.
        snapshot("2026-06-10T08:30:00-03:00", "eleven thirty utc"),
        snapshot("2026-06-10T10:00:00.500Z", "ten utc"),
      ],
      now,
    );
    expect(kept.map((s) => s.name)).toEqual(["eleven thirty utc", "ten utc", "nine utc"]);
  });
});

describe("entry menu actions", () => {
  const entries: VaultEntry[] = [{ id: "e1", name: "GitHub", category: "Login" }];
  function setup() {
    const calls: string[] = [];
    const actions = {
      select: vi.fn((id: string) => calls.push(`select ${id}`)),
      editEntry: vi.fn((id: string) => calls.push(`edit ${id}`)),
      deleteEntry: vi.fn(async (id: string) => void calls.push(`delete ${id}`)),
      toggleFavorite: vi.fn(async (id: string) => {
        calls.push(`favorite ${id}`);
        return true;
      }),
      moveEntry: vi.fn((id: string) => calls.push(`move ${id}`)),
    };
    const dialogs: WorkspaceDialogs = {
      share: vi.fn((request) => calls.push(`share ${request.mode} ${request.entry.id}`)),
      confirmDelete: vi.fn((entry) => calls.push(`ask to delete ${entry.id}`)),
      openSettings: vi.fn(),
      openCsvImport: vi.fn(),
    };
    const props = { index: indexEntries(entries), actions } as unknown as WorkspaceProps;
    return { calls, props, dialogs };
  }

  it.each([
    ["edit", ["select e1", "edit e1"]],
    // Deleting asks first; nothing is deleted by the menu choice itself.
    ["delete", ["select e1", "ask to delete e1"]],
    ["favorite", ["select e1", "favorite e1"]],
    ["move-environment", ["select e1", "move e1"]],
    ["share-user", ["select e1", "share share-user e1"]],
    ["share-link", ["select e1", "share share-link e1"]],
    ["quick-share", ["select e1", "share quick-share e1"]],
  ] as Array<[EntryAction, string[]]>)("%s selects the entry, then acts", (action, expected) => {
    const { calls, props, dialogs } = setup();
    runEntryAction(props, dialogs, "e1", action);
    expect(calls).toEqual(expected);
  });

  it("does nothing for an entry that is gone", () => {
    const { calls, props, dialogs } = setup();
    runEntryAction(props, dialogs, "missing", "delete");
    expect(calls).toEqual([]);
  });
});
