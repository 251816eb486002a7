// Buttons that do what they say, where the person is: a new item from a
// screen without the list, the search box's way to its results, the
// security centre's check after the breach question is declined, and the
// settings a local vault has. On the in-page mock, at the program's own
// window size.
import { callMade, expect, mockBackEnd, mockCalls, newPage, settled, shot, test, until } from "../support.mjs";

const WINDOW = { width: 1274, height: 832 };

async function openMock(options = {}) {
  const mock = await mockBackEnd();
  const page = await newPage({ viewport: WINDOW, ...options });
  await page.goto(`${mock.url}/`);
  await page.getByTestId("lock-screen").waitFor();
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
  await page.getByTestId("entry-row").first().waitFor();
  return page;
}

// The four screens that have no detail panel, and what shows each one.
const SCREENS = [
  { open: ["nav-security"], shown: "security-centre" },
  { open: ["nav-authenticator"], shown: "authenticator-screen" },
  { open: ["nav-developer"], shown: "developer-screen" },
  { open: ["nav-developer", "nav-environments"], shown: "project-environments-panel" },
];

/** Whether the element is on screen and not under anything: the point at its middle hits it. */
const reachable = (locator) =>
  locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || box.bottom < 0 || box.top > innerHeight) return false;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height / 2, 12));
    return hit !== null && (hit === element || element.contains(hit));
  });

