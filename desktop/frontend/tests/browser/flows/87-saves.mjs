// The page's saves on the real back end: a sync answer computed before a
// save never takes back what the save holds, and a save the disk refuses
// leaves the list as stored and the editor open with what was typed.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  WAIT_MS,
  dist,
  expect,
  findHarness,
  logCommands,
  mockBackEnd,
  mockCalls,
  newPage,
  realBackEnd,
  settled,
  shot,
  startChild,
  stopChild,
  test,
  until,
} from "../support.mjs";

const answered = (page, name, count = 1) =>
  page.waitForFunction(([name, count]) => window.__invokeLog.filter((c) => c.name === name && c.answer).length >= count, [name, count], { timeout: WAIT_MS });
const twoFrames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

async function addEntry(page, name, password) {
  await page.getByTestId("entry-add").click();
  await page.getByTestId("editor-name").fill(name);
  await page.getByTestId("editor-password").fill(password);
  await page.getByTestId("editor-save").click();
}

export default async function () {
  const mock = await mockBackEnd();
  await test("mock: each save names the copy it was made from; a full disk is told in the person's words, the raw text in the details", async () => {
    for (const [theme, locale, full] of [
      ["light", "en", "The disk that holds"],
      ["dark", "pt", "O disco que guarda"],
    ]) {
      const page = await newPage({ theme, locale });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      const rows = await page.getByTestId("entry-row").count();
      await addEntry(page, "First save", "p3#Wd8!kLm2@xQz5");
      await page.getByTestId("entry-editor").waitFor({ state: "detached" });
      await settled(page);
      await page.evaluate(() =>
        window.__pemberdaxMock.failNext("save_vault_cmd", "Failed to write vault file: No space left on device (os error 28)", "storage_full"),
      );
      await addEntry(page, "Refused save", "h5!Rt2#vNq8@cLw3");
      const error = page.getByTestId("entry-editor").getByRole("alert");
      await error.waitFor();
      await settled(page);
      const saves = (await mockCalls(page)).filter((c) => c.name === "save_vault_cmd").map((c) => c.args.base);
      // The first save is made from the unlocked copy, the second from the copy the first one saved.
      expect(saves.join(",") === "mark-0,mark-1", `each save names its copy: ${saves.join(",")}`);
      const shown = await page.getByTestId("editor-error").textContent();
      expect(shown.startsWith(full) && !shown.includes("os error"), `the person's words: ${shown}`);
      expect((await page.getByTestId("entry-row").count()) === rows + 1, "the list as stored: the first save, not the refused one");
      expect((await page.getByTestId("editor-name").inputValue()) === "Refused save", "the editor keeps the name");
      await error.getByRole("group").locator("summary").click();
      expect((await error.locator("code").textContent()).includes("No space left on device (os error 28)"), "the raw text in the details");
      await shot(page, `mock-save-disk-full-${theme}-${locale}`);
      await page.getByTestId("editor-cancel").click();

      // A restore from the history the disk refuses says so, and the item shows what is stored.
      await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).click();
      await page.getByTestId("entry-tab-history").click();
      await page.evaluate(() => window.__pemberdaxMock.failNext("save_vault_cmd", "Read-only file system (os error 30)", "storage_read_only"));
      await page.getByTestId("history-restore-1").click();
      await until(async () => (await page.getByTestId("app-status").count()) === 1, "the restore to say it failed");
      await settled(page);
      const status = await page.getByTestId("app-status").textContent();
      const restoreFailed = locale === "en" ? "The earlier version was not restored. The folder" : "A versão anterior não foi restaurada. A pasta";
      expect(status.startsWith(restoreFailed), `the restore says it failed: ${status}`);
      expect((await page.getByTestId("history-count").textContent()).startsWith("2"), "the history as stored: no version added");
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    }
  });

  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke, register, cloudUrl } = real;

  await test("real: a focus sync answered during a save keeps the entry just added, and the next edit saves it", async () => {
    const device = await startHarness("saves-sync");
    const email = `saves.${Date.now()}@example.com`;
    const password = "Copper meadow 2026 window!";
    await register(device, email, password);
    await invoke(device, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    await page.addInitScript(logCommands);
    await page.goto(`${device}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await addEntry(page, "Older entry", "k4#Vn8!qTz2@wLp6");
    const older = page.getByTestId("entry-row").filter({ hasText: "Older entry" });
    await older.waitFor();
    await settled(page);

    // The save of a new entry waits in the page, so the focus sync's answer is computed before it lands.
    await page.evaluate(() => (window.__holdSaves = true));
    await addEntry(page, "Added during a sync", "r9$Mx3!bQe7@hKs2");
    await page.waitForFunction(() => window.__invokeLog.some((c) => c.held));
    const added = page.getByTestId("entry-row").filter({ hasText: "Added during a sync" });
    await added.waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await answered(page, "sync_vault_cmd");
    const sync = await page.evaluate(() => window.__invokeLog.find((c) => c.name === "sync_vault_cmd").answer);
    // The control: the answer the page got lacks the entry, so applying it would hide it.
    expect(
      sync.ok && !sync.value.entries.some((e) => e.name === "Added during a sync"),
      `the sync answered without the entry: ${JSON.stringify(sync).slice(0, 300)}`,
    );
    await twoFrames(page);
    expect((await added.count()) === 1, "the entry just added stays in the list while its save runs");

    await page.evaluate(() => {
      window.__holdSaves = false;
      window.__releaseSaves();
    });
    await answered(page, "save_vault_cmd", 2);
    // The next edit at once, made from the page's copy.
    await older.click();
    await page.getByTestId("entry-edit").click();
    await page.getByTestId("editor-username").fill("edited-at-once");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-editor").waitFor({ state: "detached" });
    await settled(page);
    const saves = await page.evaluate(() => window.__invokeLog.filter((c) => c.name === "save_vault_cmd").map((c) => c.answer));
    expect(saves.length === 3 && saves.every((answer) => answer?.ok), `every save went through: ${JSON.stringify(saves)}`);
    const held = await invoke(device, "get_unlocked_vault_cmd");
    const live = held.entries.filter((e) => !e.deleted_at).map((e) => `${e.name}|${e.username ?? ""}`);
    expect(live.includes("Added during a sync|") && live.includes("Older entry|edited-at-once"), `the back end holds both: ${live.join(", ")}`);
    expect((await added.count()) === 1 && (await older.count()) === 1, "the list shows both");
    await shot(page, "real-save-during-sync-light-en");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real local: a save the read-only folder refuses shows what is stored, says so, and keeps what was typed", async () => {
    // The folder is made read-only under the running harness: a bind mount of
    // its own in a mount namespace of its own, remounted read-only.
    const probe = spawnSync("unshare", ["--mount", "--propagation", "private", "true"]);
    if (probe.status !== 0) {
      console.log("     not run: making a folder read-only needs mount namespaces (unshare as root)");
      return;
    }
    const dir = join(real.work, "saves-read-only");
    mkdirSync(dir, { recursive: true });
    const harness = findHarness();
    const mount = 'mount --bind "$0" "$0" && exec "$@"';
    const started = await startChild(
      "unshare",
      ["--mount", "--propagation", "private", "/bin/sh", "-c", mount, dir, harness, "--static", dist, "--cloud-url", cloudUrl, "--data-dir", dir],
      /harness: listening on (http:\/\/127\.0\.0\.1:\d+)/,
    );
    const device = started.match[1];
    const readOnly = (mode) => {
      const done = spawnSync("nsenter", ["-t", String(started.child.pid), "-m", "mount", "-o", `remount,bind,${mode}`, dir]);
      expect(done.status === 0, `remount ${mode}: ${done.stderr}`);
    };
    try {
      const vaultPath = await invoke(device, "get_default_vault_path_cmd");
      const secretKey = await invoke(device, "generate_secret_key_cmd");
      const password = "Harbor lantern 2026 quiet!";
      await invoke(device, "initialize_vault_cmd", { path: vaultPath, password, secretKey });
      await invoke(device, "lock_vault_cmd");
      for (const [theme, locale] of [
        ["light", "en"],
        ["dark", "pt"],
      ]) {
        readOnly("rw");
        const page = await withPlugins(await newPage({ theme, locale, storage: { quarn_email: "local@pemberdax" } }));
        await page.addInitScript(logCommands);
        await page.goto(`${device}/`);
        await page.getByTestId("local-lock-screen").waitFor();
        await page.getByTestId("master-password").fill(password);
        await page.getByTestId("local-secret-key-input").fill(secretKey);
        await page.getByTestId("unlock-submit").click();
        await page.getByTestId("workspace").waitFor();
        const keptName = `Kept ${locale}`;
        await addEntry(page, keptName, "s8#Jd2!pWq5@nRt7");
        const kept = page.getByTestId("entry-row").filter({ hasText: keptName });
        await kept.waitFor();
        await page.getByTestId("entry-editor").waitFor({ state: "detached" });
        await settled(page);
        const rows = await page.getByTestId("entry-row").count();
        const count = await page.getByTestId("category-filter-Login").textContent();

        readOnly("ro");
        // A new item the disk refuses: the list and the counts as stored, the editor open with every field.
        await page.getByTestId("entry-add").click();
        await page.getByTestId("editor-name").fill("Typed while read-only");
        await page.getByTestId("editor-username").fill("ana.typed");
        await page.getByTestId("editor-password").fill("v6!Tc9#yLm3@dQw8");
        await page.getByTestId("editor-save").click();
        const error = page.getByTestId("entry-editor").getByRole("alert");
        await error.waitFor();
        await settled(page);
        const saved = await page.evaluate(() => window.__invokeLog.filter((c) => c.name === "save_vault_cmd").at(-1).answer);
        expect(saved && !saved.ok, `the back end refused the save: ${JSON.stringify(saved)}`);
        expect((await page.getByTestId("entry-row").filter({ hasText: "Typed while read-only" }).count()) === 0, "the refused item is not in the list");
        expect((await page.getByTestId("entry-row").count()) === rows, "the list as stored");
        expect((await page.getByTestId("category-filter-Login").textContent()) === count, "the counts as stored");
        const typed = [
          await page.getByTestId("editor-name").inputValue(),
          await page.getByTestId("editor-username").inputValue(),
          await page.getByTestId("editor-password").inputValue(),
        ];
        expect(typed.join("|") === "Typed while read-only|ana.typed|v6!Tc9#yLm3@dQw8", `the editor keeps what was typed: ${typed.join("|")}`);
        // Once the back end names the case, the text names the folder.
        const shown = await page.getByTestId("editor-error").textContent();
        const named = saved.kind !== "storage_read_only" || shown.includes(dir);
        expect(named, `the text names the folder ${dir}: ${shown}`);
        await shot(page, `real-save-read-only-${theme}-${locale}`);
        await page.getByTestId("editor-cancel").click();

        // The star and the deletion each say they failed, and nothing looks changed.
        await kept.click();
        const star = page.getByTestId("entry-favorite");
        await star.click();
        await page.getByTestId("app-status").waitFor();
        await settled(page);
        const starText = await page.getByTestId("app-status").textContent();
        expect(starText.startsWith(locale === "en" ? "The star was not changed." : "A estrela não foi alterada."), `the star says it failed: ${starText}`);
        expect((await star.getAttribute("aria-pressed")) === "false", "the star shows what is stored");
        await kept.hover();
        await kept.getByTestId("entry-actions-menu").click();
        await page.getByTestId("entry-action-delete").click();
        await page.getByTestId("entry-delete-confirm").click();
        const notDeleted = locale === "en" ? "The item was not deleted." : "O item não foi excluído.";
        await until(async () => (await page.getByTestId("app-status").textContent()).startsWith(notDeleted), "the deletion to say it failed");
        await settled(page);
        expect((await kept.count()) === 1, "the entry the disk kept is still listed");
        expect(page.errors.length === 0, `page errors: ${page.errors}`);
        await page.context().close();
        readOnly("rw");
        const stored = await invoke(device, "get_unlocked_vault_cmd");
        const entry = stored.entries.find((e) => e.name === keptName);
        expect(entry && !entry.deleted_at && !entry.favorite, "the back end holds the entry as before");
        expect(!stored.entries.some((e) => e.name === "Typed while read-only"), "the back end holds no refused item");
        await invoke(device, "lock_vault_cmd");
      }
    } finally {
      await stopChild(started.child);
    }
  });
}
