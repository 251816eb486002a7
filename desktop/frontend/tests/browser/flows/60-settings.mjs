// The settings dialog and the developer screen: every tab against the real
// back end (harness + fake cloud), the agents panel with a registration the
// back end approves, and a screenshot tour in both themes and languages.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, mockBackEnd, mockCalls, newPage, realBackEnd, settled, shot, test, VARIANTS } from "../support.mjs";

const TABS = ["sync", "devices", "security", "extension", "agents", "updates", "geral"];

/** The commands a page sent to its back end, in order. */
function recordCommands(page) {
  const sent = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/invoke")) return;
    try {
      const body = JSON.parse(request.postData() ?? "{}");
      sent.push({ name: body.name, args: body.args ?? {} });
    } catch {
      // Not a command call.
    }
  });
  return sent;
}

async function openWorkspace(page, base, password) {
  await page.goto(`${base}/`);
  const lock = page.getByTestId("lock-screen");
  const workspace = page.getByTestId("workspace");
  await lock.or(workspace).first().waitFor();
  if (await lock.isVisible()) {
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
  }
  await workspace.waitFor();
}

async function openSettings(page, tab = "sync") {
  await page.getByTestId("sidebar-settings").click();
  await page.getByTestId("settings-dialog").waitFor();
  if (tab !== "sync") await page.getByTestId(`settings-tab-${tab}`).click();
  await page.getByTestId(`settings-panel-${tab}`).waitFor();
}

const messageText = (page) => page.getByTestId("settings-message").textContent();

export default async function () {
  await mockFlows();
  await realFlows();
}