export default async function () {
  await test("new item: on the security, authenticator, developer and environments screens the editor opens there, and saving stays", async () => {
    const page = await openMock();
    for (const screen of SCREENS) {
      for (const id of screen.open) await page.getByTestId(id).click();
      await page.getByTestId(screen.shown).waitFor();
      await page.getByTestId("entry-add").click();
      const name = page.getByTestId("editor-name");
      await name.waitFor();
      expect(await reachable(name), `${screen.shown}: the editor's first field is in sight`);
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
      expect(focused === "editor-name", `${screen.shown}: the focus is in the editor, not on ${focused}`);
      const title = `Made on ${screen.shown}`;
      await name.fill(title);
      await page.getByTestId("editor-save").click();
      await page.getByTestId("entry-editor").waitFor({ state: "detached" });
      expect(await page.getByTestId(screen.shown).isVisible(), `${screen.shown}: the person is still on the screen they were on`);
      await callMade(page, "save_vault_cmd", (call) => call.args.vault.entries.some((entry) => entry.name === title), `${title} saved`);
    }
    // Cancel leaves the screen as it was, and nothing is saved.
    await page.getByTestId("nav-security").click();
    const saves = (await mockCalls(page)).filter((call) => call.name === "save_vault_cmd").length;
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Not kept");
    await page.keyboard.press("Escape");
    await page.getByTestId("entry-editor").waitFor({ state: "detached" });
    await settled(page);
    expect((await mockCalls(page)).filter((call) => call.name === "save_vault_cmd").length === saves, "a cancelled item is not saved");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
    expect(focused === "entry-add", `the focus goes back to New item, not to ${focused}`);
    // The list's own editor still opens in the detail panel.
    await page.getByTestId("nav-home").click();
    await page.getByTestId("entry-add").click();
    await page.getByTestId("detail-panel-shell").getByTestId("editor-name").waitFor();
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("search: Down and Enter reach the results at once, and Up on the first row goes back", async () => {
    const page = await openMock();
    const search = page.getByTestId("search-input");
    const focusedRow = () => page.evaluate(() => document.activeElement?.closest('[data-testid="entry-row"]')?.getAttribute("data-name") ?? null);
    const shownTitle = () => page.getByTestId("entry-title").textContent();
    // Typed and sent on before the search's pause ends: the keys act on what was typed.
    await search.click();
    await page.keyboard.type("fig");
    await page.keyboard.press("ArrowDown");
    await until(async () => (await focusedRow()) === "Figma", async () => `the focus on Figma's row, not ${await focusedRow()}`);
    expect((await shownTitle()) === "Figma", "Down shows the first result beside the list");
    await page.keyboard.press("ArrowUp");
    expect(await search.evaluate((field) => field === document.activeElement), "Up on the first row goes back to the search");
    await search.fill("");
    await page.keyboard.type("nuba");
    await page.keyboard.press("Enter");
    await until(async () => (await focusedRow()) === "Nubank", async () => `Enter: the focus on Nubank's row, not ${await focusedRow()}`);
    expect((await shownTitle()) === "Nubank", "Enter opens the first result");
    // A search with no result: the keys do nothing and the field keeps the focus.
    await search.fill("no such entry at all");
    await search.press("Enter");
    await page.getByTestId("entry-empty-state").waitFor();
    expect(await search.evaluate((field) => field === document.activeElement), "nothing to reach: the focus stays in the field");
    for (const locale of ["en", "pt"]) {
      const shotPage = await openMock({ locale });
      await shotPage.getByTestId("search-input").click();
      await shotPage.keyboard.type("fig");
      await shotPage.keyboard.press("ArrowDown");
      await shotPage.getByTestId("entry-title").filter({ hasText: "Figma" }).waitFor();
      await shot(shotPage, `search-down-to-result-light-${locale}`);
      await shotPage.context().close();
    }
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("search: the detail panel does not keep an entry the search or a filter hides; an open editor stays", async () => {
    const page = await openMock();
    const search = page.getByTestId("search-input");
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.getByTestId("entry-details").waitFor();
    await search.fill("figma");
    await until(async () => (await page.getByTestId("entry-row").count()) === 1, "the list filtered");
    await page.getByTestId("entry-none").waitFor();
    expect((await page.getByTestId("entry-details").count()) === 0, "no detail of an entry the search hides");
    // So does a category filter.
    await search.fill("");
    await page.getByTestId("entry-row").filter({ hasText: "Nubank" }).locator(".entry-row__select").click();
    await page.getByTestId("category-filter-Login").click();
    await page.getByTestId("entry-none").waitFor();
    // An editor beside the list keeps what was typed, whatever the search hides.
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    await page.getByTestId("entry-edit").click();
    await page.getByTestId("editor-name").fill("GitHub work");
    await search.fill("figma");
    await until(async () => (await page.getByTestId("entry-row").count()) === 1, "the list filtered again");
    await settled(page);
    expect((await page.getByTestId("editor-name").inputValue()) === "GitHub work", "the editor and its text stay");
    for (const locale of ["en", "pt"]) {
      const shotPage = await openMock({ locale });
      await shotPage.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
      await shotPage.getByTestId("search-input").fill("nubank");
      await shotPage.getByTestId("entry-none").waitFor();
      await shot(shotPage, `search-hides-detail-light-${locale}`);
      await shotPage.context().close();
    }
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("secret key: the new Secret Key of a local vault and of an account copies through the program's clipboard", async () => {
    for (const locale of ["en", "pt"]) {
      const mock = await mockBackEnd();
      const page = await newPage({ locale, viewport: WINDOW });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("use-another-account").click();
      await page.getByTestId("local-choose").click();
      await page.getByTestId("local-password").fill("Harbor lantern 2026 quiet!");
      await page.getByTestId("local-password-confirm").fill("Harbor lantern 2026 quiet!");
      await page.getByTestId("local-continue").click();
      const key = (await page.getByTestId("local-secret-key").textContent()).trim();
      await page.getByTestId("local-secret-key-copy").click();
      await page.getByTestId("local-secret-key-copy").getByText(locale === "en" ? "Copied" : "Copiado").waitFor();
      const writes = (await mockCalls(page)).filter((call) => call.name === "write_clipboard_cmd");
      // A secret: copied as one, so the program empties the clipboard later, as for a copied password.
      const asSecret = writes.length === 1 && writes[0].args.text === key && writes[0].args.sensitive === true;
      expect(asSecret, `${locale}: the key as shown was copied as a secret: ${JSON.stringify(writes)}`);
      await shot(page, `local-secret-key-copied-light-${locale}`);

      await page.getByTestId("local-back").click();
      await page.getByTestId("auth-tab-register").click();
      await page.getByTestId("register-email").fill("ana@example.com");
      await page.getByTestId("register-password").fill("Harbor lantern 2026 quiet!");
      await page.getByTestId("register-password-confirm").fill("Harbor lantern 2026 quiet!");
      await page.getByTestId("register-continue").click();
      await page.getByTestId("register-show-secret-key").click();
      const accountKey = (await page.getByTestId("registration-secret-key").textContent()).trim();
      await page.getByTestId("registration-secret-key-copy").click();
      const copiedKey = (call) => call.args.text === accountKey && call.args.sensitive === true;
      await callMade(page, "write_clipboard_cmd", copiedKey, `${locale}: the account's key copied as a secret`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    }
  });

  await test("texts: the environments screen says one true thing, and the developer screen offers no download that is not there", async () => {
    for (const locale of ["en", "pt"]) {
      const page = await openMock({ locale });
      await page.getByTestId("nav-developer").click();
      await page.getByTestId("developer-screen").waitFor();
      await page.getByTestId("settings-agent-native-wizard").waitFor();
      await settled(page);
      const links = await page.locator("a[href]").evaluateAll((anchors) => anchors.map((a) => a.getAttribute("href")));
      expect(links.length === 0, `${locale}: no address offered for the MCP server: ${links}`);
      const step = await page.getByTestId("developer-step-server").textContent();
      expect(/not part of Pemberdax|fora do Pemberdax/.test(step), `${locale}: the step says the server is its own program: ${step}`);
      await shot(page, `developer-no-download-light-${locale}`);
      await page.getByTestId("developer-open-settings").click();
      await page.getByTestId("settings-tab-agents").click();
      await page.getByTestId("settings-panel-agents").getByTestId("settings-agent-native-wizard").waitFor();
      await settled(page);
      expect((await page.locator("[data-testid=settings-dialog] a[href]").count()) === 0, `${locale}: the settings' agents tab offers no download either`);
      await page.getByTestId("settings-close").click();

      await page.getByTestId("nav-environments").click();
      await page.getByTestId("environment-row").first().waitFor();
      const header = await page.locator(".env-header").textContent();
      const description = await page.getByTestId("environment-description").textContent();
      expect(/not part of this program|não faz parte deste programa/.test(description), `${locale}: fw run named as outside the program: ${description}`);
      expect(!/injected into your projects|injetados nos seus projetos/.test(header), `${locale}: no promise of injection: ${header}`);
      expect((await page.locator(".env-header p").count()) === 1, `${locale}: one text under the title`);
      await shot(page, `environments-one-text-light-${locale}`);
      await page.context().close();
    }
  });

  for (const locale of ["en", "pt"]) {
    await test(`new item: the editor over the security and authenticator screens at 1274x832 (${locale})`, async () => {
      const page = await openMock({ locale });
      await page.getByTestId("nav-security").click();
      await page.getByTestId("entry-add").click();
      await page.getByTestId("editor-name").waitFor();
      await shot(page, `new-item-over-security-light-${locale}`);
      expect(await reachable(page.getByTestId("editor-save")), `${locale}: Save is in sight`);
      await page.getByTestId("editor-cancel").click();
      await page.getByTestId("nav-authenticator").click();
      await page.getByTestId("entry-add").click();
      await page.getByTestId("editor-name").waitFor();
      await shot(page, `new-item-over-authenticator-light-${locale}`);
      await page.context().close();
    });
  }
}
