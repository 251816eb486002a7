// One entry changed in two places at once, on the real page: a star made
// on a copy older than a sync that brought another device's new password
// keeps that password, and a password the page changes over the other
// device's keeps the one it replaced in the history and says so. On the
// mock, a save the back end cannot tell from a stale one is made again on
// a fresh read, and the person sees nothing of it.
import { WAIT_MS, commandsLogged, expect, logCommands, mockBackEnd, mockCalls, newPage, realBackEnd, settled, shot, test, until } from "../support.mjs";

// The page's "vault-synced" events wait while `__holdSynced` is set: a sync
// that landed in the back end while the page still shows its older copy.
function holdSyncedEvents() {
  const Original = window.EventSource;
  window.__holdSynced = false;
  const held = [];
  window.EventSource = class extends Original {
    set onmessage(handler) {
      window.__releaseSynced = () => held.splice(0).forEach((message) => handler(message));
      super.onmessage = (message) => {
        let name = null;
        try {
          name = JSON.parse(message.data).event;
        } catch {
          // not an event of the bridge's
        }
        if (window.__holdSynced && name === "vault-synced") held.push(message);
        else handler(message);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
}

const saveAnswers = async (page) => (await commandsLogged(page, "save_vault_cmd")).filter((c) => c.answer).map((c) => c.answer);

export default async function () {
  const mock = await mockBackEnd();
  await test("mock: a save refused as made from an unknown copy is made again on a fresh read, without a word to the person", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).locator(".entry-row__select").click();
    const star = page.getByTestId("entry-favorite");
    const before = await star.getAttribute("aria-pressed");
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext(
        "save_vault_cmd",
        "The vault changed since this copy of it was read; read it again and make the change again",
        "stale_context",
      ),
    );
    await star.click();
    await settled(page);
    // The page's other calls (the update check, on a timer of its own) may come between.
    const vaultCalls = new Set(["save_vault_cmd", "get_unlocked_vault_cmd"]);
    const calls = (await mockCalls(page)).map((c) => c.name).filter((name) => vaultCalls.has(name));
    expect(calls.slice(-3).join(",") === "save_vault_cmd,get_unlocked_vault_cmd,save_vault_cmd", `saved again after a read: ${calls.slice(-4).join(",")}`);
    expect((await star.getAttribute("aria-pressed")) !== before, "the star is shown changed");
    expect((await page.getByTestId("app-status").count()) === 0, "nothing said to the person");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke, register, cloudUrl } = real;
  const sync = (device, email) => invoke(device, "sync_vault_cmd", { email, password: null, secretKey: null, serverUrl: cloudUrl, path: null, force: false });
  // The other device's page changes Bank's password, and the device uploads it.
  const changeThere = async (there, email, password) => {
    const view = await invoke(there, "get_unlocked_vault_cmd", { holder: "other-page" });
    const bank = view.entries.find((e) => e.name === "Bank");
    bank.password = password;
    bank.updated_at = new Date().toISOString();
    await invoke(there, "save_vault_cmd", { vault: view, base: view.view_mark, holder: "other-page" });
    await sync(there, email);
  };

  for (const [theme, locale] of [
    ["light", "en"],
    ["dark", "pt"],
  ]) {
    await test(`real: an entry changed on the page's older copy and on another device keeps both (${theme}, ${locale})`, async () => {
      const here = await startHarness(`two-copies-here-${locale}`);
      const there = await startHarness(`two-copies-there-${locale}`);
      const email = `two.copies.${locale}.${Date.now()}@example.com`;
      const password = "Lantern quarry 2026 meadow!";
      const secretKey = await register(here, email, password);
      const first = await invoke(here, "get_unlocked_vault_cmd");
      first.entries.push({
        id: crypto.randomUUID(),
        vault_id: "personal",
        name: "Bank",
        category: "Login",
        username: "ana",
        password: "w3#Kd8!mQz5@rTn1",
        updated_at: new Date().toISOString(),
        history: [],
      });
      await invoke(here, "save_vault_cmd", { vault: first, base: first.view_mark });
      await sync(here, email);
      await invoke(here, "lock_vault_cmd");
      await invoke(there, "login_and_sync_vault_cmd", { email, password, secretKey, serverUrl: cloudUrl, path: null });

      const page = await withPlugins(await newPage({ theme, locale, storage: { quarn_email: email } }));
      await page.addInitScript(holdSyncedEvents);
      await page.addInitScript(logCommands);
      await page.goto(`${here}/`);
      await page.getByTestId("lock-screen").waitFor();
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      const bank = page.getByTestId("entry-row").filter({ hasText: "Bank" });
      await bank.locator(".entry-row__select").click();
      await settled(page);

      // The other device's new password reaches this back end; the page is not told yet.
      await page.evaluate(() => (window.__holdSynced = true));
      await changeThere(there, email, "n6!Pv2#xLs9@bHq4");
      await sync(here, email);
      const shown = page.getByTestId("field-password-value");
      await page.getByTestId("field-password-reveal").click();
      // The control: the page still shows, and works on, its older copy.
      expect((await shown.textContent()) === "w3#Kd8!mQz5@rTn1", `the page shows its older copy: ${await shown.textContent()}`);

      const star = page.getByTestId("entry-favorite");
      await star.click();
      await until(async () => (await saveAnswers(page)).length >= 1, "the star's save");
      await settled(page);
      expect((await saveAnswers(page)).every((a) => a.ok), `the star saved: ${JSON.stringify(await saveAnswers(page))}`);
      const held = (await invoke(here, "get_unlocked_vault_cmd")).entries.find((e) => e.name === "Bank");
      expect(
        held.favorite && held.password === "n6!Pv2#xLs9@bHq4",
        `the back end keeps the star and the other device's password: ${held.favorite} ${held.password}`,
      );
      await page.evaluate(() => {
        window.__holdSynced = false;
        window.__releaseSynced?.();
      });
      await until(async () => (await shown.textContent()) === "n6!Pv2#xLs9@bHq4", "the page to show the other device's password", WAIT_MS);
      expect((await star.getAttribute("aria-pressed")) === "true", "the star stays");
      await sync(here, email);
      await sync(there, email);
      const elsewhere = (await invoke(there, "get_unlocked_vault_cmd")).entries.find((e) => e.name === "Bank");
      expect(elsewhere.favorite && elsewhere.password === "n6!Pv2#xLs9@bHq4", `the other device holds both: ${elsewhere.favorite} ${elsewhere.password}`);
      await shot(page, `real-two-copies-star-${theme}-${locale}`);

      // Both change the password: the page's wins, the other device's goes into the history, and the page says so.
      await page.evaluate(() => (window.__holdSynced = true));
      await changeThere(there, email, "q8@Tz4!cWm7#kNs2");
      await sync(here, email);
      await page.getByTestId("entry-edit").click();
      await page.getByTestId("editor-password").fill("j2#Rb6!yHd9@vLx5");
      await page.getByTestId("editor-save").click();
      await page.getByTestId("entry-editor").waitFor({ state: "detached" });
      const told = locale === "en" ? "Changed in two places at once: Bank. " : "Alterado em dois lugares ao mesmo tempo: Bank. ";
      await until(async () => (await page.getByTestId("app-status").textContent()).startsWith(told), "the page to say the entry changed in two places");
      await settled(page);
      const after = (await invoke(here, "get_unlocked_vault_cmd")).entries.find((e) => e.name === "Bank");
      const versions = (after.history ?? []).map((s) => s.password);
      expect(after.password === "j2#Rb6!yHd9@vLx5", `the page's password: ${after.password}`);
      expect(versions.includes("q8@Tz4!cWm7#kNs2") && versions.includes("n6!Pv2#xLs9@bHq4"), `both earlier passwords in the history: ${versions.join(", ")}`);
      await page.evaluate(() => {
        window.__holdSynced = false;
        window.__releaseSynced?.();
      });
      await page.getByTestId("entry-tab-history").click();
      await until(async () => (await page.getByTestId("history-card").count()) === versions.length, `the history view to list ${versions.length} versions`);
      const cards = page.getByTestId("history-card");
      let found = false;
      for (let i = 0; i < (await cards.count()); ++i) {
        await cards.nth(i).getByTestId("history-reveal-password").click();
        if ((await cards.nth(i).getByTestId("history-secret-value").textContent()) === "q8@Tz4!cWm7#kNs2") found = true;
      }
      expect(found, "the other device's password is shown in the history");
      await shot(page, `real-two-copies-history-${theme}-${locale}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }
}
