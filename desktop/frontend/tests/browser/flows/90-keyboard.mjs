// Keyboard use: dialogs that hold the focus, and the main paths without a mouse.
import { expect, mockBackEnd, newPage, realBackEnd, shot, test, until } from "../support.mjs";

/** The test id of the dialog that holds the keyboard focus, "" when none does, "body" when nothing has it. */
const focusedDialog = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return "body";
    const overlay = active.closest(".ui-dialog-overlay");
    if (!overlay) return "";
    const own = [...overlay.querySelectorAll('[data-testid$="-dialog"], [data-testid$="-form"]')].find((el) => el.closest(".ui-dialog-overlay") === overlay);
    return own?.getAttribute("data-testid") ?? "a dialog";
  });
const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);

/** Tabs forwards and backwards through a dialog and checks that the focus never leaves it. */
async function expectFocusHeld(page, dialogTestId, presses = 14) {
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key);
      const holder = await focusedDialog(page);
      expect(holder === dialogTestId, `after ${i + 1} × ${key} the focus is in ${holder || "the page"}, not ${dialogTestId}`);
    }
  }
}

/** Presses Tab until the control with the test id has the focus (keyboard only, no clicks). */
async function tabTo(page, testId, max = 60) {
  for (let i = 0; i < max; i++) {
    if ((await focusedTestId(page)) === testId) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`${testId} is not reachable with Tab (focus on ${await focusedTestId(page)})`);
}

async function unlockedMock() {
  const mock = await mockBackEnd();
  const page = await newPage();
  await page.goto(`${mock.url}/`);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
  return page;
}

