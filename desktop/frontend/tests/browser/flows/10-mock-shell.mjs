// The shell flows on the in-page mock back end: behaviour that needs events the
// harness cannot emit, and a tour of the first screens in both themes and languages.
import { callMade, expect, mockBackEnd, mockCalls, newPage, settled, shot, test, until, VARIANTS } from "../support.mjs";

export default async function () {
  const mock = await mockBackEnd();
  await test("mock: the main window boots from the splash to the lock screen and unlocks", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    // The splash fades out, then leaves the document.
    await page.locator("#boot-splash").waitFor({ state: "detached" });
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    expect((await page.getByTestId("entry-row").count()) === 6, "six sample entries");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("mock: an extension pairing is approved only by a click, and shows origin and id", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "9f3c2a1b", origin: "chrome-extension://abcdefgh" }));
    await page.getByTestId("pairing-request").waitFor();
    expect((await page.getByTestId("pairing-origin").textContent()) === "chrome-extension://abcdefgh", "origin shown");
    expect((await page.getByTestId("pairing-id").textContent()) === "9f3c2a1b", "id shown");
    await settled(page);
    let calls = await mockCalls(page);
    expect(!calls.some((c) => c.name === "approve_bridge_pairing_cmd"), "nothing approved before the click");
    await shot(page, "pairing-request-light-en");
    await page.getByTestId("pairing-approve").click();
    await page.getByTestId("pairing-request").waitFor({ state: "detached" });
    calls = await mockCalls(page);
    const approvals = calls.filter((c) => c.name === "approve_bridge_pairing_cmd");
    expect(approvals.length === 1 && approvals[0].args.pairingId === "9f3c2a1b", `one approval: ${JSON.stringify(approvals)}`);
    // Dismissing leaves the next request unapproved.
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "second" }));
    await page.getByTestId("pairing-dismiss").click();
    await page.getByTestId("pairing-request").waitFor({ state: "detached" });
    await settled(page);
    calls = await mockCalls(page);
    expect(calls.filter((c) => c.name === "approve_bridge_pairing_cmd").length === 1, "a dismissed pairing is not approved");
    await page.context().close();
  });

  await test("mock: a save right after a background sync keeps what the sync brought", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("entry-row").first().click();
    await page.getByTestId("entry-favorite").waitFor();
    await page.evaluate(() => {
      window.__pemberdaxMock.syncIn({
        id: "from-other-device",
        name: "Synced elsewhere",
        category: "Login",
        vault_id: "personal",
        updated_at: new Date().toISOString(),
        deleted_at: null,
        history: [],
      });
      window.__pemberdaxMock.emit("vault-synced");
    });
    // No wait: the favourite toggle saves while the reload is still pending.
    await page.getByTestId("entry-favorite").click();
    await page.getByTestId("entry-row").filter({ hasText: "Synced elsewhere" }).waitFor();
    await callMade(page, "save_vault_cmd");
    await settled(page);
    const saves = (await mockCalls(page)).filter((c) => c.name === "save_vault_cmd");
    expect(saves.length === 1, `one save: ${saves.length}`);
    expect(saves[0].args.vault.entries.some((e) => e.id === "from-other-device"), "the save carries the synced entry");
    await page.context().close();
  });

  await test("mock: registration sends the shown Secret Key, then syncs with it; sign-in asks for a Secret Key first", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("use-another-account").click();
    await page.getByTestId("signin-email").fill("ana.souza@example.com");
    await page.getByTestId("signin-password").fill("whatever");
    await page.getByTestId("signin-secret-key").evaluate((input) => input.removeAttribute("required"));
    await page.getByTestId("signin-submit").click();
    expect((await page.getByTestId("auth-error").textContent()) === "Enter your Secret Key.", "Secret Key asked for");
    expect(!(await mockCalls(page)).some((c) => c.name === "login_and_sync_vault_cmd"), "no sign-in call without a Secret Key");
    // A local vault file that does not open: the sign-in card names it and its reason, never the marker.
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext(
        "login_and_sync_vault_cmd",
        "LOCAL_VAULT_BLOCKED: Local vault file exists but could not be read or parsed",
        "local_vault_blocked",
      ),
    );
    await page.getByTestId("signin-secret-key").fill("A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-345678-9ABCD");
    await page.getByTestId("signin-submit").click();
    await until(async () => (await page.getByTestId("auth-error").textContent()).startsWith("Could not read"), "the blocked sign-in text");
    const blocked = await page.getByTestId("auth-error").textContent();
    expect(blocked === "Could not read the local vault: Local vault file exists but could not be read or parsed", blocked);
    await page.getByTestId("signin-secret-key").fill("");
    await page.getByTestId("auth-tab-register").click();
    await page.getByTestId("register-email").fill("novo@example.com");
    await page.getByTestId("register-password").fill("Long unique phrase 2026!");
    await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026!");
    await page.getByTestId("register-continue").click();
    await page.getByTestId("register-show-secret-key").click();
    const shown = (await page.getByTestId("registration-secret-key").textContent()).trim();
    expect(await page.getByTestId("register-submit").isEnabled(), "submit enabled once the key exists");
    await page.getByTestId("recovery-confirmed").check();
    await page.getByTestId("register-submit").click();
    await page.getByTestId("workspace").waitFor();
    const calls = await mockCalls(page);
    const register = calls.find((c) => c.name === "register_user_cmd");
    const sync = calls.filter((c) => c.name === "sync_vault_cmd").at(-1);
    expect(register.args.secretKey === shown && register.args.email === "novo@example.com", JSON.stringify(register.args));
    expect(register.args.saveRecoveryKit === true && register.args.includeMasterPasswordInRecovery === false, "check boxes sent");
    expect(sync.args.secretKey === shown && sync.args.force === true && sync.args.password === "Long unique phrase 2026!", JSON.stringify(sync.args));
    expect((await page.evaluate(() => localStorage.getItem("quarn_email"))) === "novo@example.com", "e-mail stored");
    await page.context().close();
  });

  await test("mock: lock and unlock keep the working copy; a lock event resets the workspace", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("entry-row").first().click();
    await page.getByTestId("entry-details").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.emit("vault-locked"));
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    expect((await page.getByTestId("entry-details").count()) === 0, "selection cleared by the lock");
    await page.context().close();
  });

  await test("mock: the update notice offers the version, and a failed install shows its error and re-enables", async () => {
    const page = await newPage({
      init: () => {
        window.__pemberdaxMockUpdate = { rid: 1, version: "0.2.0", date: "2026-12-01T10:00:00Z", body: "Faster unlock.\nNew authenticator screen." };
      },
    });
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("update-notice").waitFor();
    await shot(page, "update-notice-light-en");
    await page.getByTestId("update-install").click();
    await page.getByTestId("app-status").waitFor();
    expect((await page.getByTestId("app-status").textContent()).includes("signature"), "install error in the status line");
    expect(await page.getByTestId("update-install").isEnabled(), "buttons enabled again");
    await page.getByTestId("update-later").click();
    await page.getByTestId("update-notice").waitFor({ state: "detached" });
    await page.context().close();
  });

  await test("mock: a standby shows no screen until it is handed the open vault, then shows it at once", async () => {
    const page = await newPage({ storage: { quarn_email: "ana.souza@example.com" } });
    await page.goto(`${mock.url}/#standby`);
    await page.waitForFunction(() => window.__pemberdaxMock);
    await callMade(page, "get_unlocked_vault_cmd");
    await settled(page);
    expect((await page.locator("#root").innerHTML()) === "", "a standby draws no lock screen");
    expect((await page.locator("#boot-splash").count()) === 1, "the splash stays");
    expect(!(await mockCalls(page)).some((c) => c.name === "restore_cloud_session_cmd"), "no account view restored");
    // The program hands it the window: the vault was opened in another page.
    await page.evaluate(() => {
      window.__pemberdaxMock.openVault();
      window.__pemberdaxMock.emit("vault-unlocked");
    });
    await page.getByTestId("workspace").waitFor();
    await until(async () => (await page.locator("#boot-splash").count()) === 0, "the splash dropped");
    await callMade(page, "page_ready_cmd", (c) => c.args.window === "main" && c.args.screen === "vault");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid") === "search-input"), "the focus starts in the search field");
    expect((await mockCalls(page)).some((c) => c.name === "get_session_account_cmd"), "it asks whose the vault is");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  for (const [theme, locale] of [["light", "en"], ["dark", "pt"]]) {
    await test(`mock: the unlock window's standby shows the unlock going on, then its result (${theme}, ${locale})`, async () => {
      const page = await newPage({ theme, locale, viewport: { width: 420, height: 520 }, storage: { quarn_email: "ana.souza@example.com" } });
      await page.goto(`${mock.url}/unlock/index.html#standby`);
      await page.locator(".unlockw-progress").waitFor();
      await settled(page);
      expect((await page.getByTestId("unlock-password").count()) === 0, "a standby shows no form");
      await shot(page, `unlock-window-standby-${theme}-${locale}`);
      await page.evaluate(() => {
        window.__pemberdaxMock.openVault();
        window.__pemberdaxMock.emit("vault-unlocked");
      });
      await page.getByTestId("unlock-result").waitFor();
      await callMade(page, "page_ready_cmd", (c) => c.args.window === "unlock" && c.args.screen === "vault");
      await shot(page, `unlock-window-standby-done-${theme}-${locale}`);
      await page.context().close();
    });
  }

  await test("mock: unlock window without an account asks only whether the vault is open", async () => {
    const page = await newPage({ viewport: { width: 420, height: 560 } });
    await page.goto(`${mock.url}/unlock/index.html`);
    await page.getByText("Open Pemberdax").waitFor();
    await callMade(page, "set_shell_preferences_cmd");
    await settled(page);
    const calls = await mockCalls(page);
    const names = calls.map((c) => c.name);
    // Besides telling the program the page's language and theme, once.
    const told = calls.filter((c) => c.name === "set_shell_preferences_cmd");
    expect(told.length === 1 && told[0].args.language === "en" && told[0].args.theme === "light", JSON.stringify(told));
    expect(names.every((name) => name === "is_unlocked_cmd" || name === "set_shell_preferences_cmd") && names.includes("is_unlocked_cmd"), names.join());
    await page.getByText("Open Pemberdax").click();
    await callMade(page, "open_main_window_cmd", undefined, "the button opens the main window");
    expect((await mockCalls(page)).some((c) => c.name === "open_main_window_cmd"), "the button opens the main window");
    await page.context().close();
  });

  await test("mock: unlock window runs no waiting agent request; it sends it to the main window's dialog", async () => {
    const page = await newPage({ viewport: { width: 420, height: 620 }, storage: { quarn_email: "ana.souza@example.com" } });
    await page.goto(`${mock.url}/unlock/index.html`);
    await page.getByTestId("unlock-password").waitFor();
    await page.getByTestId("unlock-submit").click();
    expect((await page.getByRole("alert").textContent()) === "Enter your master password.", "blank password refused");
    await page.evaluate(() =>
      window.__pemberdaxMock.emit("agent-unlock-request", {
        request_id: "r1", agent_id: "a1", agent_name: "Cursor", command: "npm", args: ["run", "deploy"], cwd: "/work",
        domain: null, entry_ref: null, env_keys: ["QUARN_PASSWORD", "QUARN_USERNAME"], created_at: 1,
      }),
    );
    await page.getByTestId("agent-unlock-request").waitFor();
    const section = await page.getByTestId("agent-unlock-request").textContent();
    expect(section.includes("[no reference]") && section.includes("npm run deploy") && section.includes("QUARN_PASSWORD, QUARN_USERNAME"), section);
    expect((await page.getByTestId("unlock-submit").textContent()) === "Unlock", "unlocking approves nothing");
    await shot(page, "unlock-window-agent-light-en");
    await page.getByTestId("unlock-password").fill("wrong");
    await page.getByTestId("unlock-submit").click();
    await page.getByRole("alert").waitFor();
    expect((await page.getByTestId("unlock-password").inputValue()) === "wrong", "password kept after a failure");
    await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
    await page.getByTestId("unlock-submit").click();
    const inApp = page.getByText("The vault is unlocked. Approve or deny the request in the Pemberdax window.");
    await inApp.waitFor();
    // The sync that follows an unlock leaves that next step on screen.
    await page.evaluate(() => {
      window.__pemberdaxMock.emit("sync-status", "synced");
      window.__pemberdaxMock.emit("vault-synced");
    });
    await settled(page);
    expect(await inApp.isVisible(), "the sync's status wrote over where the request went");
    const calls = await mockCalls(page);
    expect(!calls.some((c) => c.name.startsWith("approve_agent_request")), `the unlock ran nothing: ${JSON.stringify(calls)}`);
    const presented = calls.filter((c) => c.name === "present_agent_request_after_unlock_cmd");
    expect(presented.length === 1 && presented[0].args.requestId === "r1", JSON.stringify(presented));
    // A request that arrives once the vault is open is sent to the dialog on a click.
    await page.evaluate(() =>
      window.__pemberdaxMock.emit("agent-unlock-request", {
        request_id: "r2",
        agent_id: "a1",
        agent_name: "Cursor",
        command: "ls",
        args: [],
        domain: "github.com",
        entry_ref: null,
        env_keys: [],
      }),
    );
    await page.getByTestId("agent-unlock-approve").waitFor();
    await settled(page);
    expect(!(await mockCalls(page)).some((c) => c.name.startsWith("approve_agent_request")), "not run without consent");
    await page.getByTestId("agent-unlock-deny").click();
    await callMade(page, "deny_agent_request_cmd", (c) => c.args.requestId === "r2", "denied on click");
    expect((await mockCalls(page)).some((c) => c.name === "deny_agent_request_cmd" && c.args.requestId === "r2"), "denied on click");
    await page.context().close();
  });

  await test("mock: a blocked local vault offers the way out; a device without its Secret Key goes back to sign-in", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    // The marker alone is no blocked vault: the page decides on the kind.
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext("unlock_cloud_vault_cmd", "LOCAL_VAULT_BLOCKED: Local vault file exists but could not be read or parsed", "crypto"),
    );
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("auth-error").waitFor();
    expect((await page.getByTestId("local-vault-blocked").count()) === 0, "no blocked box for another kind");
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext(
        "unlock_cloud_vault_cmd",
        "LOCAL_VAULT_BLOCKED:  Local vault file exists but could not be read or parsed ",
        "local_vault_blocked",
      ),
    );
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("local-vault-blocked").waitFor();
    expect((await page.getByTestId("auth-error").textContent()) === "Could not read the local vault", "blocked title");
    expect((await page.getByTestId("local-vault-blocked").textContent()).includes("Local vault file exists but could not be read or parsed"), "reason shown");
    await shot(page, "lock-screen-blocked-light-en");
    await page.getByText("Replace with the remote vault").click();
    await page.getByTestId("password-prompt-input").fill("quiet-harbor-lantern-42");
    await page.getByTestId("password-prompt-submit").click();
    await page.getByText("Local vault replaced. Try unlocking again. (").waitFor();
    const replace = (await mockCalls(page)).find((c) => c.name === "replace_local_vault_from_remote_cmd");
    expect(replace.args.password === "quiet-harbor-lantern-42" && replace.args.email === "ana.souza@example.com", JSON.stringify(replace.args));
    expect((await page.getByTestId("local-vault-blocked").count()) === 0, "box cleared");
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext(
        "unlock_cloud_vault_cmd",
        'Este dispositivo ainda nao tem a Secret Key salva. Use "Usar outra conta" e entre com email, senha e Secret Key uma vez.',
        "not_signed_in",
      ),
    );
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("auth-card-login").waitFor();
    expect((await page.getByTestId("auth-error").textContent()).startsWith("Could not restore the session on this device."), "session restore text");
    expect((await page.getByTestId("signin-email").inputValue()) === "ana.souza@example.com", "e-mail kept");
    await page.context().close();
  });

  await test("mock: activity reports and focus syncs are spaced out while unlocked", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    for (let i = 0; i < 5; i++) await page.mouse.click(640, 700);
    await page.keyboard.press("Shift");
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await callMade(page, "record_user_activity_cmd");
    await callMade(page, "sync_vault_cmd");
    await settled(page);
    const calls = await mockCalls(page);
    expect(calls.filter((c) => c.name === "record_user_activity_cmd").length === 1, "one activity report for a burst of input");
    const syncs = calls.filter((c) => c.name === "sync_vault_cmd");
    expect(syncs.length === 1 && syncs[0].args.force === false && syncs[0].args.password === null, `one focus sync: ${JSON.stringify(syncs)}`);
    await page.context().close();
  });

  await test("mock: a pairing that reaches the unlock window waits for the unlock, then for a click", async () => {
    const page = await newPage({ viewport: { width: 420, height: 640 }, storage: { quarn_email: "ana.souza@example.com" } });
    await page.goto(`${mock.url}/unlock/index.html`);
    await page.getByTestId("unlock-password").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "first" }));
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "second", origin: "chrome-extension://pemberdax" }));
    await page.getByTestId("pairing-request").waitFor();
    expect((await page.getByTestId("pairing-approve").count()) === 0, "no approval before the unlock");
    await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("pairing-approve").waitFor();
    await shot(page, "unlock-window-pairing-light-en");
    expect(!(await mockCalls(page)).some((c) => c.name === "approve_bridge_pairing_cmd"), "unlocking alone approves nothing");
    await page.getByTestId("pairing-approve").click();
    await page.getByTestId("pairing-request").waitFor({ state: "detached" });
    const approvals = (await mockCalls(page)).filter((c) => c.name === "approve_bridge_pairing_cmd");
    expect(approvals.length === 1 && approvals[0].args.pairingId === "second", `only the later pairing: ${JSON.stringify(approvals)}`);
    await page.context().close();
  });

  await test("mock: the unlock window loads no screen code and no font files; bytes and time to interactive", async () => {
    const measure = async (path, ready) => {
      const page = await newPage({ viewport: { width: 420, height: 560 }, storage: { quarn_email: "ana.souza@example.com" } });
      const loaded = [];
      const read = [];
      page.on("response", (response) => {
        read.push(
          response
            .body()
            .catch(() => Buffer.alloc(0))
            .then((body) => loaded.push({ url: new URL(response.url()).pathname, bytes: body.length })),
        );
      });
      const started = Date.now();
      await page.goto(`${mock.url}${path}`);
      await page.getByTestId(ready).waitFor();
      const interactiveMs = Date.now() - started;
      // Whatever the page loads once it is ready (fonts would come now), read whole.
      await page.waitForLoadState("networkidle");
      await Promise.all(read);
      await page.context().close();
      return { loaded, bytes: loaded.reduce((sum, r) => sum + r.bytes, 0), interactiveMs };
    };
    const unlock = await measure("/unlock/index.html", "unlock-password");
    const main = await measure("/", "lock-screen");
    const names = unlock.loaded.map((r) => r.url);
    expect(!names.some((n) => /\/assets\/screens-/.test(n)), `screen code in the unlock window: ${names}`);
    expect(!names.some((n) => n.endsWith(".woff2")), `font files in the unlock window: ${names}`);
    const ratio = (unlock.bytes / main.bytes).toFixed(2);
    console.log(
      `     unlock window: ${unlock.bytes} bytes, interactive after ${unlock.interactiveMs} ms; main window: ${main.bytes} bytes, ${main.interactiveMs} ms; bytes ratio ${ratio}`,
    );
  });

  await test("mock: the program is told the page's language and theme at start and on each switch", async () => {
    const page = await newPage({ locale: "pt" });
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("theme-toggle").click();
    await page.getByTestId("sidebar-settings").click();
    await page.getByTestId("settings-tab-geral").click();
    await page.getByTestId("settings-language").selectOption("en");
    await callMade(page, "set_shell_preferences_cmd", (c) => c.args.language === "en");
    await settled(page);
    const told = (await mockCalls(page)).filter((c) => c.name === "set_shell_preferences_cmd").map((c) => c.args);
    const expected = [{ language: "pt", theme: "light" }, { language: "pt", theme: "dark" }, { language: "en", theme: "dark" }];
    expect(JSON.stringify(told) === JSON.stringify(expected), JSON.stringify(told));
    await page.context().close();
  });

  await test("mock: an error banner takes its place without moving the form around it", async () => {
    // Where each control stands, before and after the error shows.
    const places = (page, ids) =>
      Promise.all(ids.map((id) => page.getByTestId(id).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
      })));
    const steady = async (page, name, ids, provoke) => {
      const before = await places(page, ids);
      await shot(page, `${name}-before-error`);
      await provoke();
      await page.getByRole("alert").first().waitFor();
      await shot(page, `${name}-with-error`);
      const after = await places(page, ids);
      const moved = ids.filter((_, i) => before[i] !== after[i]).map((id, i) => `${id}: ${before[i]} -> ${after[i]}`);
      expect(moved.length === 0, `${name}: the error moved ${moved.join("; ")}`);
    };

    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    await steady(page, "lock-screen", ["master-password", "unlock-submit"], async () => {
      await page.evaluate(() => window.__pemberdaxMock.failNext("unlock_cloud_vault_cmd", "Invalid credentials"));
      await page.getByTestId("unlock-submit").click();
    });
    await page.getByTestId("use-another-account").click();
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("signin-email").fill("ana.souza@example.com");
    await page.getByTestId("signin-password").fill("wrong password");
    await page.getByTestId("signin-secret-key").fill("ABCDE");
    await steady(page, "sign-in", ["signin-email", "signin-submit"], () => page.getByTestId("signin-submit").click());
    await page.getByTestId("auth-tab-register").click();
    await page.getByTestId("register-email").fill("novo@example.com");
    await page.getByTestId("register-password").fill("Long unique phrase 2026!");
    await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026?");
    await steady(page, "register", ["register-email", "register-continue"], () => page.getByTestId("register-continue").click());
    await page.context().close();

    const again = await newPage();
    await again.goto(`${mock.url}/`);
    await again.getByTestId("lock-screen").waitFor();
    await again.getByTestId("unlock-submit").click();
    await again.getByTestId("workspace").waitFor();
    await again.getByTestId("entry-add").click();
    await again.getByTestId("editor-name").fill("Router admin");
    await steady(again, "entry-editor", ["editor-name", "editor-save"], async () => {
      await again.evaluate(() => window.__pemberdaxMock.failNext("save_vault_cmd", "Disk full"));
      await again.getByTestId("editor-save").click();
    });
    await again.getByTestId("editor-cancel").click();
    await again.getByTestId("sidebar-settings").click();
    await again.getByTestId("settings-tab-security").click();
    for (const id of ["settings-current-password", "settings-new-password", "settings-confirm-password"])
      await again.getByTestId(id).fill("Another long phrase 2026!");
    await steady(again, "settings", ["settings-current-password", "settings-change-password"], async () => {
      await again.evaluate(() => window.__pemberdaxMock.failNext("change_master_password_cmd", "Current password is incorrect"));
      await again.getByTestId("settings-change-password").click();
    });
    await again.context().close();

    const unlock = await newPage({ viewport: { width: 420, height: 560 }, storage: { quarn_email: "ana.souza@example.com" } });
    await unlock.goto(`${mock.url}/unlock/index.html`);
    await unlock.getByTestId("unlock-password").waitFor();
    await steady(unlock, "unlock-window", ["unlock-password", "unlock-submit"], () => unlock.getByTestId("unlock-submit").click());
    await unlock.context().close();
  });

  await test("mock: the sidebar says what stopped the last sync, in both languages, until a sync succeeds", async () => {
    // [the back end's sync-error payload, the "sync-status" after it, what the sidebar says in English and in Portuguese]
    const cases = [
      [{ error: "Sync conflict at revision 9", kind: "sync_conflict", status: 409 }, "syncing", "Conflict, trying again", "Conflito, tentando de novo"],
      [{ error: "Network error: Could not connect", kind: "transport", status: 0 }, "offline", "Cloud not answering", "A nuvem não responde"],
      [
        { error: "Vault was locked while cloud sync was in flight", kind: "locked", status: 0 },
        "offline",
        "Sync stopped by lock",
        "Sincronização interrompida",
      ],
      [{ error: "Failed to download vault (500 Internal Server Error)", kind: "http_status", status: 500 }, "offline", "Sync failed", "Falha na sincronização"],
    ];
    for (const [locale, column] of [["en", 2], ["pt", 3]]) {
      const page = await newPage({ locale });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      await settled(page);
      const state = page.getByTestId("sidebar-sync-state");
      const synced = locale === "en" ? "Synced" : "Sincronizado";
      await until(async () => (await state.textContent()) === synced, "the synced state after the unlock");
      for (const row of cases) {
        await page.evaluate(([failure, status]) => {
          window.__pemberdaxMock.emit("sync-error", failure);
          window.__pemberdaxMock.emit("sync-status", status);
        }, row);
        await until(async () => (await state.textContent()) === row[column], `${row[0].kind} in ${locale}: ${await state.textContent()}`);
        expect((await page.getByTestId("sidebar-sync").getAttribute("title"))?.length > 20, "the sentence that says what happened");
        if (row[0].kind === "transport") await shot(page, `sidebar-sync-unreachable-${locale}`);
      }
      // Another pass starting leaves the failure on screen; only a success clears it.
      await page.evaluate(() => window.__pemberdaxMock.emit("sync-status", "syncing"));
      await settled(page);
      expect((await state.textContent()) === cases.at(-1)[column], "the failure stays while a pass runs");
      await page.evaluate(() => window.__pemberdaxMock.emit("sync-status", "synced"));
      await until(async () => (await state.textContent()) === synced, "the synced state after a success");
      expect((await page.getByTestId("sidebar-sync").getAttribute("title")) === null, "no failure sentence once synced");
      await page.context().close();
    }
  });

  await test("mock: screenshots of every screen in light and dark, English and Portuguese", async () => {
    for (const [theme, locale] of VARIANTS) {
      const suffix = `${theme}-${locale}`;
      const page = await newPage({ theme, locale });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("lock-screen").waitFor();
      expect((await page.evaluate(() => document.documentElement.classList.contains("dark"))) === (theme === "dark"), "theme class");
      expect((await page.evaluate(() => document.documentElement.lang)) === (locale === "pt" ? "pt-BR" : "en"), "document language");
      await shot(page, `lock-screen-${suffix}`);
      await page.setViewportSize({ width: 760, height: 800 });
      await shot(page, `lock-screen-narrow-${suffix}`);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      await shot(page, `workspace-${suffix}`);
      await page.getByTestId("entry-row").first().click();
      await page.getByTestId("totp-card").waitFor();
      await shot(page, `entry-details-${suffix}`);
      await page.getByTestId("entry-edit").click();
      await shot(page, `entry-editor-${suffix}`);
      await page.getByTestId("editor-cancel").click();
      await page.getByTestId("vault-create").click();
      await page.getByTestId("vault-name-input").waitFor();
      await shot(page, `create-vault-dialog-${suffix}`);
      await page.getByTestId("vault-create-close").click();
      await page.getByTestId("search-input").fill("zzz");
      await shot(page, `workspace-empty-search-${suffix}`);
      await page.getByTestId("sidebar-lock").click();
      await page.getByTestId("lock-screen").waitFor();
      await page.getByTestId("use-another-account").click();
      await page.getByTestId("auth-card-login").waitFor();
      await shot(page, `sign-in-${suffix}`);
      await page.getByTestId("auth-tab-pair").click();
      await shot(page, `pair-device-${suffix}`);
      await page.getByTestId("auth-tab-register").click();
      await page.getByTestId("register-email").fill("novo@example.com");
      await page.getByTestId("register-password").fill("Long unique phrase 2026!");
      await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026?");
      await shot(page, `register-step-1-${suffix}`);
      await page.getByTestId("register-continue").click();
      await page.getByTestId("auth-error").waitFor();
      await shot(page, `register-mismatch-${suffix}`);
      await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026!");
      await page.getByTestId("register-continue").click();
      await page.getByTestId("register-step-1").waitFor();
      await shot(page, `register-step-2-${suffix}`);
      await page.getByTestId("register-show-secret-key").click();
      await page.getByTestId("registration-secret-key").waitFor();
      await shot(page, `register-step-3-${suffix}`);
      await page.context().close();

      const unlock = await newPage({ theme, locale, viewport: { width: 420, height: 560 }, storage: { quarn_email: "ana.souza@example.com" } });
      await unlock.goto(`${mock.url}/unlock/index.html`);
      await unlock.getByTestId("unlock-password").waitFor();
      await shot(unlock, `unlock-window-${suffix}`);
      await unlock.context().close();
      const setup = await newPage({ theme, locale, viewport: { width: 420, height: 560 } });
      await setup.goto(`${mock.url}/unlock/index.html`);
      await setup.getByText(locale === "pt" ? "Abrir Pemberdax" : "Open Pemberdax").waitFor();
      await shot(setup, `unlock-window-setup-${suffix}`);
      await setup.context().close();
    }
  });
}
