// A local vault as a person meets it on the real back end: texts that fit a
// vault on one computer, environments explained rather than refused, no menu
// row that cannot work, and a layout that keeps its room at 800 px.
import { join } from "node:path";
import { expect, newPage, realBackEnd, shot, test, VARIANTS } from "../support.mjs";

const LOCAL = "local@pemberdax";
const PASSWORD = "Harbor lantern 2026 quiet!";

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;
  const device = await startHarness("local-states");
  const secretKey = await invoke(device, "generate_secret_key_cmd");
  await invoke(device, "initialize_vault_cmd", { path: await invoke(device, "get_default_vault_path_cmd"), password: PASSWORD, secretKey });
  await invoke(device, "lock_vault_cmd");

  const openLocal = async (options = {}, extraInit = null) => {
    // A page shows the vault the back end holds open: locked first.
    await invoke(device, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ ...options, storage: { quarn_email: LOCAL } }), {
      "plugin:dialog|save": join(real.work, "local-states-backup.json"),
    });
    // Installed last, so it answers before the plugin stand-in.
    if (extraInit) await page.addInitScript(extraInit);
    await page.goto(`${device}/`);
    await page.getByTestId("local-lock-screen").waitFor();
    await page.getByTestId("master-password").fill(PASSWORD);
    await page.getByTestId("local-secret-key-input").fill(secretKey);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    return page;
  };
  const openEnvironments = async (page) => {
    if (!(await page.getByTestId("nav-environments").isVisible())) await page.getByTestId("developer-menu-toggle").click();
    await page.getByTestId("nav-environments").click();
  };
  const menuRows = async (page, name) => {
    const row = page.getByTestId("entry-row").filter({ hasText: name });
    await row.hover();
    await row.getByTestId("entry-actions-menu").click();
    const items = await page.getByRole("menu").getByRole("menuitem").allTextContents();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    return items;
  };

  await test("real local states: settings, environments, the row menu and deleting speak of one computer", async () => {
    const page = await openLocal();
    const sent = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/invoke")) sent.push(JSON.parse(request.postData() ?? "{}").name);
    });

    await page.getByTestId("sidebar-settings").click();
    await page.getByTestId("settings-local-vault").waitFor();
    const firstTab = (await page.getByTestId("settings-tab-sync").textContent()).trim();
    expect(firstTab === "Backup", `a local vault's settings open on its backup, not "${firstTab}"`);
    const backupText = await page.getByTestId("settings-panel-sync").textContent();
    expect(!/account keys|sync now|every device/i.test(backupText), `no account keys or syncing for a local vault: ${backupText}`);
    const tabs = await page.locator('[data-testid^="settings-tab-"]').evaluateAll((buttons) => buttons.map((b) => b.dataset.testid));
    expect(!tabs.includes("settings-tab-devices"), `no Devices tab for a local vault: ${tabs}`);
    // The keys go round the tabs there are.
    await page.getByTestId("settings-tab-sync").focus();
    await page.keyboard.press("ArrowRight");
    const next = await page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
    expect(next === "settings-tab-security", `after the backup tab comes security, not ${next}`);
    await page.getByTestId("settings-tab-security").click();
    const securityText = await page.getByTestId("settings-panel-security").textContent();
    expect(!/other devices/i.test(securityText), `no other devices: ${securityText}`);
    await page.getByTestId("settings-close").click();

    await openEnvironments(page);
    await page.getByTestId("environment-needs-account").waitFor();
    expect((await page.getByTestId("environment-create").count()) === 0, "no New environment button that cannot work");
    expect((await page.getByTestId("environment-error").count()) === 0, "no error for a state that is no failure");
    const screen = await page.getByTestId("project-environments-panel").textContent();
    expect(!screen.includes("Sign in before using environments"), "the back end's raw text never shows");
    expect(screen.includes("Environments are kept with a cloud account"), `the reason, calmly: ${screen}`);
    // One text, and a true one: a local vault holds none, and nothing here runs a project.
    expect(!screen.includes("fw run") && !/inject/i.test(screen.replace("into the command's environment", "")), `no promise of injection: ${screen}`);
    expect((await page.getByTestId("environment-description").count()) === 0, "no second text beside the panel's");
    expect(screen.includes("A local vault holds no project environments"), `what a local vault does with environments: ${screen}`);
    expect(!sent.includes("list_project_environments_cmd"), "a local vault does not ask for environments");
    await shot(page, "local-environments-light-en");

    await page.getByTestId("nav-home").click();
    await page.getByTestId("entry-add").click();
    const heading = (await page.getByTestId("entry-editor").locator("h2").first().textContent()).trim();
    expect(heading === "New item", `"New item" opens a new item, not "${heading}"`);
    await page.getByTestId("editor-name").fill("Router");
    await page.getByTestId("editor-password").fill("Local-only-Passw0rd!");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-row").filter({ hasText: "Router" }).waitFor();
    const rows = await menuRows(page, "Router");
    expect(!rows.includes("Move to environment"), `nowhere to move to: ${rows.join("|")}`);

    const row = page.getByTestId("entry-row").filter({ hasText: "Router" });
    await row.hover();
    await row.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-delete").click();
    const body = await page.getByTestId("entry-delete-body").textContent();
    expect(!/every device/i.test(body) && body.includes("Router"), `one computer, not every device: ${body}`);
    await shot(page, "local-delete-light-en");
    await page.getByTestId("entry-delete-cancel").click();

    // A second vault record gives the move somewhere to go: it works in a local vault too.
    await page.getByTestId("vault-create").click();
    await page.getByTestId("vault-name-input").fill("Travel");
    await page.getByTestId("vault-create-submit").click();
    await page.getByTestId("vault-row").filter({ hasText: "Travel" }).waitFor();
    await page.getByTestId("nav-home").click();
    await page.getByTestId("vault-row").first().click();
    expect((await menuRows(page, "Router")).includes("Move to environment"), "the move is offered once there is a second vault record");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real local states: at 800 px the password field and the sidebar status keep their room", async () => {
    for (const locale of ["pt", "en"]) {
      const page = await openLocal({ locale, viewport: { width: 800, height: 720 } });
      await page.getByTestId("entry-add").click();
      const width = await page.getByTestId("editor-password").evaluate((input) => input.getBoundingClientRect().width);
      expect(width >= 180, `${locale}: the password field is ${Math.round(width)} px wide`);
      const status = page.locator(".sidebar-sync__text span");
      const cut = await status.evaluate((span) => span.scrollWidth > span.clientWidth || span.textContent.includes("…"));
      expect(!cut, `${locale}: the sidebar status is read whole: ${await status.textContent()}`);
      expect((await status.textContent()).length > 0, "the status is there to be read");
      await shot(page, `local-editor-800-light-${locale}`);
      await page.context().close();
    }
  });

  await test("real local states: a build without an update server says so in the page's words from the start", async () => {
    // The program's own answer when it was built without a feed.
    const noFeed = () => {
      const forward = window.fetch;
      window.fetch = function (input, options) {
        if (typeof options?.body === "string" && options.body.startsWith('{"name":"plugin:updater|check"')) {
          const answer = { ok: false, error: "No update server is configured for this build", kind: "unavailable" };
          return Promise.resolve(new Response(JSON.stringify(answer), { headers: { "Content-Type": "application/json" } }));
        }
        return forward.apply(this, arguments);
      };
    };
    for (const [locale, expected] of [
      ["en", "This build has no update server, so it cannot look for updates. A new version comes as a new build."],
      ["pt", "Esta versão não tem servidor de atualizações, por isso não pode procurá-las. Uma versão nova chega como uma nova instalação."],
    ]) {
      const page = await openLocal({ locale }, noFeed);
      await page.getByTestId("sidebar-settings").click();
      await page.getByTestId("settings-tab-updates").click();
      // Said from the start, before any check is pressed, and there is none to press.
      const note = page.getByTestId("settings-no-update-server");
      await note.waitFor();
      const text = (await note.textContent()).trim();
      expect(text === expected, `${locale}: the build's state in words: ${text}`);
      expect((await note.getAttribute("role")) === "status", "a state of the build, not an alarm");
      expect(await page.getByTestId("settings-update-check").isDisabled(), "no check to press");
      // Neutral: neither the success message with its check mark nor an error.
      expect((await page.getByTestId("settings-message").count()) === 0, "no message box");
      await shot(page, `settings-no-update-server-light-${locale}`);
      await page.context().close();
    }
  });

  await test("real local states: environments in a local vault in both themes and languages", async () => {
    for (const [theme, locale] of VARIANTS) {
      const page = await openLocal({ theme, locale });
      await openEnvironments(page);
      await page.getByTestId("environment-needs-account").waitFor();
      await shot(page, `local-environments-${theme}-${locale}`);
      await page.getByTestId("sidebar-settings").click();
      await page.getByTestId("settings-local-vault").waitFor();
      await shot(page, `local-settings-backup-${theme}-${locale}`);
      await page.context().close();
    }
  });
}