export default async function () {
  await test("keyboard: settings and import take the focus, hold it, keep the page inert, and give it back", async () => {
    const page = await unlockedMock();
    for (const [opener, dialog, close] of [
      ["sidebar-settings", "settings-dialog", "settings-close"],
      ["sidebar-import", "csv-import-dialog", "csv-import-close"],
      ["vault-create", "vault-create-form", "vault-create-close"],
    ]) {
      await page.getByTestId(opener).focus();
      await page.keyboard.press("Enter");
      await page.getByTestId(close).waitFor();
      await until(async () => (await focusedDialog(page)) === dialog, async () => `${dialog} to take the focus (it is in ${await focusedDialog(page)})`);
      expect(await page.getByTestId("search-input").evaluate((el) => el.closest("[inert]") !== null), `the page behind ${dialog} is inert`);
      await expectFocusHeld(page, dialog);
      await page.keyboard.press("Escape");
      await page.getByTestId(close).waitFor({ state: "detached" });
      expect((await focusedTestId(page)) === opener, `focus returns to ${opener} (it is on ${await focusedTestId(page)})`);
      expect((await page.locator("[inert]").count()) === 0, `the page is live again after ${dialog}`);
    }
    await page.context().close();
  });

  await test("keyboard: one Escape closes only the top dialog of a stack and keeps the form below", async () => {
    const page = await unlockedMock();
    const row = page.getByTestId("entry-row").filter({ hasText: "GitHub" }).first();
    await row.hover();
    await row.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-share-user").click();
    await page.getByTestId("share-user-email").fill("bruno.lima@example.com");
    await page.getByTestId("share-user-submit").click();
    await page.getByTestId("share-confirm-dialog").waitFor();
    await until(
      async () => (await focusedDialog(page)) === "share-confirm-dialog",
      async () => `the confirmation to take the focus (${await focusedDialog(page)})`,
    );
    await expectFocusHeld(page, "share-confirm-dialog", 6);
    await page.keyboard.press("Escape");
    await page.getByTestId("share-confirm-dialog").waitFor({ state: "detached" });
    await until(async () => (await focusedDialog(page)) === "share-user-dialog", async () => `focus back in the share form (${await focusedDialog(page)})`);
    expect(await page.getByTestId("share-user-dialog").isVisible(), "the share form stays open under the closed confirmation");
    expect((await page.getByTestId("share-user-email").inputValue()) === "bruno.lima@example.com", "the half-filled form keeps its text");
    await page.keyboard.press("Escape");
    await page.getByTestId("share-user-dialog").waitFor({ state: "detached" });
    await page.context().close();
  });

  await test("keyboard: a row reached with the arrows leaves the focus where a shortcut pressed before the next frame put it", async () => {
    const page = await unlockedMock();
    await page.locator(".entry-row__select").first().focus();
    // Frames are held, as on a busy machine, until the search has the text.
    await page.evaluate(() => {
      const held = [];
      const frame = window.requestAnimationFrame;
      window.requestAnimationFrame = (callback) => held.push(callback);
      window.__releaseFrames = () => {
        window.requestAnimationFrame = frame;
        for (const callback of held.splice(0)) callback(performance.now());
      };
    });
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Git");
    await page.evaluate(() => window.__releaseFrames());
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect((await focusedTestId(page)) === "search-input", `the search field keeps the focus (it is on ${await focusedTestId(page)})`);
    expect(
      (await page.getByTestId("search-input").inputValue()) === "Git",
      `every key reached the search (${await page.getByTestId("search-input").inputValue()})`,
    );
    await page.context().close();
  });

  await test("layout: the settings tabs stay on one row, fully shown, in both languages", async () => {
    for (const locale of ["en", "pt"]) {
      const mock = await mockBackEnd();
      const page = await newPage({ locale });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("sidebar-settings").click();
      await page.getByTestId("settings-dialog").waitFor();
      const boxes = await page.locator(".settings-tab").evaluateAll((tabs) =>
        tabs.map((tab) => {
          const box = tab.getBoundingClientRect();
          const row = tab.parentElement.getBoundingClientRect();
          return { top: Math.round(box.top), inside: box.left >= row.left - 0.5 && box.right <= row.right + 0.5 };
        }),
      );
      expect(new Set(boxes.map((b) => b.top)).size === 1, `${locale}: one row of tabs (tops ${boxes.map((b) => b.top)})`);
      expect(boxes.every((b) => b.inside), `${locale}: every tab is fully shown`);
      await page.context().close();
    }
  });

  const real = await realBackEnd();
  if (!real) return;
  await test("keyboard only: create a vault, add an entry, search, copy, lock and unlock without a mouse", async () => {
    const device = await real.startHarness("keyboard");
    const page = await real.withPlugins(await newPage());
    // The harness has no display: clipboard writes are recorded here.
    const clipboard = [];
    await page.route("**/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.name !== "write_clipboard_cmd" && body.name !== "clear_clipboard_if_matches_cmd") return route.fallback();
      clipboard.push(body);
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: null }) });
    });
    const password = "Quiet harbour 2026 lantern!";
    await page.goto(`${device}/`);
    await page.getByTestId("auth-card-login").waitFor();
    await tabTo(page, "local-choose");
    await page.keyboard.press("Enter");
    await page.getByTestId("local-step-0").waitFor();
    await tabTo(page, "local-password");
    await page.keyboard.type(password);
    // The show-password toggle is a stop of its own on the way.
    await page.keyboard.press("Tab");
    const onToggle = await page.evaluate(() => document.activeElement?.classList.contains("ui-password__toggle"));
    expect(onToggle === true, "the show-password button is reachable by Tab");
    await page.keyboard.press("Enter");
    expect((await page.getByTestId("local-password").getAttribute("type")) === "text", "Enter on the toggle shows the password");
    await tabTo(page, "local-password-confirm");
    await page.keyboard.type(password);
    await page.keyboard.press("Enter");
    await page.getByTestId("local-secret-key").waitFor();
    const secretKey = (await page.getByTestId("local-secret-key").textContent()).trim();
    await tabTo(page, "local-key-saved");
    await page.keyboard.press("Space");
    await tabTo(page, "local-create");
    await page.keyboard.press("Enter");
    await page.getByTestId("workspace").waitFor();
    await until(
      async () => (await focusedTestId(page)) === "search-input",
      async () => `the new workspace to start in the search field (focus on ${await focusedTestId(page)})`,
    );

    for (const [name, user] of [
      ["Router admin", "admin"],
      ["Garage door", "opener"],
    ]) {
      await tabTo(page, "entry-add");
      await page.keyboard.press("Enter");
      await page.getByTestId("editor-name").waitFor();
      expect((await focusedTestId(page)) === "editor-name", "the editor starts in the name field");
      await page.keyboard.type(name);
      await tabTo(page, "editor-username");
      await page.keyboard.type(user);
      await tabTo(page, "editor-password");
      await page.keyboard.type("v8#Qm2!rLp7@wZx");
      await page.keyboard.press("Enter");
      await page.getByTestId("entry-details").waitFor();
      await until(
        async () => (await focusedTestId(page)) === "entry-title",
        async () => `the focus on the saved entry after the save (${await focusedTestId(page)})`,
      );
      expect((await page.getByTestId("entry-title").textContent()) === name, `${name} shown`);
    }
    await shot(page, "keyboard-saved-entry-light-en");

    // Up and Down move through the list.
    await tabTo(page, "entry-row-favorite", 80);
    await page.keyboard.press("Shift+Tab");
    const selected = () => page.locator('.quarn-entry-row.is-selected').getAttribute("data-name");
    const first = await selected();
    await page.keyboard.press("ArrowDown");
    const second = await until(async () => {
      const now = await selected();
      return now !== first && now !== null ? now : null;
    }, "ArrowDown to select the next row");
    expect(first !== second && second !== null, `ArrowDown selects the next row (${first} → ${second})`);
    await page.keyboard.press("ArrowUp");
    await until(async () => (await selected()) === first, "ArrowUp to go back");

    // Search by shortcut, open the result, copy its password.
    await page.keyboard.press("Control+k");
    expect((await focusedTestId(page)) === "search-input", "Ctrl+K focuses the search field");
    await page.keyboard.type("Router");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="entry-row"]').length === 1);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.getByTestId("entry-title").filter({ hasText: "Router admin" }).waitFor();
    await tabTo(page, "field-password-copy");
    await page.keyboard.press("Enter");
    await page.getByTestId("field-password-copy").filter({ hasText: /./ }).waitFor();
    const writes = clipboard.filter((call) => call.name === "write_clipboard_cmd");
    expect(writes.length === 1 && writes[0].args.text === "v8#Qm2!rLp7@wZx", `the password is copied: ${JSON.stringify(writes)}`);

    // Lock by shortcut, shown in the button's tooltip; unlock by typing.
    expect((await page.getByTestId("sidebar-lock").getAttribute("title")).includes("Ctrl+L"), "the lock tooltip names the shortcut");
    await page.keyboard.press("Control+l");
    await page.getByTestId("local-lock-screen").waitFor();
    await until(
      async () => (await focusedTestId(page)) === "master-password",
      async () => `the lock screen to start in the password field (${await focusedTestId(page)})`,
    );
    await page.keyboard.type(password);
    await tabTo(page, "local-secret-key-input");
    await page.keyboard.type(secretKey);
    await page.keyboard.press("Enter");
    await page.getByTestId("workspace").waitFor();
    await until(
      async () => (await focusedTestId(page)) === "search-input",
      async () => `the focus in the search field after the unlock (${await focusedTestId(page)})`,
    );
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}
