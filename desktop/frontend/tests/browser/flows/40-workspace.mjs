// The workspace: sidebar, item list, entry menu, split, field cards,
// attachments, history and the editor. On the in-page mock for what needs
// staged answers and the tour; on the real back end for the vault changes.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { callMade, expect, mockBackEnd, mockCalls, newPage, realBackEnd, settled, shot, still, test, until, VARIANTS } from "../support.mjs";

async function openMock(options = {}) {
  const mock = await mockBackEnd();
  const page = await newPage(options);
  if (options.clock) await page.clock.install();
  await page.goto(`${mock.url}/`);
  await page.getByTestId("lock-screen").waitFor();
  if (options.before) await page.evaluate(options.before);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
  await page.getByTestId("entry-row").first().waitFor();
  return page;
}

const rowNames = (page) => page.getByTestId("entry-row").evaluateAll((rows) => rows.map((row) => row.dataset.name));
const callsNamed = async (page, name) => (await mockCalls(page)).filter((call) => call.name === name);

export default async function () {
  await test("workspace: search waits 200 ms after the last key; Ctrl+K and / focus it, but / types inside fields", async () => {
    // The page's clock stands still and moves only when the flow moves it,
    // so a slow machine cannot let the pause run out between two keys.
    const page = await openMock({ clock: true });
    const search = page.getByTestId("search-input");
    const rows = () => page.getByTestId("entry-row").count();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // Renders are scheduled through message ports, which the clock leaves
    // alone: three round trips let any render a timer started finish.
    const rendered = () =>
      page.evaluate(async () => {
        for (let hop = 0; hop < 3; hop += 1)
          await new Promise((done) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => done(undefined);
            channel.port2.postMessage(0);
          });
      });
    await search.pressSequentially("fi");
    await page.clock.runFor(150);
    await search.press("g");
    await page.clock.runFor(150);
    await rendered();
    expect((await rows()) === 6, "no filtering 300 ms after the first key, 150 ms after the last");
    await page.clock.runFor(60);
    await rendered();
    expect((await rows()) === 1, "filtered 200 ms after the last key");
    expect((await rowNames(page)).join() === "Figma", "filtered to Figma");
    expect((await page.getByTestId("entry-count").textContent()) === "1 item · 6 total", "count with total");
    await search.fill("");
    await page.clock.runFor(200);
    await until(async () => (await rows()) === 6, "the full list again");
    expect((await page.getByTestId("entry-count").textContent()) === "6 items", "count without total");

    await page.getByTestId("entry-row").first().locator(".entry-row__select").click();
    await page.keyboard.press("Control+k");
    expect(await search.evaluate((el) => el === document.activeElement), "Ctrl+K focuses the search");
    await page.getByTestId("entry-row").first().locator(".entry-row__select").focus();
    await page.keyboard.press("/");
    expect(await search.evaluate((el) => el === document.activeElement), "/ focuses the search");
    expect((await search.inputValue()) === "", "the / is not typed into the search");
    await page.keyboard.type("a/b");
    expect((await search.inputValue()) === "a/b", "/ inside the field is typed");
    await search.fill("");
    // The editor's fields keep their slashes too.
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-url").fill("https://example.com");
    await page.getByTestId("editor-url").press("/");
    expect((await page.getByTestId("editor-url").inputValue()) === "https://example.com/", "/ typed into the URL field");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("workspace: sidebar filters, favourites, developer group and the theme switch", async () => {
    const page = await openMock();
    await page.getByTestId("category-filter-Card").click();
    expect((await rowNames(page)).join() === "Nubank", "cards only");
    expect((await page.locator(".item-list__title").textContent()) === "Card", "singular category title");
    expect((await page.getByTestId("category-filter-Card").getAttribute("class")).includes("is-active"), "card row active");
    // Favourites keep the category filter: no favourite card.
    await page.getByTestId("list-tab-favorites").click();
    expect((await page.getByTestId("entry-empty-state").count()) === 1, "no favourite cards");
    await page.getByTestId("nav-home").click();
    await page.getByTestId("list-tab-favorites").click();
    expect((await rowNames(page)).join() === "GitHub", "favourites only");
    expect((await page.getByTestId("list-tab-recent").getAttribute("class")).includes("is-active") === false, "recent not highlighted");
    // The row's star toggles without selecting the row.
    await page.getByTestId("nav-home").click();
    const figma = page.getByTestId("entry-row").filter({ hasText: "Figma" });
    await figma.getByTestId("entry-row-favorite").click();
    await page.waitForFunction(() => document.querySelector('[data-name="Figma"] [data-testid="entry-row-favorite"]')?.getAttribute("aria-pressed") === "true");
    expect((await page.getByTestId("entry-none").count()) === 1, "the star did not select the row");
    const saves = await callsNamed(page, "save_vault_cmd");
    expect(saves.at(-1).args.vault.entries.find((e) => e.name === "Figma").favorite === true, "favourite saved");

    await page.getByTestId("nav-environments").count().then((n) => expect(n === 1, "environments entry present"));
    expect(await page.locator("#developer-submenu").isHidden(), "developer group starts collapsed");
    await page.getByTestId("developer-menu-toggle").click();
    expect(await page.locator("#developer-submenu").isVisible(), "toggle opens the group");
    expect((await page.getByTestId("developer-menu-toggle").getAttribute("aria-expanded")) === "true", "announced as expanded");
    await page.getByTestId("nav-environments").click();
    await page.getByTestId("developer-menu-toggle").click();
    expect(await page.locator("#developer-submenu").isHidden(), "collapsed by the toggle");
    expect((await page.getByTestId("nav-developer").getAttribute("class")).includes("is-active"), "developer stays highlighted");

    await page.getByTestId("theme-toggle").click();
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark") && localStorage.getItem("quarn_theme") === "dark"), "dark stored");
    // Another window flipped the stored theme: the toggle starts from it.
    await page.evaluate(() => localStorage.setItem("quarn_theme", "light"));
    await page.getByTestId("theme-toggle").click();
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark")), "flipped from the stored light");
    await page.context().close();
  });

  await test("workspace: the entry menu opens below or above, stays inside the window and closes on an outside press", async () => {
    const page = await openMock({ viewport: { width: 1280, height: 480 } });
    const first = page.getByTestId("entry-row").first();
    await first.hover();
    await first.getByTestId("entry-actions-menu").click();
    const menu = page.getByTestId("entry-actions-popover");
    await menu.waitFor();
    await still(page);
    const button = await first.getByTestId("entry-actions-menu").boundingBox();
    let box = await menu.boundingBox();
    expect(Math.abs(box.y - (button.y + button.height + 4)) < 1.5, `opens below: ${box.y} vs ${button.y + button.height}`);
    expect(Math.abs(box.width - 210) < 1, "210 pixels wide");
    expect(Math.abs(box.x - (button.x + button.width - 210)) < 1.5, "right edge under the button's");
    // Fixed to the window, yet inside the main landmark where assistive technology finds it.
    expect(await menu.evaluate((el) => el.parentElement === document.querySelector("main")), "attached to the main landmark");
    // An empty spot of the detail panel, away from every control.
    await page.mouse.click(1100, 440);
    await menu.waitFor({ state: "detached" });
    // A row near the bottom opens the menu upwards.
    const last = page.getByTestId("entry-row").filter({ hasText: "Deploy server" });
    await last.scrollIntoViewIfNeeded();
    await last.hover();
    await last.getByTestId("entry-actions-menu").click();
    await menu.waitFor();
    await still(page);
    const lower = await last.getByTestId("entry-actions-menu").boundingBox();
    box = await menu.boundingBox();
    expect(Math.abs(box.y - (lower.y - 264)) < 1.5, `opens upwards: ${box.y} vs ${lower.y - 264}`);
    expect(
      (await menu.getByRole("menuitem").allTextContents()).join("|") === "Edit|Share with a user|Share link|Quick share|Move to environment|Favorite|Delete",
      "entries in order",
    );
    await shot(page, "workspace-entry-menu-upwards-light-en");
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    expect((await focused()) === "Edit", "the first entry takes the focus");
    await page.keyboard.press("ArrowDown");
    expect((await focused()) === "Share with a user", "arrow down moves on");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect((await focused()) === "Delete", "arrow up wraps to the end");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    // Menu choices act on the row's entry.
    await last.hover();
    await last.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-edit").click();
    await page.getByTestId("entry-editor").waitFor();
    expect((await page.getByTestId("editor-name").inputValue()) === "Deploy server (ssh)", "the editor holds the row's entry");
    await page.getByTestId("editor-cancel").click();
    expect((await page.getByTestId("entry-title").textContent()) === "Deploy server (ssh)", "and it is selected");
    await page.context().close();
  });

  await test("workspace: the detail panel resizes by drag and keys, and keeps its width", async () => {
    const page = await openMock({ storage: { quarn_detail_panel_px: "250" } });
    const panel = page.getByTestId("detail-panel-shell");
    const width = async () => Math.round((await panel.boundingBox()).width);
    // The width shows after React's next render.
    const widthIs = (expected, what) => until(async () => (await width()) === expected, async () => `${what}: ${await width()}, expected ${expected}`);
    await widthIs(420, "a stored 250 is ignored");
    const handle = page.getByTestId("detail-resize-handle");
    const at = await handle.boundingBox();
    const split = await page.getByTestId("resizable-split").boundingBox();
    await page.mouse.move(at.x + at.width / 2, at.y + 300);
    await page.mouse.down();
    expect((await page.evaluate(() => document.body.style.cursor)) === "col-resize", "column cursor while dragging");
    await page.mouse.move(at.x + at.width / 2 - 100, at.y + 300, { steps: 4 });
    await page.mouse.up();
    await widthIs(520, "dragged 100 px left");
    expect((await page.evaluate(() => document.body.style.cursor)) === "", "cursor restored");
    expect((await page.evaluate(() => localStorage.getItem("quarn_detail_panel_px"))) === "520", "stored");
    // Far to the left: stops at 0.62 of the split.
    await page.mouse.move(at.x + at.width / 2 - 100, at.y + 300);
    await page.mouse.down();
    await page.mouse.move(0, at.y + 300, { steps: 4 });
    await page.mouse.up();
    await widthIs(Math.floor(split.width * 0.62), `widest is 0.62 of ${split.width}`);
    await handle.focus();
    await page.keyboard.press("Home");
    await widthIs(300, "Home: 300");
    await page.keyboard.press("ArrowLeft");
    await widthIs(316, "Left: +16");
    await page.keyboard.press("Shift+ArrowRight");
    await widthIs(300, "Shift+Right: -40, not below 300");
    await page.keyboard.press("End");
    await handle.dblclick();
    await widthIs(420, "double-click resets to 420");
    expect((await page.evaluate(() => localStorage.getItem("quarn_detail_panel_px"))) === "420", "reset stored");
    expect((await handle.getAttribute("aria-valuenow")) === "420" && (await handle.getAttribute("aria-label")) === "Resize the detail panel", "announced");
    // A narrow window fits the panel again without storing it.
    await page.setViewportSize({ width: 800, height: 800 });
    await page.waitForFunction(() => window.innerWidth === 800);
    await still(page);
    const narrow = await page.getByTestId("resizable-split").boundingBox();
    await widthIs(Math.max(300, Math.min(420, Math.floor(narrow.width * 0.62), narrow.width - 280)), `fitted into ${narrow.width}`);
    expect((await page.evaluate(() => localStorage.getItem("quarn_detail_panel_px"))) === "420", "fitting is not stored");
    await page.reload();
    await page.getByTestId("lock-screen").waitFor();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId("unlock-submit").click();
    await panel.waitFor();
    await widthIs(420, "width remembered across starts");
    await page.context().close();
  });

  await test("workspace: a password is copied for the program to clear a minute later; a user name to stay", async () => {
    const mock = await mockBackEnd();
    const page = await newPage();
    await page.clock.install();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.getByTestId("field-password-copy").click();
    await page.getByTestId("field-password").getByText("Copied").waitFor();
    let writes = await callsNamed(page, "write_clipboard_cmd");
    expect(
      writes.length === 1 && writes[0].args.text === "t7#Lq9!vRw2@pXz4" && writes[0].args.sensitive === true,
      `password written as a secret: ${JSON.stringify(writes)}`,
    );
    await page.getByTestId("recent-copied-row").first().waitFor();
    expect((await page.getByTestId("recent-copied-row").first().getAttribute("data-name")) === "GitHub", "remembered as recently copied");
    await page.getByTestId("field-username-copy").click();
    // Clicking the masked value copies too.
    await page.getByTestId("field-password-value").click();
    writes = await callsNamed(page, "write_clipboard_cmd");
    expect(
      writes.map((w) => `${w.args.text}:${w.args.sensitive}`).join("|") === "t7#Lq9!vRw2@pXz4:true|ana-souza:false|t7#Lq9!vRw2@pXz4:true",
      `three writes: ${JSON.stringify(writes)}`,
    );
    // The clearing is the program's: the page keeps no timer and no copy of the value.
    await page.clock.runFor(61_000);
    await settled(page);
    expect((await callsNamed(page, "clear_clipboard_if_matches_cmd")).length === 0, "the page clears nothing itself");
    expect(!(await page.getByTestId("field-password").getByText("Copied").count()), "the copied mark is gone");
    await page.context().close();
  });

  await test("workspace: an http(s) address opens through the desktop; other schemes stay text", async () => {
    const page = await openMock();
    await page.evaluate(() => {
      window.__pemberdaxMock.syncIn({
        id: "js",
        name: "Odd link",
        category: "Login",
        vault_id: "personal",
        username: "x",
        password: "y",
        url: "javascript:alert(1)",
        updated_at: new Date().toISOString(),
        deleted_at: null,
        history: [],
      });
      window.__pemberdaxMock.syncIn({ id: "plain", name: "Plain http", category: "Login", vault_id: "personal", username: "x", password: "y", url: "http://intranet.example/", updated_at: new Date().toISOString(), deleted_at: null, history: [] });
      window.__pemberdaxMock.emit("vault-synced");
    });
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.getByTestId("field-website-open").click();
    await callMade(page, "open_external_url_cmd");
    await settled(page);
    const opened = await callsNamed(page, "open_external_url_cmd");
    expect(opened.length === 1 && opened[0].args.url === "https://github.com/", `opened: ${JSON.stringify(opened)}`);
    await page.getByTestId("entry-row").filter({ hasText: "Figma" }).locator(".entry-row__select").click();
    expect((await page.getByTestId("field-website-open").count()) === 1, "a bare host opens as https");
    await page.getByTestId("entry-row").filter({ hasText: "Odd link" }).locator(".entry-row__select").click();
    await page.getByTestId("field-website").waitFor();
    expect((await page.getByTestId("field-website-open").count()) === 0, "no open button for javascript:");
    expect((await page.getByTestId("field-website-value").textContent()) === "javascript:alert(1)", "shown as text");
    expect(!(await page.getByTestId("field-website-value").getAttribute("class")).includes("is-link"), "not styled as a link");
    // Plain http is offered, and the desktop's refusal is said on the card.
    await page.getByTestId("entry-row").filter({ hasText: "Plain http" }).locator(".entry-row__select").click();
    await page.getByTestId("field-website-open").click();
    await page.getByTestId("field-website-open-error").waitFor();
    expect((await page.getByTestId("field-website-open-error").textContent()).length > 0, "the refusal is shown");
    await page.context().close();
  });

  await test("workspace: field cards by category; masked values reveal; weak and strong passwords rated", async () => {
    const page = await openMock();
    const select = (name) => page.getByTestId("entry-row").filter({ hasText: name }).locator(".entry-row__select").click();
    await select("Nubank");
    expect((await page.getByTestId("field-username").locator(".field-card__label").textContent()) === "Cardholder", "cardholder caption");
    expect((await page.getByTestId("field-password").locator(".field-card__label").textContent()) === "Card number", "card number caption");
    expect((await page.getByTestId("field-password").getByTestId("strength-bars").count()) === 0, "a card number has no strength rating");
    expect((await page.getByTestId("entry-security").count()) === 0, "no security card for a card");
    expect((await page.getByTestId("field-password-value").textContent()).startsWith("••••"), "masked");
    await page.getByTestId("field-password-reveal").click();
    expect((await page.getByTestId("field-password-value").textContent()) === "5162 9100 4432 1187", "revealed");
    await select("Wi-Fi passwords");
    expect((await page.getByTestId("field-secure-note-value").textContent()).startsWith("••••"), "the note is masked");
    expect((await page.getByTestId("field-notes").count()) === 0, "no separate notes card for a note");
    await select("Ana Souza");
    expect((await page.getByTestId("field-full-name").count()) === 1 && (await page.getByTestId("field-username").count()) === 0, "identity cards only");
    await select("Figma");
    expect((await page.getByTestId("entry-security").textContent()).includes("Weak password"), "weak password rated");
    await select("GitHub");
    expect((await page.getByTestId("entry-security").textContent()).includes("Strong password"), "strong password rated");
    expect((await page.getByTestId("entry-dates").textContent()).includes("Item ID"), "dates and id");
    await page.context().close();
  });

  await test("workspace: attachments upload, show the quota, and delete only after confirmation", async () => {
    const page = await openMock({ clock: true });
    await page.getByTestId("entry-row").filter({ hasText: "Figma" }).locator(".entry-row__select").click();
    const panel = page.getByTestId("entry-attachments");
    await panel.getByTestId("attachment-quota").waitFor();
    expect((await panel.getByTestId("attachment-quota").textContent()).includes("512 B / 1.00 GB"), "quota text");
    expect((await panel.locator(".attachments__bar span").evaluate((el) => el.style.width)) === "0%", "an empty bar");
    // A panel shown again within 15 seconds asks for no quota.
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.getByTestId("attachment-item-att-sample").waitFor();
    expect((await callsNamed(page, "get_attachment_quota_cmd")).length === 1, "one quota call for two panels");
    await page.getByTestId("entry-row").filter({ hasText: "Figma" }).locator(".entry-row__select").click();
    await page.evaluate(() => window.__pemberdaxMock.answerDialog("C:\\Users\\ana\\Documents\\figma-invoice.pdf"));
    await page.getByTestId("attachment-upload").click();
    const item = page.locator('[data-testid^="attachment-item-att-"]').filter({ hasText: "figma-invoice.pdf" });
    await item.waitFor();
    const uploads = await callsNamed(page, "upload_entry_attachment_cmd");
    const uploaded = uploads.length === 1 && uploads[0].args.entryId === "e2" && uploads[0].args.filePath.endsWith("figma-invoice.pdf");
    expect(uploaded, `upload: ${JSON.stringify(uploads)}`);
    await page.waitForFunction(() => !document.querySelector('[data-testid="attachment-quota"]')?.textContent?.includes("512 B /"));
    expect((await callsNamed(page, "get_attachment_quota_cmd")).length === 2, "the quota is reloaded after the upload");
    await shot(page, "workspace-attachments-light-en");
    // Delete: cancelling keeps it; confirming removes it.
    const id = (await item.getAttribute("data-testid")).replace("attachment-item-", "");
    await page.getByTestId(`attachment-delete-${id}`).click();
    await page.getByTestId("attachment-delete-confirm").waitFor();
    await shot(page, "workspace-attachment-delete-confirm-light-en");
    await page.getByTestId("attachment-delete-cancel").click();
    await page.getByTestId("attachment-delete-confirm").waitFor({ state: "detached" });
    await settled(page);
    expect((await callsNamed(page, "delete_entry_attachment_cmd")).length === 0, "cancel deletes nothing");
    await page.getByTestId(`attachment-delete-${id}`).click();
    await page.getByTestId("attachment-delete-confirm").click();
    await item.waitFor({ state: "detached" });
    const deletes = await callsNamed(page, "delete_entry_attachment_cmd");
    expect(deletes.length === 1 && deletes[0].args.attachmentId === id, "deleted once");
    // A full quota blocks uploads in the page.
    await page.evaluate(() => window.__pemberdaxMock.setQuota({ used_bytes: 104_857_600, limit_bytes: 104_857_600, can_upload: false }));
    await page.getByTestId("entry-row").filter({ hasText: "Nubank" }).locator(".entry-row__select").click();
    // Past the 15 seconds a shown quota is trusted, on the page's clock.
    await page.clock.fastForward(16_000);
    await page.getByTestId("entry-row").filter({ hasText: "Figma" }).locator(".entry-row__select").click();
    await page.getByText("Storage quota reached.", { exact: false }).waitFor();
    expect(await page.getByTestId("attachment-upload").isDisabled(), "upload disabled at a full quota");
    await shot(page, "workspace-attachments-quota-full-light-en");
    // Download proposes the file's name and hands the chosen path over.
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.evaluate(() => window.__pemberdaxMock.answerDialog("C:\\Users\\ana\\Downloads\\codes.pdf"));
    await page.getByTestId("attachment-download-att-sample").click();
    await callMade(page, "download_entry_attachment_cmd");
    await settled(page);
    const downloads = await callsNamed(page, "download_entry_attachment_cmd");
    expect(downloads.length === 1 && downloads[0].args.destinationPath.endsWith("codes.pdf"), `download: ${JSON.stringify(downloads)}`);
    await page.context().close();
  });

  await test("workspace: an attachment delete the back end refuses in its own language is told in the page's", async () => {
    for (const [locale, shown] of [
      ["en", "The attachment was not deleted. The vault is locked. Unlock it before continuing."],
      ["pt", "O anexo não foi excluído. O cofre está bloqueado. Desbloqueie antes de continuar."],
    ]) {
      const page = await openMock({ locale });
      await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
      await page.getByTestId("attachment-item-att-sample").waitFor();
      await page.evaluate(() => window.__pemberdaxMock.failNext("delete_entry_attachment_cmd", "Cofre bloqueado", "locked"));
      await page.getByTestId("attachment-delete-att-sample").click();
      await page.getByTestId("attachment-delete-confirm").click();
      const error = page.getByTestId("attachment-error");
      await error.waitFor();
      const text = await error.textContent();
      expect(text === shown, `the refusal reads: ${text}`);
      expect(await page.getByTestId("attachment-item-att-sample").isVisible(), "the attachment is still listed");
      await shot(page, `workspace-attachment-delete-refused-light-${locale}`);
      await page.context().close();
    }
  });

  await test("workspace: history lists versions with masked secrets, and the editor generates on every option change", async () => {
    const page = await openMock();
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.getByTestId("entry-tab-history").click();
    expect((await page.getByTestId("history-count").textContent()) === "2 earlier versions", "plural count");
    const first = page.getByTestId("history-card").first();
    expect((await first.textContent()).includes("TOTP: set") && !(await first.textContent()).includes("JBSWY3DPEHPK3PXP"), "the TOTP secret is never shown");
    expect((await first.getByTestId("history-secret-value").textContent()).startsWith("••••"), "password masked");
    await first.getByTestId("history-reveal-password").click();
    expect((await first.getByTestId("history-secret-value").textContent()) === "ghp-Old-Pass-2025", "revealed on request");
    // Another entry opens on its details tab.
    await page.getByTestId("entry-row").filter({ hasText: "Figma" }).locator(".entry-row__select").click();
    expect((await page.getByTestId("entry-tab-details").getAttribute("aria-selected")) === "true", "back to details");

    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-username").fill("someone");
    await page.getByTestId("editor-generate").click();
    await page.getByTestId("generator-options").waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="editor-password"]')?.value.length === 12);
    let generated = await callsNamed(page, "generate_password_cmd");
    expect(generated.length === 1 && generated[0].args.length === 12, "generated with the defaults");
    const slider = page.getByTestId("generator-length");
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector('[data-testid="editor-password"]')?.value.length === 14);
    expect((await page.getByTestId("generator-length-text").textContent()) === "14 characters", "length text");
    generated = await callsNamed(page, "generate_password_cmd");
    expect(generated.length === 3, `one generation per step: ${generated.length}`);
    await page.getByTestId("generator-min-sym").fill("99");
    expect((await page.getByTestId("generator-min-sym").inputValue()) === "14", "specials cannot exceed the length");
    await page.getByTestId("generator-sym").uncheck();
    expect(await page.getByTestId("generator-min-sym").isDisabled(), "minimum off without symbols");
    await shot(page, "workspace-editor-generator-light-en");
    await page.getByTestId("editor-category").selectOption("Note");
    const loginFields = (await page.getByTestId("editor-username").count()) + (await page.getByTestId("generator-options").count());
    expect(loginFields === 0, "note hides login fields and the generator");
    await page.getByTestId("editor-category").selectOption("Login");
    expect((await page.getByTestId("editor-username").inputValue()) === "someone", "typed values come back");
    await page.context().close();
  });

  await test("workspace: 10,000 entries render a window of rows; filter and render per keystroke against a frame", async () => {
    const page = await openMock({ before: () => window.__pemberdaxMock.seedEntries(10_000) });
    const scroller = page.getByTestId("entry-scroller");
    const check = async (where) => {
      const { rows, visible } = await scroller.evaluate((el) => {
        const view = el.getBoundingClientRect();
        const rendered = [...el.querySelectorAll('[data-testid="entry-row"]')];
        const seen = rendered.filter((row) => {
          const box = row.getBoundingClientRect();
          return box.bottom > view.top && box.top < view.bottom;
        });
        return { rows: rendered.length, visible: seen.length };
      });
      expect(visible > 0 && rows <= visible + 24, `${where}: ${rows} rows rendered for ${visible} visible`);
      return rows;
    };
    await page.waitForFunction(() => document.querySelector('[data-testid="entry-count"]')?.textContent === "10000 items");
    const atTop = await check("top");
    await scroller.evaluate((el) => (el.scrollTop = 72 * 5000));
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="entry-row"]')].some((row) => row.dataset.name === "Service 05000"));
    await check("middle");
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="entry-row"]')].some((row) => row.dataset.name === "Service 09999"));
    await check("bottom");
    await scroller.evaluate((el) => (el.scrollTop = 0));

    const samples = await page.evaluate(async () => {
      const input = document.querySelector('[data-testid="search-input"]');
      const watched = [document.querySelector('[data-testid="entry-scroller"]'), document.querySelector('[data-testid="entry-count"]')];
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const queries = ["1", "12", "123", "1234", "", "user9", "user99", "user999", "", "99", "9", "", "service 05", "service 050", "zz", ""];
      const times = [];
      for (const query of queries) {
        performance.clearMarks("quarn-search-apply");
        const committed = new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            observer.disconnect();
            resolve(performance.now());
          });
          setTimeout(() => {
            observer.disconnect();
            resolve(null);
          }, 3000);
          for (const node of watched) observer.observe(node, { childList: true, subtree: true, characterData: true, attributes: true });
        });
        setter.call(input, query);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        const done = await committed;
        const mark = performance.getEntriesByName("quarn-search-apply").at(-1);
        if (mark && done !== null) times.push(done - mark.startTime);
        // The change drawn before the next key.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
      return times;
    });
    expect(samples.length >= 10, `measured keystrokes: ${samples.length}`);
    const sorted = [...samples].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const worst = sorted.at(-1);
    console.log(
      `     10,000 entries: ${atTop} rows rendered at the top; filter+render per keystroke median ${median.toFixed(1)} ms (${(median / 16.7).toFixed(2)} frames), worst ${worst.toFixed(1)} ms (${(worst / 16.7).toFixed(2)} frames), ${samples.length} samples`,
    );
    await page.context().close();
  });

  await test("workspace: screenshots of the list, menu, details, history, editor and empty states in light and dark, English and Portuguese", async () => {
    for (const [theme, locale] of VARIANTS) {
      const suffix = `${theme}-${locale}`;
      const page = await openMock({ theme, locale });
      await page.getByTestId("recent-copied").count();
      await shot(page, `ws-list-${suffix}`);
      await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
      await page.getByTestId("field-password-copy").click();
      await page.getByTestId("entry-attachments").waitFor();
      await shot(page, `ws-details-login-${suffix}`);
      await page.locator(".item-panel__scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
      await shot(page, `ws-details-attachments-${suffix}`);
      await page.getByTestId("entry-tab-history").click();
      await page.getByTestId("history-reveal-password").first().click();
      await shot(page, `ws-history-${suffix}`);
      const row = page.getByTestId("entry-row").filter({ hasText: "Figma" });
      await row.hover();
      await row.getByTestId("entry-actions-menu").click();
      await page.getByTestId("entry-actions-popover").waitFor();
      await shot(page, `ws-entry-menu-${suffix}`);
      await page.keyboard.press("Escape");
      await page.getByTestId("entry-row").filter({ hasText: "Ana Souza" }).locator(".entry-row__select").click();
      await shot(page, `ws-details-identity-${suffix}`);
      await page.getByTestId("entry-row").filter({ hasText: "Nubank" }).locator(".entry-row__select").click();
      await page.getByTestId("field-password-reveal").click();
      await shot(page, `ws-details-card-${suffix}`);
      await page.getByTestId("entry-add").click();
      await page.getByTestId("editor-generate").click();
      await page.getByTestId("generator-options").waitFor();
      await shot(page, `ws-editor-login-${suffix}`);
      await page.getByTestId("editor-category").selectOption("Identity");
      await shot(page, `ws-editor-identity-${suffix}`);
      await page.getByTestId("editor-cancel").click();
      await shot(page, `ws-nothing-selected-${suffix}`);
      await page.getByTestId("developer-menu-toggle").click();
      await page.getByTestId("search-input").fill("nothing like this");
      await page.getByTestId("entry-empty-state").waitFor();
      await shot(page, `ws-empty-search-${suffix}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    }
  });

  await realFlows();
}

// ---------------------------------------------------------------------------
async function realFlows() {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins } = real;
  const base = await startHarness("workspace");
  const email = `ws.${Date.now()}@example.com`;
  const password = "Quiet harbour 2026 lantern!";
  const attachmentFile = join(real.work, "boarding-pass.txt");
  writeFileSync(attachmentFile, "Seat 14C, gate 22.\n");

  // Clipboard commands are answered here: the harness has no display.
  const openPage = async (overrides = {}) => {
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }), { "plugin:dialog|open": attachmentFile, ...overrides });
    page.clipboard = [];
    await page.route("**/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.name === "write_clipboard_cmd" || body.name === "clear_clipboard_if_matches_cmd") {
        page.clipboard.push(body);
        await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: null }) });
      } else {
        await route.fallback();
      }
    });
    return page;
  };
  const held = (page) => page.evaluate(() => window.__PEMBERDAX__.invoke("get_unlocked_vault_cmd", {}));
  const waitForHeld = (page, check, what) => until(async () => check(await held(page)), `the back end to hold ${what}`);

  await test("real workspace: create, edit, history, restore, favourite and delete entries", async () => {
    const page = await openPage();
    await page.goto(`${base}/`);
    await page.getByTestId("auth-tab-register").click();
    await page.getByTestId("register-email").fill(email);
    await page.getByTestId("register-password").fill(password);
    await page.getByTestId("register-password-confirm").fill(password);
    await page.getByTestId("register-continue").click();
    await page.getByTestId("register-show-secret-key").click();
    await page.getByTestId("recovery-confirmed").check();
    await page.getByTestId("register-submit").click();
    await page.getByTestId("workspace").waitFor();
    // A new account starts with its recovery kit entry.
    await page.getByTestId("entry-row").first().waitFor();

    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Bank portal");
    await page.getByTestId("editor-username").fill("ana.first");
    await page.getByTestId("editor-password").fill("First-Pass-2026!x");
    await page.getByTestId("editor-url").fill("https://bank.example");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-title").filter({ hasText: "Bank portal" }).waitFor();
    await waitForHeld(page, (v) => v.entries.some((e) => e.name === "Bank portal"), "the new entry");

    await page.getByTestId("entry-edit").click();
    await page.getByTestId("editor-username").fill("ana.second");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("field-username").getByText("ana.second").waitFor();
    await waitForHeld(page, (v) => v.entries.find((e) => e.name === "Bank portal")?.username === "ana.second", "the edit");
    await page.getByTestId("entry-tab-history").click();
    expect((await page.getByTestId("history-count").textContent()) === "1 earlier version", "singular count");
    expect((await page.getByTestId("history-card").textContent()).includes("ana.first"), "the earlier user name");
    expect((await page.getByTestId("history-secret-value").textContent()).startsWith("••••"), "the earlier password masked");
    await shot(page, "real-workspace-history-light-en");
    await page.getByTestId("history-restore-0").click();
    await waitForHeld(page, (v) => {
      const entry = v.entries.find((e) => e.name === "Bank portal");
      return entry?.username === "ana.first" && entry.history.length === 2 && entry.history[0].username === "ana.second";
    }, "the restored version with the replaced one in its history");
    await page.getByTestId("entry-tab-details").click();
    await page.getByTestId("field-username").getByText("ana.first").waitFor();

    // Favourite from the row's star.
    await page.getByTestId("entry-row").filter({ hasText: "Bank portal" }).getByTestId("entry-row-favorite").click();
    await waitForHeld(page, (v) => v.entries.find((e) => e.name === "Bank portal")?.favorite === true, "the favourite");
    await page.getByTestId("list-tab-favorites").click();
    expect((await rowNames(page)).join() === "Bank portal", "listed under favourites");
    await page.getByTestId("nav-home").click();

    // A second entry, deleted from its row menu.
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-category").selectOption("Note");
    await page.getByTestId("editor-name").fill("Locker code");
    await page.getByTestId("editor-notes").fill("4711");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-row").filter({ hasText: "Locker code" }).waitFor();
    const note = page.getByTestId("entry-row").filter({ hasText: "Locker code" });
    await note.hover();
    await note.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-delete").click();
    // Nothing is deleted until the person confirms; cancel keeps the entry.
    await page.getByTestId("entry-delete-cancel").click();
    await page.getByTestId("entry-delete-cancel").waitFor({ state: "detached" });
    await settled(page);
    expect((await note.count()) === 1, "cancel keeps the entry");
    await note.hover();
    await note.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-delete").click();
    expect((await page.getByTestId("entry-delete-body").textContent()).includes("Locker code"), "the dialog names the entry");
    await page.getByTestId("entry-delete-confirm").click();
    await note.waitFor({ state: "detached" });
    await waitForHeld(page, (v) => {
      const entry = v.entries.find((e) => e.name === "Locker code");
      return entry?.deleted_at && entry.notes === null && !JSON.stringify(entry).includes("4711");
    }, "the soft-deleted note with no secret left, not even in its history");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real workspace: move an entry to another vault record, search by shortcut, copy a field", async () => {
    const page = await openPage();
    await real.invoke(base, "lock_vault_cmd"); // a page shows the vault the back end holds open
    await page.goto(`${base}/`);
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("vault-create").click();
    await page.getByTestId("vault-name-input").fill("Travel");
    await page.getByTestId("vault-create-submit").click();
    await page.getByTestId("vault-row").filter({ hasText: "Travel" }).waitFor();
    await waitForHeld(page, (v) => v.vaults.some((r) => r.name === "Travel"), "the new vault record");
    await page.getByTestId("nav-home").click();
    await page.getByTestId("vault-row").first().click();
    const row = page.getByTestId("entry-row").filter({ hasText: "Bank portal" });
    await row.hover();
    await row.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-move-environment").click();
    const dialog = page.getByRole("dialog");
    const target = await dialog.locator("option").filter({ hasText: "Travel" }).getAttribute("value");
    await dialog.locator("select").selectOption(target);
    await dialog.getByRole("button", { name: "Move item" }).click();
    await row.waitFor({ state: "detached" });
    const travel = (await held(page)).vaults.find((r) => r.name === "Travel");
    await waitForHeld(page, (v) => v.entries.find((e) => e.name === "Bank portal")?.vault_id === travel.id, "the moved entry");
    await page.getByTestId("vault-row").filter({ hasText: "Travel" }).click();
    await page.getByTestId("entry-row").filter({ hasText: "Bank portal" }).waitFor();

    await page.locator("body").click({ position: { x: 700, y: 700 } });
    await page.keyboard.press("/");
    await page.keyboard.type("nothing here");
    await page.getByTestId("entry-empty-state").waitFor();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("bank");
    await page.getByTestId("entry-row").filter({ hasText: "Bank portal" }).waitFor();
    await page.getByTestId("entry-row").filter({ hasText: "Bank portal" }).locator(".entry-row__select").click();
    await page.getByTestId("field-password-copy").click();
    await page.getByTestId("field-password").getByText("Copied").waitFor();
    expect(page.clipboard.length === 1 && page.clipboard[0].args.text === "First-Pass-2026!x", `clipboard write: ${JSON.stringify(page.clipboard)}`);
    await page.context().close();
  });

  await test("real workspace: attachments upload, download and delete through the harness and the fake cloud", async () => {
    const savedTo = join(real.work, "boarding-pass-copy.txt");
    const page = await openPage({ "plugin:dialog|save": savedTo });
    await real.invoke(base, "lock_vault_cmd"); // a page shows the vault the back end holds open
    await page.goto(`${base}/`);
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("vault-row").filter({ hasText: "Travel" }).click();
    await page.getByTestId("entry-row").filter({ hasText: "Bank portal" }).locator(".entry-row__select").click();
    await page.getByTestId("attachment-quota").waitFor();
    await page.getByTestId("attachment-upload").click();
    const item = page.locator('[data-testid^="attachment-item-"]').filter({ hasText: "boarding-pass.txt" });
    await item.waitFor();
    await shot(page, "real-workspace-attachment-light-en");
    const id = (await item.getAttribute("data-testid")).replace("attachment-item-", "");
    await page.getByTestId(`attachment-download-${id}`).click();
    await until(() => existsSync(savedTo) && readFileSync(savedTo, "utf8") === "Seat 14C, gate 22.\n", "the download to be written");
    expect((await import("node:fs")).readFileSync(savedTo, "utf8") === "Seat 14C, gate 22.\n", "the download decrypts to the original");
    await page.getByTestId(`attachment-delete-${id}`).click();
    await page.getByTestId("attachment-delete-confirm").click();
    await item.waitFor({ state: "detached" });
    await waitForHeld(page, (v) => v.attachment_refs.some((r) => r.id === id && r.deleted_at), "the tombstoned reference");
    expect(!(await page.getByTestId("attachment-error").count()), "no error shown");
    await page.context().close();
  });
}
