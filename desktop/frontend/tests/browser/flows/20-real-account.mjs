// Account flows on the real back end: registration with the recovery kit,
// sign-in on a second device, the unlock window, entries, lock and pairing.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, newPage, realBackEnd, settled, shot, test, until } from "../support.mjs";

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins } = real;
  const deviceA = await startHarness("device-a");
  const deviceB = await startHarness("device-b");
  const kitPath = join(real.work, "recovery-kit.html");
  const email = `ana.${Date.now()}@example.com`;
  const password = "Orchard lantern 2026 river!";
  let secretKey = "";
  // A page on the device's lock screen for the account, the unlock sent
  // (a page shows the vault the back end holds open, so it is locked first).
  const submitUnlock = async (device, account) => {
    await real.invoke(device, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ storage: { quarn_email: account } }));
    await page.goto(`${device}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    return page;
  };

  await test("real: a tab picked while the remembered account is looked up stays picked", async () => {
    // The look-up's answer is held until the person has picked a tab and typed.
    const page = await withPlugins(await newPage({ storage: { quarn_email: `later.${Date.now()}@example.com` } }));
    let release;
    const held = new Promise((done) => (release = done));
    let asked = false;
    let answered = false;
    await page.route("**/invoke", async (route) => {
      if (JSON.parse(route.request().postData() ?? "{}").name !== "is_device_ready_cmd") return route.fallback();
      asked = true;
      await held;
      await route.fallback();
    });
    page.on("requestfinished", (request) => {
      if (request.url().endsWith("/invoke") && request.postData()?.includes('"is_device_ready_cmd"')) answered = true;
    });
    await page.goto(`${deviceA}/`);
    await until(() => asked, "the device look-up");
    await page.getByTestId("auth-tab-register").click();
    await page.getByTestId("register-email").fill(email);
    release();
    await until(() => answered, "the device look-up's answer");
    await settled(page);
    expect((await page.getByTestId("register-step-0").count()) === 1, "the registration card is still shown");
    expect((await page.getByTestId("register-email").inputValue()) === email, "what was typed is kept");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real: first run registers with the recovery kit and opens an empty workspace", async () => {
    const page = await withPlugins(await newPage());
    await page.goto(`${deviceA}/`);
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("auth-tab-register").click();
    await page.getByTestId("register-email").fill(email);
    await page.getByTestId("register-password").fill(password);
    await page.getByTestId("register-password-confirm").fill(password);
    await page.getByTestId("register-continue").click();
    await page.getByTestId("register-show-secret-key").click();
    await page.getByTestId("registration-secret-key").waitFor();
    secretKey = (await page.getByTestId("registration-secret-key").textContent()).trim();
    expect(/^([A-HJ-NP-Z2-9]{5}-){7}[A-HJ-NP-Z2-9]{5}$/.test(secretKey), `Secret Key form: ${secretKey}`);
    await shot(page, "real-register-secret-key-light-en");
    await page.getByTestId("download-recovery-kit").click();
    await page.getByTestId("auth-notice").filter({ hasText: "Recovery Kit exported." }).waitFor();
    expect((await page.getByTestId("auth-error").count()) === 0, "a saved kit is a success, not an error");
    const kit = readFileSync(kitPath, "utf8");
    expect(kit.includes(secretKey) && kit.includes(email), "the kit holds the Secret Key and the e-mail");
    expect(!kit.includes(password), "the kit leaves the master password out unless asked");
    await page.getByTestId("recovery-confirmed").check();
    await page.getByTestId("register-submit").click();
    await page.getByTestId("workspace").waitFor();
    await shot(page, "real-workspace-new-account-light-en");
    expect((await page.evaluate(() => localStorage.getItem("quarn_email"))) === email, "e-mail remembered");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real: create and edit an entry, lock, unlock, and find it again", async () => {
    await real.invoke(deviceA, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    await page.goto(`${deviceA}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").fill("not the password");
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("auth-error").waitFor();
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("GitHub");
    await page.getByTestId("editor-username").fill("ana-souza");
    await page.getByTestId("editor-password").fill("t7#Lq9!vRw2@pXz4");
    await page.getByTestId("editor-url").fill("https://github.com");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-details").waitFor();
    await page.getByTestId("entry-edit").click();
    await page.getByTestId("editor-username").fill("ana-souza-dev");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-details").waitFor();
    expect((await page.getByTestId("field-username").textContent()).includes("ana-souza-dev"), "edited user name shown");
    await shot(page, "real-entry-details-light-en");
    // What the back end holds, not what the page shows.
    const held = await page.evaluate(() => window.__PEMBERDAX__.invoke("get_unlocked_vault_cmd", {}));
    const stored = held.entries.find((e) => e.name === "GitHub");
    expect(stored && stored.username === "ana-souza-dev", "saved through the back end");
    expect(stored.history.length === 1 && stored.history[0].username === "ana-souza", "one snapshot of the earlier state");
    await page.getByTestId("sidebar-lock").click();
    await page.getByTestId("lock-screen").waitFor();
    expect((await page.evaluate(() => window.__PEMBERDAX__.invoke("is_unlocked_cmd", {}))) === false, "back end locked");
    await shot(page, "real-lock-screen-light-en");
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).waitFor();
    // The background sync has uploaded the entry before the second device signs in.
    await real.uploaded(deviceA);
    await page.context().close();
  });

  await test("real: unlock window unlocks the vault the main window set up", async () => {
    const main = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    await main.goto(`${deviceA}/`);
    await main.evaluate(() => window.__PEMBERDAX__.invoke("lock_vault_cmd", {}));
    await main.getByTestId("lock-screen").waitFor();
    const page = await withPlugins(await newPage({ viewport: { width: 420, height: 560 }, storage: { quarn_email: email } }));
    await page.goto(`${deviceA}/unlock/index.html`);
    await page.getByTestId("unlock-password").waitFor();
    await shot(page, "real-unlock-window-light-en");
    await page.getByTestId("unlock-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    // The confirmation gives way to the ready line soon after: either will do.
    await page.getByText(/^(Vault unlocked\.|Ready\. The extension can use the vault\.)$/).first().waitFor();
    // The main window opens its workspace on the "vault-unlocked" event.
    await main.getByTestId("workspace").waitFor();
    await page.context().close();
    await main.context().close();
  });

  await test("real: signing in on a second data directory brings the entry over the cloud", async () => {
    const page = await withPlugins(await newPage());
    await page.goto(`${deviceB}/`);
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("signin-email").fill(email);
    await page.getByTestId("signin-password").fill("not the password");
    await page.getByTestId("signin-secret-key").fill(secretKey);
    await page.getByTestId("signin-submit").click();
    await page.getByTestId("auth-error").waitFor();
    const refused = await page.getByTestId("auth-error").textContent();
    expect(refused.startsWith("Email, master password, or Secret Key do not match"), `wrong password refused: ${refused}`);
    await page.getByTestId("signin-password").fill(password);
    await page.getByTestId("signin-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).waitFor();
    await shot(page, "real-second-device-light-en");
    await page.context().close();
  });

  await test("real: a vault file that does not open blocks the unlock, and the page says so by its kind", async () => {
    const device = await startHarness("blocked");
    const blockedEmail = `bia.${Date.now()}@example.com`;
    await real.register(device, blockedEmail, password);
    await real.invoke(device, "lock_vault_cmd");
    const vaultFile = await real.invoke(device, "get_default_vault_path_cmd");
    const garbage = "{ not a container\n";
    writeFileSync(vaultFile, garbage);
    const page = await submitUnlock(device, blockedEmail);
    await page.getByTestId("local-vault-blocked").waitFor();
    expect((await page.getByTestId("auth-error").textContent()) === "Could not read the local vault", "blocked title");
    const reason = (await page.locator(".unlock-blocked__reason").textContent()).trim();
    expect(reason === "Local vault file exists but could not be read or parsed", `the reason without the marker: ${reason}`);
    expect(readFileSync(vaultFile, "utf8") === garbage, "the refused unlock left the file as it was");
    await shot(page, "real-lock-screen-blocked-light-en");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real: a new device pairs with the QR payload once the first device approves it", async () => {
    const deviceC = await startHarness("device-c");
    const first = await submitUnlock(deviceA, email);
    await first.getByTestId("workspace").waitFor();
    const pairing = await first.evaluate(() => window.__PEMBERDAX__.invoke("create_pairing_cmd", { deviceName: "Laptop" }));
    const page = await withPlugins(await newPage());
    await page.goto(`${deviceC}/`);
    await page.getByTestId("auth-tab-pair").click();
    await page.getByTestId("signin-email").fill(email);
    // A bare id is not enough: the polling secret travels in the QR payload.
    await page.getByTestId("pairing-code").fill(pairing.pairing_id);
    await page.getByTestId("signin-password").fill(password);
    await page.getByTestId("signin-secret-key").fill(secretKey);
    await page.getByTestId("signin-submit").click();
    await page.getByText("Paste the full QR payload (includes the polling secret). The pairing_id alone is not enough.").first().waitFor();
    await page.getByTestId("pairing-code").fill(pairing.qr_payload);
    await shot(page, "real-pair-device-light-en");
    await first.evaluate((id) => window.__PEMBERDAX__.invoke("approve_pairing_cmd", { pairingId: id }), pairing.pairing_id);
    await page.getByTestId("signin-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).waitFor();
    await page.context().close();
    await first.context().close();
  });
}