async function mockFlows() {
  const mock = await mockBackEnd();
  await test("mock: settings starts on sync, mismatched passwords send nothing, removal waits for a confirmation", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await openSettings(page, "security");
    await page.getByTestId("settings-close").click();
    await page.getByTestId("settings-dialog").waitFor({ state: "detached" });
    // Reopening starts on the sync tab again.
    await page.getByTestId("sidebar-settings").click();
    await page.getByTestId("settings-panel-sync").waitFor();
    await page.getByTestId("settings-tab-sync").focus();
    await page.keyboard.press("ArrowLeft");
    await page.getByTestId("settings-panel-geral").waitFor();
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowRight");
    await page.getByTestId("settings-panel-devices").waitFor();
    await page.getByTestId("settings-tab-security").click();
    await page.getByTestId("settings-current-password").fill("old one");
    await page.getByTestId("settings-new-password").fill("first new");
    await page.getByTestId("settings-confirm-password").fill("second new");
    await page.getByTestId("settings-change-password").click();
    expect((await messageText(page)).includes("Passwords do not match."), "mismatch reported");
    expect((await page.getByTestId("settings-new-password").inputValue()) === "first new", "fields keep their text");
    await page.getByTestId("settings-remove-account").click();
    await page.getByTestId("settings-remove-account-confirmation").waitFor();
    await page.getByTestId("settings-remove-account-cancel").click();
    await page.getByTestId("settings-remove-account-confirmation").waitFor({ state: "detached" });
    await settled(page);
    const calls = await mockCalls(page);
    expect(!calls.some((c) => c.name === "change_master_password_cmd"), "no password change sent");
    expect(!calls.some((c) => c.name === "remove_account_from_device_cmd"), "no removal before the confirmation");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("mock: an update found in the updates tab stays offered when its installation fails", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    // Staged only after the root's own start-up check, so the notice stays away.
    await page.waitForFunction(() => window.__pemberdaxMock.calls().some((c) => c.name === "plugin:updater|check"));
    await settled(page); // the mock answers after its call delay
    await page.evaluate(() => {
      window.__pemberdaxMockUpdate = { rid: 1, version: "0.2.0", body: "Faster sync.\nNew agents panel.", date: "2026-12-01" };
    });
    await openSettings(page, "updates");
    await page.getByTestId("settings-update-check").click();
    await page.getByText("Version 0.2.0 is ready to install.").waitFor();
    expect((await page.locator(".update-box__notes").textContent()) === "Faster sync.\nNew agents panel.", "notes kept as written");
    await page.getByTestId("settings-update-install").click();
    await page.getByText("Update signature could not be verified").waitFor();
    expect(await page.getByTestId("settings-update-install").isEnabled(), "install can be tried again");
    await shot(page, "settings-update-available-light-en");
    await page.context().close();
  });

  await test("mock: the agents panel waits for its own registration only, and reports a denial", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("nav-developer").click();
    await page.getByTestId("settings-agent-native-empty").waitFor();
    await page.getByTestId("settings-agent-connect-name").fill("   ");
    await page.getByTestId("settings-agent-connect-start").click();
    await page.getByTestId("settings-agent-waiting").waitFor();
    const start = (await mockCalls(page)).find((c) => c.name === "start_agent_register_cmd");
    expect(start.args.agentName === "My agent", `blank name falls back: ${start.args.agentName}`);
    await page.evaluate(() => window.__pemberdaxMock.emit("agent-register-resolved", { register_id: "someone-else", approved: true }));
    await settled(page);
    expect(await page.getByTestId("settings-agent-connect-start").isDisabled(), "still waiting after another id");
    await page.evaluate(() => window.__pemberdaxMock.emit("agent-register-resolved", { register_id: "mock-register", approved: false }));
    await page.getByText("The pairing was denied.").waitFor();
    expect(await page.getByTestId("settings-agent-connect-start").isEnabled(), "free to try again");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}

async function realFlows() {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;
  const device = await startHarness("settings");
  const email = `bia.${Date.now()}@example.com`;
  let password = "Copper meadow 2026 lantern!";
  const newPassword = "Velvet harbour 2027 compass!";
  const backupPath = join(real.work, "settings-backup.json");

  await real.register(device, email, password);

  await test("real: sync, backup, devices, extension, updates and general tabs work on the back end", async () => {
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }), { "plugin:dialog|save": backupPath });
    const sent = recordCommands(page);
    await openWorkspace(page, device, password);
    await openSettings(page);
    expect((await page.getByTestId("settings-account-email").textContent()) === email, "account e-mail shown");

    // A forced sync needs the master password: a wrong one is refused, the right one syncs.
    await page.getByTestId("settings-sync-now").click();
    await page.getByTestId("settings-sync-password").fill("not the password");
    await page.getByTestId("settings-sync-confirm").click();
    await page.getByTestId("settings-message").waitFor();
    expect(!(await messageText(page)).includes("Vault synced."), "a wrong password does not sync");
    await page.getByTestId("settings-sync-password").fill(password);
    await page.getByTestId("settings-sync-confirm").click();
    await page.getByText("Vault synced.").waitFor();
    const syncCall = sent.filter((c) => c.name === "sync_vault_cmd" && c.args.force === true).at(-1);
    expect(syncCall && syncCall.args.email === email, `forced sync sent: ${JSON.stringify(syncCall?.args.email)}`);
    await page.getByTestId("settings-sync-password").waitFor({ state: "detached" });

    await page.getByTestId("settings-export-backup").click();
    await page.getByTestId("settings-message").waitFor();
    expect((await messageText(page)).includes(backupPath), `backup message: ${await messageText(page)}`);
    expect(existsSync(backupPath), "backup file written");
    const backup = readFileSync(backupPath, "utf8");
    JSON.parse(backup);
    expect(!backup.includes(password), "the backup does not hold the master password");

    await page.getByTestId("settings-tab-devices").click();
    await page.getByTestId("settings-device-row").first().waitFor();
    const devices = (await invoke(device, "list_devices_cmd")).filter((d) => !d.revoked_at);
    expect((await page.getByTestId("settings-device-row").count()) === devices.length, "one row per active device");
    await page.getByTestId("settings-generate-pairing").click();
    await page.getByTestId("settings-pairing-code").waitFor();
    const payload = JSON.parse(await page.getByTestId("settings-pairing-code").textContent());
    expect(typeof payload.pairing_id === "string" && payload.pairing_id.length > 0, "the code carries a pairing id");
    await page.getByTestId("settings-approve-device").click();
    await page.getByText("Device approved. The new device can continue pairing.").waitFor();
    // The approved pairing is a device of the account now; revoking it leaves this one.
    await page.getByTestId("settings-tab-sync").click();
    await page.getByTestId("settings-tab-devices").click();
    const paired = page.getByTestId("settings-device-row").filter({ hasText: "New device name" });
    await paired.waitFor();
    expect((await page.getByTestId("settings-pairing-code").count()) === 1, "the pairing stays held across tabs");
    const before = (await invoke(device, "list_devices_cmd")).filter((d) => !d.revoked_at);
    const target = before.find((d) => d.name === "New device name");
    await page.getByTestId(`settings-revoke-device-${target.id.slice(0, 8)}`).click();
    await paired.waitFor({ state: "detached" });
    const after = await invoke(device, "list_devices_cmd");
    expect(after.find((d) => d.id === target.id)?.revoked_at, "revoked in the cloud");
    expect((await page.getByTestId("settings-device-row").count()) === before.length - 1, "the other devices stay listed");

    await page.getByTestId("settings-tab-extension").click();
    const token = await invoke(device, "get_bridge_token_cmd");
    await page.waitForFunction(
      (expected) => document.querySelector('[data-testid="settings-extension-token"]')?.value === expected,
      token,
    );
    await page.getByTestId("settings-extension-copy").click();
    await page.getByTestId("settings-extension-copy").getByText("Copied").waitFor();
    expect(sent.some((c) => c.name === "write_clipboard_cmd" && c.args.text === token), "the token went to the clipboard");
    expect((await page.locator(".settings-info code").first().textContent()) === "127.0.0.1:37421", "the local host shown as code");

    await page.getByTestId("settings-tab-updates").click();
    await page.getByTestId("settings-update-check").click();
    await page.getByText("You are on the latest version.").waitFor();
    expect((await page.getByTestId("settings-update-available").count()) === 0, "no update box");

    // Switched on behind the page's back: the tab must read it, not assume off.
    if (!(await invoke(device, "is_autostart_enabled_cmd"))) await invoke(device, "toggle_autostart_cmd");
    const autostartBefore = true;
    await page.getByTestId("settings-tab-geral").click();
    const autostart = page.getByTestId("settings-autostart");
    await page.waitForFunction(() => document.querySelector('[data-testid="settings-autostart"]')?.checked === true);
    await autostart.click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="settings-autostart"]').checked === want, !autostartBefore);
    expect((await invoke(device, "is_autostart_enabled_cmd")) === !autostartBefore, "autostart toggled in the back end");
    await autostart.click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="settings-autostart"]').checked === want, autostartBefore);
    expect((await invoke(device, "is_autostart_enabled_cmd")) === autostartBefore, "and back");

    await page.getByTestId("settings-language").selectOption("pt");
    await page.getByTestId("settings-tab-sync").getByText("Sincronização").waitFor();
    await page.getByTestId("settings-theme").selectOption("dark");
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark")), "dark theme applied");
    expect((await page.getByTestId("theme-toggle").getAttribute("title")) === "Tema claro", "the sidebar switch follows the settings");
    await page.reload();
    await page.getByTestId("lock-screen").or(page.getByTestId("workspace")).first().waitFor();
    const kept = await page.evaluate(() => [
      localStorage.getItem("quarn_locale"),
      localStorage.getItem("quarn_theme"),
      document.documentElement.classList.contains("dark"),
      document.documentElement.lang,
    ]);
    expect(kept[0] === "pt" && kept[1] === "dark" && kept[2] === true && kept[3] === "pt-BR", `language and theme kept: ${kept}`);
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real: screenshots of every settings tab, light and dark, English and Portuguese", async () => {
    for (const [theme, locale] of VARIANTS) {
      const page = await withPlugins(await newPage({ theme, locale, storage: { quarn_email: email } }));
      await openWorkspace(page, device, password);
      await openSettings(page);
      for (const tab of TABS) {
        await page.getByTestId(`settings-tab-${tab}`).click();
        await page.getByTestId(`settings-panel-${tab}`).waitFor();
        if (tab === "devices") await page.getByTestId("settings-device-row").first().waitFor();
        if (tab === "extension") await page.waitForFunction(() => document.querySelector('[data-testid="settings-extension-token"]')?.value);
        if (tab === "agents") await page.getByTestId("settings-agent-native-wizard").waitFor();
        await shot(page, `settings-${tab}-${theme}-${locale}`);
      }
      await page.context().close();
    }
  });

  await test("real: the developer screen registers an agent, shows its MCP snippets, trust, revocation and the audit rows", async () => {
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    const sent = recordCommands(page);
    await openWorkspace(page, device, password);
    await page.getByTestId("nav-developer").click();
    await page.getByTestId("developer-screen").waitFor();
    await page.getByTestId("settings-agents-panel").waitFor();
    await page.getByTestId("settings-agent-native-empty").waitFor();
    expect((await page.getByTestId("settings-agent-mcp-config").count()) === 0, "no configuration without an agent");

    // The back end asks the main screen to approve.
    const requested = page.evaluate(
      () => new Promise((resolve) => window.__PEMBERDAX__.listen("agent-register-request", (m) => resolve(m.payload ?? m))),
    );
    await page.getByTestId("settings-agent-connect-name").fill("Claude Code");
    await page.getByTestId("settings-agent-connect-start").click();
    const request = await requested;
    await page.getByTestId("settings-agent-waiting").waitFor();
    expect(await page.getByTestId("settings-agent-connect-start").isDisabled(), "no second registration while waiting");
    // The person approves in the main window's registration dialog.
    await page.getByTestId("agent-register-dialog").waitFor();
    expect((await page.getByTestId("agent-register-name").textContent()).includes("Claude Code"), "the dialog names the agent");
    await page.getByTestId("agent-register-approve").click();
    await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
    expect(typeof request.register_id === "string", "the back end asked for this registration");
    await page.getByTestId("settings-agent-row").filter({ hasText: "Claude Code" }).waitFor();
    await page.getByTestId("settings-agent-waiting").waitFor({ state: "detached" });
    const agentId = (await invoke(device, "list_agents_cmd"))[0].agent_id;
    const npx = await page.getByTestId("settings-agent-mcp-config").inputValue();
    const native = await page.getByTestId("settings-agent-native-mcp-config").inputValue();
    const expectedNpx = (await invoke(device, "generate_mcp_config_cmd", { target: "cursor", nativeAgentId: null })).config;
    expect(npx === expectedNpx, "the npx snippet is the back end's");
    expect(native.includes(agentId), "the native snippet names the agent");
    await page.getByTestId("settings-agent-mcp-copy").click();
    await page.getByTestId("settings-agent-mcp-copy").getByText("Copied").waitFor();
    expect(sent.some((c) => c.name === "write_clipboard_cmd" && c.args.text === npx), "snippet copied through the back end");

    await page.getByTestId("settings-agent-connect-target").selectOption("claude");
    await page.waitForFunction(() => document.querySelector(".mcp-config__path")?.textContent.includes("Claude"));
    const claude = (await invoke(device, "generate_mcp_config_cmd", { target: "claude", nativeAgentId: agentId })).config;
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="settings-agent-native-mcp-config"]')?.value === want,
      claude,
    );

    await invoke(device, "set_agent_trusted_cmd", { agentId, trusted: true });
    await page.getByTestId("settings-agent-audit-refresh").click();
    await page.getByTestId("settings-agent-trusted").waitFor();
    await page.getByTestId("settings-agent-audit-row").filter({ hasText: "Auto-approval turned on" }).waitFor();
    for (const [theme, locale] of VARIANTS) {
      await page.evaluate(
        ([t, l]) => {
          localStorage.setItem("quarn_theme", t);
          document.documentElement.classList.toggle("dark", t === "dark");
          localStorage.setItem("quarn_locale", l);
        },
        [theme, locale],
      );
      // A language switch reaches the screens through the settings selector.
      await page.getByTestId("nav-home").click();
      await page.getByTestId("nav-developer").click();
      await page.getByTestId("settings-agent-row").first().waitFor();
      await shot(page, `developer-${theme}-${locale}`);
      await page.getByTestId("settings-agent-audit-log").scrollIntoViewIfNeeded();
      await shot(page, `developer-audit-${theme}-${locale}`);
    }
    await page.evaluate(() => {
      localStorage.setItem("quarn_theme", "light");
      document.documentElement.classList.remove("dark");
      localStorage.setItem("quarn_locale", "en");
    });
    await page.getByTestId("nav-home").click();
    await page.getByTestId("nav-developer").click();

    const short = agentId.slice(0, 8);
    await page.getByTestId(`settings-remove-trust-${short}`).click();
    await page.getByTestId("settings-agent-trusted").waitFor({ state: "detached" });
    expect((await invoke(device, "list_trusted_agents_cmd")).length === 0, "trust withdrawn in the back end");
    await page.getByTestId("settings-agent-audit-row").filter({ hasText: "Auto-approval removed" }).waitFor();

    await page.getByTestId(`settings-revoke-agent-${short}`).click();
    await page.getByTestId("settings-agent-row").waitFor({ state: "detached" });
    await page.getByTestId("settings-agent-native-empty").waitFor();
    expect((await page.getByTestId("settings-agent-mcp-config").count()) === 0, "no configuration once the only agent is gone");
    expect((await invoke(device, "list_agents_cmd")).length === 0, "agent revoked in the back end");
    await page.getByTestId("settings-agent-audit-row").filter({ hasText: "Agent revoked" }).waitFor();
    const shownRows = await page.getByTestId("settings-agent-audit-row").count();
    const logged = await invoke(device, "read_agent_audit_log_cmd", { limit: 30 });
    expect(shownRows === logged.length, `one row per audit event: ${shownRows} vs ${logged.length}`);
    // Every action this back end wrote is one the page words.
    const shownActions = await page.getByTestId("settings-agent-audit-action").allTextContents();
    const written = new Set(logged.map((event) => event.action));
    const raw = shownActions.filter((action) => written.has(action));
    expect(raw.length === 0 && shownActions.length === logged.length, `actions shown as written: ${raw} (of ${shownActions})`);

    await page.getByTestId("developer-open-settings").click();
    await page.getByTestId("settings-panel-sync").waitFor();
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real: the master password changes, and the account is removed only after the confirmation", async () => {
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    const sent = recordCommands(page);
    await openWorkspace(page, device, password);
    await openSettings(page, "security");
    await page.getByTestId("settings-current-password").fill("not the password");
    await page.getByTestId("settings-new-password").fill(newPassword);
    await page.getByTestId("settings-confirm-password").fill(newPassword);
    await page.getByTestId("settings-change-password").click();
    await page.getByTestId("settings-message").waitFor();
    expect(!(await messageText(page)).includes("Master password updated."), "a wrong current password is refused");
    expect((await page.getByTestId("settings-new-password").inputValue()) === newPassword, "fields kept after a failure");

    await page.getByTestId("settings-current-password").fill(password);
    await page.getByTestId("settings-change-password").click();
    await page.getByText("Master password updated.").first().waitFor();
    expect((await page.getByTestId("settings-current-password").inputValue()) === "", "fields emptied");
    password = newPassword;
    await shot(page, "settings-security-changed-light-en");

    // The new password opens the vault after a lock.
    await page.getByTestId("settings-close").click();
    await page.getByTestId("sidebar-lock").click();
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();

    await openSettings(page, "security");
    await page.getByTestId("settings-remove-account").click();
    await page.getByTestId("settings-remove-account-confirmation").waitFor();
    await shot(page, "settings-remove-account-confirm-light-en");
    expect(!sent.some((c) => c.name === "remove_account_from_device_cmd"), "nothing removed before the confirmation");
    expect((await invoke(device, "is_device_ready_cmd", { email })) === true, "device still ready");
    await page.getByTestId("settings-remove-account-confirm").click();
    await page.getByTestId("auth-card-login").waitFor();
    expect((await invoke(device, "is_device_ready_cmd", { email })) === false, "the device secrets are gone");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}
