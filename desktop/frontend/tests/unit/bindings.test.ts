import { beforeAll, describe, expect, it } from "vitest";

type Call = { name: string; args: Record<string, unknown> };
const calls: Call[] = [];
let replies: Record<string, unknown> = {};
const listeners = new Map<string, (payload: unknown) => void>();

beforeAll(() => {
  (globalThis as Record<string, unknown>).window = {
    __PEMBERDAX__: {
      serverUrl: "http://127.0.0.1:9999/",
      invoke: async (name: string, args: Record<string, unknown>) => {
        calls.push({ name, args });
        if (name in replies) {
          const reply = replies[name];
          if (reply instanceof Error) throw reply.message;
          return reply;
        }
        return null;
      },
      listen: (event: string, handler: (payload: unknown) => void) => {
        listeners.set(event, handler);
        return () => listeners.delete(event);
      },
    },
  };
});

const bindings = () => import("../../src/shared/bindings");
const last = () => calls[calls.length - 1];

describe("command bindings", () => {
  it("sends the argument objects the commands read", async () => {
    const b = await bindings();
    replies = { create_share_link_cmd: ["sid", "tok"] };
    const cases: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [() => b.syncVault({ email: "a@b.c" }), "sync_vault_cmd", { email: "a@b.c", password: null, secretKey: null, serverUrl: "http://127.0.0.1:9999", force: false }],
      [() => b.syncVault({ email: "a@b.c", path: "/v", password: "p", force: true }), "sync_vault_cmd", { email: "a@b.c", password: "p", secretKey: null, serverUrl: "http://127.0.0.1:9999", path: "/v", force: true }],
      [() => b.createShareLink("e1"), "create_share_link_cmd", { entryId: "e1", showUsername: true, showPassword: true, showUrl: true, showNotes: false, expiresInDays: 7, maxClaims: 0, serverUrl: "http://127.0.0.1:9999" }],
      [() => b.createShareLink("e1", { showNotes: true, expiresInDays: 1 }), "create_share_link_cmd", { entryId: "e1", showUsername: true, showPassword: true, showUrl: true, showNotes: true, expiresInDays: 1, maxClaims: 0, serverUrl: "http://127.0.0.1:9999" }],
      [() => b.unlockCloudVault({ email: "a", password: "p" }), "unlock_cloud_vault_cmd", { email: "a", password: "p", serverUrl: "http://127.0.0.1:9999", path: null }],
      [() => b.acceptPairing({ email: "a", pairingId: "p" }), "accept_pairing_cmd", { email: "a", pairingId: "p", pairingSecret: "", serverUrl: "http://127.0.0.1:9999" }],
      [() => b.approveAgentRequest("r", undefined, "d"), "approve_agent_request_cmd", { requestId: "r", trustAgent: null, approvalDigest: "d" }],
      [() => b.approveAgentRequestAfterUnlock("r", "d"), "approve_agent_request_after_unlock_cmd", { requestId: "r", approvalDigest: "d" }],
      [() => b.presentAgentRequestAfterUnlock("r"), "present_agent_request_after_unlock_cmd", { requestId: "r" }],
      [() => b.readAgentAuditLog(), "read_agent_audit_log_cmd", { limit: null }],
      [
        () => b.generatePassword({ length: 12, upper: true, lower: true, num: false, sym: true, minSym: 1 }),
        "generate_password_cmd",
        { length: 12, upper: true, lower: true, num: false, sym: true, minSym: 1 },
      ],
      [() => b.exportRecoveryKit({ path: "/k.html", email: "a", secretKey: "K", includePassword: false }), "export_recovery_kit_cmd", { path: "/k.html", email: "a", secretKey: "K", serverUrl: "http://127.0.0.1:9999", includePassword: false, password: null, overwrite: true }],
      [() => b.registerUser({ email: "a", password: "p", secretKey: "K", saveRecoveryKit: true, includeMasterPasswordInRecovery: false }), "register_user_cmd", { email: "a", password: "p", secretKey: "K", serverUrl: "http://127.0.0.1:9999", vaultPath: null, saveRecoveryKit: true, includeMasterPasswordInRecovery: false }],
      [() => b.isUnlocked(), "is_unlocked_cmd", {}],
    ];
    for (const [run, name, args] of cases) {
      await run();
      expect(last()).toEqual({ name, args });
    }
  });

  it("turns the sharing replies into named objects", async () => {
    const b = await bindings();
    replies = { prepare_shared_entry_cmd: ["enc", "wk", "wkn", "eph"], create_share_link_cmd: ["sid", "tok"] };
    await expect(
      b.prepareSharedEntry({ entryId: "e", recipientEmail: "r", recipientUserId: 4, recipientPubKey: "pk", showPassword: false }),
    ).resolves.toEqual({ encryptedPayload: "enc", wrappedKey: "wk", wrappedKeyNonce: "wkn", ephemeralPub: "eph" });
    await expect(b.createShareLink("e")).resolves.toEqual({ shareId: "sid", token: "tok" });
    expect(b.buildShareLinkUrl("a b", "t")).toBe("http://127.0.0.1:9999/share/l/a%20b#t");
  });

  it("tells the program the page's language and theme from the first screen on, once per change", async () => {
    let dark = false;
    (globalThis as Record<string, unknown>).document = { documentElement: { lang: "", classList: { contains: () => dark } } };
    const b = await bindings();
    const { setLocale } = await import("../../src/shared/i18n");
    const told = () => calls.filter((call) => call.name === "set_shell_preferences_cmd").map((call) => call.args);
    const before = told().length;
    setLocale("pt");
    setLocale("pt"); // every screen with the language hook applies it again
    dark = true;
    b.tellShellPreferences();
    b.tellShellPreferences();
    setLocale("en");
    expect(told().slice(before)).toEqual([
      { language: "pt", theme: "light" },
      { language: "pt", theme: "dark" },
      { language: "en", theme: "dark" },
    ]);
    // A program that refuses leaves the page as it is.
    replies = { set_shell_preferences_cmd: new Error("Command set_shell_preferences_cmd not found") };
    setLocale("pt");
    await Promise.resolve();
    expect(told().slice(before)).toHaveLength(4);
    await expect(b.setShellPreferences("en", "light")).rejects.toBe("Command set_shell_preferences_cmd not found");
    delete (globalThis as Record<string, unknown>).document;
  });

  it("passes command errors through unchanged", async () => {
    const b = await bindings();
    replies = { lock_vault_cmd: new Error("Session lock poisoned") };
    await expect(b.lockVault()).rejects.toBe("Session lock poisoned");
  });

  it("maps dialog answers to one path or null", async () => {
    const b = await bindings();
    for (const [answer, path] of [[[], null], [["/a", "/b"], "/a"], ["/c", "/c"], [null, null]] as const) {
      replies = { "plugin:dialog|open": answer };
      await expect(b.pickAttachmentFile()).resolves.toBe(path);
    }
    replies = { "plugin:dialog|save": "/x.html" };
    await expect(b.chooseRecoveryKitPath("")).resolves.toBe("/x.html");
    const kitFilters = [{ name: "Pemberdax Recovery Kit", extensions: ["html"] }];
    expect(last().args).toMatchObject({ options: { defaultPath: "pemberdax-recovery-kit-account.html", filters: kitFilters } });
    // A backup proposes its name only: the dialog opens in the documents folder, not the vault's.
    const proposals = [
      ["/home/ana/.local/share/pemberdax/vault.db.backup.json", "vault.db.backup.json"],
      ["vault", "vault"],
      ["/", "vault.backup.json"],
    ];
    for (const [proposed, name] of proposals) {
      await b.chooseBackupPath(proposed);
      const filters = [{ name: "Pemberdax Backup", extensions: ["json"] }];
      expect(last()).toMatchObject({ name: "plugin:dialog|save", args: { options: { defaultPath: name, filters } } });
    }
    replies = { "plugin:dialog|open": "/chosen/vault.db" };
    await expect(b.chooseVaultFile()).resolves.toBe("/chosen/vault.db");
    replies = { set_aside_vault_file_cmd: "/d/vault.db.not-a-vault-20260102T030405Z" };
    await expect(b.setAsideVaultFile("/d/vault.db")).resolves.toBe("/d/vault.db.not-a-vault-20260102T030405Z");
    expect(last()).toEqual({ name: "set_aside_vault_file_cmd", args: { path: "/d/vault.db" } });
  });

  it("reports no update when the updater finds none, and binds the install to the found one", async () => {
    const b = await bindings();
    replies = { "plugin:updater|check": null };
    await expect(b.checkForUpdate()).resolves.toBeNull();
    expect(last().args).toEqual({ timeout: 15_000 });
    replies = { "plugin:updater|check": { rid: 7, version: "1.2.0", body: "Notes", date: "2026-01-02" } };
    const update = await b.checkForUpdate();
    expect(update).toMatchObject({ version: "1.2.0", body: "Notes", date: "2026-01-02" });
    await update!.downloadAndInstall();
    expect(last()).toEqual({ name: "plugin:updater|download_and_install", args: { rid: 7 } });
  });

  it("delivers event payloads inside the event object and ends subscriptions", async () => {
    const b = await bindings();
    const seen: unknown[] = [];
    const stop = await b.listenEvent("pairing-request", (event) => seen.push(event));
    listeners.get("pairing-request")!({ pairing_id: "abc" });
    expect(seen).toEqual([{ event: "pairing-request", payload: { pairing_id: "abc" } }]);
    // A host that already wraps the payload is not wrapped twice.
    listeners.get("pairing-request")!({ event: "pairing-request", payload: { pairing_id: "def" } });
    expect(seen[1]).toEqual({ event: "pairing-request", payload: { pairing_id: "def" } });
    stop();
    expect(listeners.has("pairing-request")).toBe(false);
    const statuses: string[] = [];
    await b.onSyncStatus((status) => statuses.push(status));
    listeners.get("sync-status")!("offline");
    expect(statuses).toEqual(["offline"]);
  });
});
