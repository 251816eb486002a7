// Texts from the dictionaries, failures that say what failed, and the focus
// handed back to whatever opened a dialog or a step. On the in-page mock,
// which can make any command fail.
import { expect, mockBackEnd, mockCalls, newPage, shot, still, test, textsOutsideDictionaries, until, VARIANTS } from "../support.mjs";

const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);
const failNext = (page, name, text, kind) => page.evaluate(([name, text, kind]) => window.__pemberdaxMock.failNext(name, text, kind), [name, text, kind]);

async function openMock(mock, options = {}) {
  const page = await newPage(options);
  await page.goto(`${mock.url}/`);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
  await page.getByTestId("entry-row").first().waitFor();
  return page;
}

async function openUnlockWindow(mock) {
  const page = await newPage({ viewport: { width: 420, height: 640 }, storage: { quarn_email: "ana.souza@example.com" } });
  await page.goto(`${mock.url}/unlock/index.html`);
  await page.getByTestId("unlock-password").waitFor();
  return page;
}

export default async function () {
  const mock = await mockBackEnd();

  await test("texts: the check sees a text the page did not make, and leaves the person's data and the dictionaries' texts alone", async () => {
    const page = await openMock(mock);
    expect((await textsOutsideDictionaries(page)).length === 0, "the workspace starts clean");
    await page.evaluate(() => {
      const raw = document.createElement("p");
      raw.textContent = "Backup criptografado exportado.";
      const data = document.createElement("p");
      data.dataset.userText = "";
      data.textContent = "Some entry the person named";
      const labelled = document.createElement("button");
      labelled.setAttribute("aria-label", "Hard-coded label");
      document.querySelector("main").append(raw, data, labelled);
    });
    const found = await textsOutsideDictionaries(page);
    expect(found.join("|") === "Backup criptografado exportado.|Hard-coded label", `found: ${JSON.stringify(found)}`);
    await page.context().close();
  });

  for (const [locale, expected] of [
    ["en", ["Last modified", "Created", "Item ID"]],
    ["pt", ["Última alteração", "Criado em", "ID do item"]],
  ]) {
    await test(`texts: the details panel's dates and id are in the page's language (${locale})`, async () => {
      const page = await openMock(mock, { locale });
      await page.getByTestId("entry-row").first().click();
      const terms = await page.getByTestId("entry-dates").locator("dt").allTextContents();
      expect(terms.map((text) => text.trim()).join("|") === expected.join("|"), `terms: ${JSON.stringify(terms)}`);
      await shot(page, `texts-details-dates-light-${locale}`);
      await page.context().close();
    });
  }

  await test("no silent failure: the sidebar's export says where the backup went, and says what failed", async () => {
    const page = await openMock(mock);
    await page.evaluate(() => window.__pemberdaxMock.answerDialog("/home/ana/backup.json"));
    await page.getByTestId("sidebar-export").click();
    await page.getByTestId("app-status").filter({ hasText: "Encrypted backup exported to /home/ana/backup.json." }).waitFor();
    await failNext(page, "export_backup_cmd", "Failed to write /home/ana/backup.json: Permission denied", "io");
    await page.evaluate(() => window.__pemberdaxMock.answerDialog("/home/ana/backup.json"));
    await page.getByTestId("sidebar-export").click();
    await page.getByTestId("app-status").filter({ hasText: "The backup was not exported." }).waitFor();
    const status = await page.getByTestId("app-status").textContent();
    expect(status.includes("The system refused to read or write that file."), `said by kind: ${status}`);
    await shot(page, "texts-export-failed-light-en");
    await page.context().close();
  });

  await test("texts: what failed, in both languages and themes (export, pairing, agent registration)", async () => {
    for (const [theme, locale] of VARIANTS) {
      const page = await openMock(mock, { theme, locale });
      await failNext(page, "export_backup_cmd", "Failed to write /home/ana/backup.json: Permission denied", "io");
      await page.getByTestId("sidebar-export").click();
      await page.getByTestId("app-status").waitFor();
      await shot(page, `texts-export-failed-${theme}-${locale}`);
      await page.evaluate(() => window.__pemberdaxMock.emit("agent-register-request", { register_id: "g1", agent_name: "Flow agent", created_at: 1 }));
      await failNext(page, "approve_agent_register_cmd", "vault is locked", "locked");
      await page.getByTestId("agent-register-approve").click();
      await page.getByTestId("agent-register-error").waitFor();
      await shot(page, `texts-agent-register-failed-${theme}-${locale}`);
      await page.context().close();
      const unlock = await newPage({ theme, locale, viewport: { width: 420, height: 640 }, storage: { quarn_email: "ana.souza@example.com" } });
      await unlock.goto(`${mock.url}/unlock/index.html`);
      await unlock.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
      await unlock.getByTestId("unlock-submit").click();
      await unlock.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "9f3c2a1b", origin: "chrome-extension://abcdefgh" }));
      await failNext(unlock, "approve_bridge_pairing_cmd", "Network error: connection refused", "transport");
      await unlock.getByTestId("pairing-approve").click();
      await unlock.getByRole("alert").waitFor();
      await shot(unlock, `texts-unlock-pairing-failed-${theme}-${locale}`);
      await unlock.context().close();
    }
  });

  await test("no silent failure: a failed copy says so in the status line", async () => {
    const page = await openMock(mock);
    await page.getByTestId("entry-row").first().click();
    await failNext(page, "write_clipboard_cmd", "Clipboard unavailable", "unavailable");
    await page.getByTestId("field-username-copy").click();
    await page.getByTestId("app-status").filter({ hasText: "Nothing was copied." }).waitFor();
    await page.context().close();
  });

  await test("no silent failure: the unlock window keeps a pairing whose approval failed, with what failed", async () => {
    const page = await openUnlockWindow(mock);
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "9f3c2a1b", origin: "chrome-extension://abcdefgh" }));
    await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("pairing-approve").waitFor();
    await failNext(page, "approve_bridge_pairing_cmd", "Pairing not found or expired", "not_found");
    await page.getByTestId("pairing-approve").click();
    await page.getByRole("alert").filter({ hasText: "The extension was not paired." }).waitFor();
    expect((await page.getByTestId("pairing-approve").count()) === 1, "the pairing is still there to try again");
    await shot(page, "texts-unlock-pairing-failed-light-en");
    await page.getByTestId("pairing-approve").click();
    await page.getByTestId("pairing-request").waitFor({ state: "detached" });
    expect((await mockCalls(page)).filter((c) => c.name === "approve_bridge_pairing_cmd").length === 2, "approved on the second try");
    await page.context().close();
  });

  await test("no silent failure: the unlock window keeps an agent request whose denial failed", async () => {
    const page = await openUnlockWindow(mock);
    await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
    await page.getByTestId("unlock-submit").click();
    await page.locator(".unlockw-center[role=status]").waitFor();
    // A request that comes once the vault is open waits here for the decision.
    await page.evaluate(() =>
      window.__pemberdaxMock.emit("agent-unlock-request", {
        request_id: "r1", agent_id: "a1", agent_name: "Cursor", command: "npm", args: ["run", "deploy"], cwd: "/work",
        domain: null, entry_ref: null, env_keys: [], created_at: 1,
      }),
    );
    await page.getByTestId("agent-unlock-deny").waitFor();
    await failNext(page, "deny_agent_request_cmd", "Agent request not found", "not_found");
    await page.getByTestId("agent-unlock-deny").click();
    await page.getByRole("alert").filter({ hasText: "The request was not refused." }).waitFor();
    expect((await page.getByTestId("agent-unlock-deny").count()) === 1, "the request is still there to deny");
    await page.getByTestId("agent-unlock-deny").click();
    await page.getByTestId("agent-unlock-deny").waitFor({ state: "detached" });
    expect((await mockCalls(page)).filter((c) => c.name === "deny_agent_request_cmd").length === 2, "denied on the second try");
    await page.context().close();
  });

  await test("no silent failure: the main window's agent dialog stays open when a denial or an approval fails", async () => {
    const page = await openMock(mock);
    await page.evaluate(() =>
      window.__pemberdaxMock.emit("agent-register-request", { register_id: "g1", agent_name: "Flow agent", created_at: 1 }),
    );
    await page.getByTestId("agent-register-dialog").waitFor();
    await failNext(page, "deny_agent_register_cmd", "Registration not found", "not_found");
    await page.getByTestId("agent-register-deny").click();
    await page.getByTestId("agent-register-error").filter({ hasText: "The request was not refused." }).waitFor();
    await failNext(page, "approve_agent_register_cmd", "Registration not found", "not_found");
    await page.getByTestId("agent-register-approve").click();
    await page.getByTestId("agent-register-error").filter({ hasText: "Nothing was approved." }).waitFor();
    await shot(page, "texts-agent-register-failed-light-en");
    await page.getByTestId("agent-register-approve").click();
    await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
    await page.context().close();
  });

  for (const [action, dialog] of [
    ["entry-action-delete", "entry-delete-cancel"],
    ["entry-action-share-user", "share-user-dialog"],
  ]) {
    await test(`focus: Escape on the dialog the row menu opened (${action}) gives the focus back to the row's menu button`, async () => {
      const page = await openMock(mock);
      const row = page.getByTestId("entry-row").first();
      await row.hover();
      await row.getByTestId("entry-actions-menu").click();
      await page.getByTestId(action).click();
      await page.getByTestId(dialog).waitFor();
      await still(page);
      await page.keyboard.press("Escape");
      await page.getByTestId(dialog).waitFor({ state: "detached" });
      const holder = await page.evaluate(() => {
        const active = document.activeElement;
        return { id: active?.getAttribute("data-testid") ?? active?.tagName, inRow: Boolean(active?.closest('[data-testid="entry-row"]')) };
      });
      expect(holder.id === "entry-actions-menu" && holder.inRow, `focus on ${JSON.stringify(holder)}`);
      await page.context().close();
    });
  }

  await test("focus: Continue in the local vault's first step starts the next step in its first control", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("use-another-account").click();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-step-0").waitFor();
    await page.getByTestId("local-password").fill("Quiet harbour 2026 lantern!");
    await page.getByTestId("local-password-confirm").fill("Quiet harbour 2026 lantern!");
    await page.keyboard.press("Enter");
    await page.getByTestId("local-step-1").waitFor();
    const holder = await page.evaluate(() => {
      const active = document.activeElement;
      const step = document.querySelector('[data-testid="local-step-1"]');
      const first = step?.querySelector("input:not(:disabled), button:not(:disabled)");
      return { tag: active?.tagName, inStep: Boolean(step?.contains(active)), first: active === first };
    });
    expect(holder.inStep && holder.first, `focus on ${JSON.stringify(holder)}`);
    await page.context().close();
  });

  await test("focus: an unlock by keyboard starts the workspace in the search field", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-row").first().waitFor();
    await until(async () => (await focusedTestId(page)) === "search-input", async () => `the search field's focus, not ${await focusedTestId(page)}`, 5_000);
    await page.context().close();
  });

  await test("focus: an unlock by keyboard in the unlock window starts on what follows: a waiting pairing's decision, else the result", async () => {
    for (const pairing of [true, false]) {
      const page = await openUnlockWindow(mock);
      if (pairing) await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "9f3c2a1b", origin: "chrome-extension://abcdefgh" }));
      await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
      await page.keyboard.press("Enter");
      await page.locator(".unlockw-center[role=status]").waitFor();
      const expected = pairing ? "pairing-ignore" : "unlock-result";
      await until(
        async () => (await focusedTestId(page)) === expected,
        async () => `${pairing ? "with" : "without"} a pairing: focus on ${expected}, not ${await focusedTestId(page)}`,
        5_000,
      );
      await page.context().close();
    }
  });
}
