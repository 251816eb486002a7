// A vault without an account on the real back end: created on the first
// screen, used, locked, and opened again from the lock screen and from the
// unlock window; the screens in both themes and languages.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, newPage, realBackEnd, shot, test, until, VARIANTS } from "../support.mjs";

const LOCAL = "local@pemberdax";
const WRONG = "The master password or the Secret Key does not match this vault.";
const TEXTS = {
  en: { wrong: WRONG, updated: "Master password updated." },
  pt: { wrong: "A senha mestra ou a Secret Key não corresponde a este cofre.", updated: "Senha mestra atualizada." },
};

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;
  const device = await startHarness("local");
  const vaultFile = await invoke(device, "get_default_vault_path_cmd");
  const kitPath = join(real.work, "local-recovery-kit.html");
  const password = "Harbor lantern 2026 quiet!";
  let secretKey = "";

  const openCreateCard = async (page) => {
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-step-0").waitFor();
  };
  const fillPasswords = async (page, first, second = first) => {
    await page.getByTestId("local-password").fill(first);
    await page.getByTestId("local-password-confirm").fill(second);
    await page.getByTestId("local-continue").click();
  };
  const unlockMain = async (page, typedPassword, typedKey) => {
    await page.getByTestId("master-password").fill(typedPassword);
    await page.getByTestId("local-secret-key-input").fill(typedKey);
    await page.getByTestId("unlock-submit").click();
  };

  await test("real local: first start creates a local vault with a shown Secret Key and opens the workspace", async () => {
    const page = await withPlugins(await newPage(), { "plugin:dialog|save": kitPath });
    await page.goto(`${device}/`);
    await openCreateCard(page);
    // The policy is checked before the Secret Key is shown.
    await fillPasswords(page, "short");
    expect((await page.getByTestId("auth-error").textContent()) === "The master password must have at least 12 characters.", "short password refused");
    await fillPasswords(page, password, `${password}x`);
    expect((await page.getByTestId("auth-error").textContent()) === "The passwords do not match.", "mismatch refused");
    await fillPasswords(page, password);
    await page.getByTestId("local-secret-key").waitFor();
    secretKey = (await page.getByTestId("local-secret-key").textContent()).trim();
    expect(/^([A-HJ-NP-Z2-9]{5}-){7}[A-HJ-NP-Z2-9]{5}$/.test(secretKey), `Secret Key form: ${secretKey}`);
    expect(await page.getByTestId("local-create").isEnabled(), "create enabled once the key is there");
    await page.getByTestId("local-download-recovery-kit").click();
    await page.getByTestId("auth-notice").filter({ hasText: "Recovery Kit exported." }).waitFor();
    expect((await page.getByTestId("auth-error").count()) === 0, "a saved kit is a success, not an error");
    const kit = readFileSync(kitPath, "utf8");
    expect(kit.includes(secretKey) && kit.includes(LOCAL), "the kit holds the Secret Key and the account name");
    expect(!kit.includes(password), "the kit leaves the master password out");
    expect(!kit.includes(real.cloudUrl), "a local vault's kit names no server");
    expect(!existsSync(vaultFile), "nothing written before the vault is created");
    await page.getByTestId("local-key-saved").check();
    await page.getByTestId("local-create").click();
    await page.getByTestId("workspace").waitFor();
    expect(existsSync(vaultFile), `the data directory holds the vault file ${vaultFile}`);
    expect((await page.evaluate(() => localStorage.getItem("quarn_email"))) === LOCAL, "the local account remembered");
    expect((await invoke(device, "is_unlocked_cmd")) === true, "back end unlocked");
    // A new local vault greets with its first step and never poses as a cloud account.
    await page.getByTestId("entry-welcome").waitFor();
    expect((await page.getByTestId("sidebar").textContent()).includes("Local vault"), "the sidebar says local");
    await shot(page, "local-welcome-light-en");
    await page.getByTestId("sidebar-settings").click();
    await page.getByTestId("settings-local-vault").waitFor();
    expect((await page.getByTestId("settings-sync-now").count()) === 0, "no sync action for a local vault");
    await shot(page, "local-settings-light-en");
    await page.getByTestId("settings-close").click();
    // Sharing needs a cloud account: the menu says so instead of opening a dialog that cannot work.
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Router");
    await page.getByTestId("editor-password").fill("Local-only-Passw0rd!");
    await page.getByTestId("editor-save").click();
    const routerRow = page.getByTestId("entry-row").filter({ hasText: "Router" });
    await routerRow.waitFor();
    await routerRow.hover();
    await routerRow.getByTestId("entry-actions-menu").click();
    expect(await page.getByTestId("entry-share-link-button").isDisabled(), "share link is unavailable in a local vault");
    expect(await page.getByTestId("entry-action-share-user").isDisabled(), "sharing with a user is unavailable in a local vault");
    await shot(page, "local-share-unavailable-light-en");
    await page.keyboard.press("Escape");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real local: an entry survives lock and unlock on the main window; wrong credentials are refused", async () => {
    // A page shows the vault the back end holds open: the last test left it open.
    await invoke(device, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ storage: { quarn_email: LOCAL } }));
    const sent = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/invoke")) sent.push(JSON.parse(request.postData() ?? "{}").name);
    });
    await page.goto(`${device}/`);
    // The vault is still open in the back end, but the page begins locked.
    await page.getByTestId("local-lock-screen").waitFor();
    await unlockMain(page, password, secretKey);
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Router admin");
    await page.getByTestId("editor-username").fill("admin");
    await page.getByTestId("editor-password").fill("v8#Qm2!rLp7@wZx");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-details").waitFor();
    const held = await invoke(device, "get_unlocked_vault_cmd");
    expect(held.entries.some((e) => e.name === "Router admin" && e.username === "admin"), "saved through the back end");
    const before = readFileSync(vaultFile);
    await page.getByTestId("sidebar-lock").click();
    await page.getByTestId("local-lock-screen").waitFor();
    expect((await invoke(device, "is_unlocked_cmd")) === false, "back end locked");

    await unlockMain(page, "not the password at all", secretKey);
    await page.getByTestId("auth-error").waitFor();
    expect((await page.getByTestId("auth-error").textContent()) === WRONG, "wrong password refused");
    await unlockMain(page, password, "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE-FFFFF-GGGGG-HHHHH");
    await page.getByText(WRONG).waitFor();
    await unlockMain(page, password, "");
    await page.getByText("Enter the Secret Key of this vault.").waitFor();
    expect((await invoke(device, "is_unlocked_cmd")) === false, "still locked after the refusals");
    expect(Buffer.compare(before, readFileSync(vaultFile)) === 0, "refusals leave the vault file as it was");

    // Typed by hand: lower case, blanks for dashes.
    await unlockMain(page, password, secretKey.toLowerCase().replaceAll("-", " "));
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-row").filter({ hasText: "Router admin" }).waitFor();
    // A focus while open would sync a cloud account; a local vault has no cloud to ask.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByTestId("entry-row").first().click();
    const cloud = sent.filter((name) => /restore_cloud_session|is_device_ready|sync_vault|unlock_cloud_vault|login_/.test(name));
    expect(cloud.length === 0, `no cloud commands for a local vault: ${cloud}`);
    expect(sent.includes("unlock_vault_cmd"), "opened with the local unlock");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real local: the unlock window opens the local vault, and the main window follows when shown", async () => {
    await invoke(device, "lock_vault_cmd");
    const main = await withPlugins(await newPage({ storage: { quarn_email: LOCAL } }));
    await main.goto(`${device}/`);
    await main.getByTestId("local-lock-screen").waitFor();
    const page = await withPlugins(await newPage({ viewport: { width: 420, height: 560 }, storage: { quarn_email: LOCAL } }));
    await page.goto(`${device}/unlock/index.html`);
    await page.getByTestId("unlock-secret-key").waitFor();
    await page.getByTestId("unlock-password").fill("not the password at all");
    await page.getByTestId("unlock-secret-key").fill(secretKey);
    await page.getByTestId("unlock-submit").click();
    await page.getByText(WRONG).waitFor();
    await page.getByTestId("unlock-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    // The confirmation gives way to the ready line soon after: either will do.
    await page.getByText(/^(Vault unlocked\.|Ready\. The extension can use the vault\.)$/).first().waitFor();
    expect((await invoke(device, "is_unlocked_cmd")) === true, "back end unlocked");
    // The shell shows the main window again: it gains focus.
    await main.evaluate(() => window.dispatchEvent(new Event("focus")));
    await main.getByTestId("workspace").waitFor();
    await main.getByTestId("entry-row").filter({ hasText: "Router admin" }).waitFor();
    // A page loaded after the unlock's event went by (as one loaded afresh
    // meanwhile) asks at its start, and shows the open vault.
    const late = await withPlugins(await newPage({ storage: { quarn_email: LOCAL } }));
    await late.goto(`${device}/`);
    await late.getByTestId("entry-row").filter({ hasText: "Router admin" }).waitFor();
    expect((await late.getByTestId("local-lock-screen").count()) === 0, "no lock screen over the open vault");
    expect(page.errors.length === 0 && main.errors.length === 0 && late.errors.length === 0, `page errors: ${page.errors} ${main.errors} ${late.errors}`);
    await late.context().close();
    await page.context().close();
    await main.context().close();
  });

  await test("real local: a second vault is never created over the one on this computer", async () => {
    await invoke(device, "lock_vault_cmd");
    const before = readFileSync(vaultFile);
    const page = await withPlugins(await newPage());
    await page.goto(`${device}/`);
    // The page offers the vault that is there: its lock screen, and from the sign-in card its unlock again.
    await page.getByTestId("local-lock-screen").waitFor();
    await page.getByTestId("use-another-account").click();
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-lock-screen").waitFor();
    expect((await page.getByTestId("local-step-0").count()) === 0, "no card to create a vault");
    // Asked all the same, the back end refuses and leaves the file as it was.
    const refused = await invoke(device, "initialize_vault_cmd", {
      path: vaultFile,
      password: "Another harbor 2026 lantern!",
      secretKey: await invoke(device, "generate_secret_key_cmd"),
    }).then(() => null, (error) => error.answer);
    expect(refused?.kind === "vault_exists", `refused as existing: ${JSON.stringify(refused)}`);
    expect(Buffer.compare(before, readFileSync(vaultFile)) === 0, "the vault file is unchanged");
    await unlockMain(page, password, secretKey);
    await page.getByTestId("workspace").waitFor();
    await page.context().close();
  });

  await test("real local: screenshots of the local screens in both themes and languages", async () => {
    await invoke(device, "lock_vault_cmd");
    // The first start's cards are those of a computer without a vault yet.
    const fresh = await startHarness("local-fresh");
    for (const [theme, locale] of VARIANTS) {
      const suffix = `${theme}-${locale}`;
      const page = await withPlugins(await newPage({ theme, locale }));
      await page.goto(`${fresh}/`);
      await page.getByTestId("auth-card-login").waitFor();
      await shot(page, `local-first-start-${suffix}`);
      await page.getByTestId("local-choose").click();
      await page.getByTestId("local-step-0").waitFor();
      await shot(page, `local-create-password-${suffix}`);
      await fillPasswords(page, password);
      await page.getByTestId("local-secret-key").waitFor();
      await shot(page, `local-create-secret-key-${suffix}`);
      await page.context().close();

      // With the vault there and no account remembered, the window opens on its lock screen.
      const opened = await withPlugins(await newPage({ theme, locale }));
      await opened.goto(`${device}/`);
      await opened.getByTestId("local-lock-screen").waitFor();
      await shot(opened, `local-lock-screen-${suffix}`);
      await opened.context().close();

      const unlock = await withPlugins(await newPage({ theme, locale, viewport: { width: 420, height: 560 }, storage: { quarn_email: LOCAL } }));
      await unlock.goto(`${device}/unlock/index.html`);
      await unlock.getByTestId("unlock-secret-key").waitFor();
      await shot(unlock, `local-unlock-window-${suffix}`);
      await unlock.context().close();
    }
  });
  await test("real local: a local vault's master password changes with its Secret Key, in both languages", async () => {
    const other = "Another harbour 2027 lantern!";
    // Changed in English, and back in Portuguese.
    for (const [locale, from, to] of [["en", password, other], ["pt", other, password]]) {
      await invoke(device, "lock_vault_cmd");
      const page = await withPlugins(await newPage({ locale, storage: { quarn_email: LOCAL } }));
      await page.goto(`${device}/`);
      await page.getByTestId("local-lock-screen").waitFor();
      await unlockMain(page, from, secretKey);
      await page.getByTestId("workspace").waitFor();
      await page.getByTestId("sidebar-settings").click();
      await page.getByTestId("settings-dialog").waitFor();
      await page.getByTestId("settings-tab-security").click();
      await page.getByTestId("settings-panel-security").waitFor();
      // No device keeps a local vault's Secret Key: the form asks for it.
      await page.getByTestId("settings-current-password").fill(from);
      await page.getByTestId("settings-secret-key").fill(secretKey.replace(/^...../, "AAAAA"));
      await page.getByTestId("settings-new-password").fill(to);
      await page.getByTestId("settings-confirm-password").fill(to);
      await shot(page, `local-change-password-${locale}`);
      const before = readFileSync(vaultFile);
      await page.getByTestId("settings-change-password").click();
      const message = () => page.getByTestId("settings-message").textContent();
      await until(async () => (await message()) === TEXTS[locale].wrong, async () => `the wrong Secret Key refused: ${await message()}`);
      expect(Buffer.compare(before, readFileSync(vaultFile)) === 0, "a refused change leaves the vault file as it was");
      await shot(page, `local-change-password-refused-${locale}`);
      await page.getByTestId("settings-secret-key").fill(secretKey);
      await page.getByTestId("settings-change-password").click();
      await until(async () => (await message()) === TEXTS[locale].updated, async () => `the change made: ${await message()}`);
      expect((await page.getByTestId("settings-secret-key").inputValue()) === "", "the Secret Key is not kept in the form");
      await shot(page, `local-change-password-done-${locale}`);
      // After a lock only the new password opens the vault.
      await page.getByTestId("settings-close").click();
      await page.getByTestId("sidebar-lock").click();
      await page.getByTestId("local-lock-screen").waitFor();
      await unlockMain(page, from, secretKey);
      await page.getByText(TEXTS[locale].wrong).waitFor();
      await unlockMain(page, to, secretKey);
      await page.getByTestId("workspace").waitFor();
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    }
  });

  await test("real local: a password copied just before its page is replaced is cleared by the program", async () => {
    // A back end whose secret copies last two seconds, not a minute.
    const copies = await startHarness("local-copies", ["--secret-copy-ms", "2000"]);
    const held = async () => (await fetch(`${copies}/__pemberdax_recorded`).then((r) => r.json())).clipboard;
    const key = await invoke(copies, "generate_secret_key_cmd");
    const path = await invoke(copies, "get_default_vault_path_cmd");
    await invoke(copies, "initialize_vault_cmd", { path, password, secretKey: key });
    await invoke(copies, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ storage: { quarn_email: LOCAL } }));
    await page.goto(`${copies}/`);
    await page.getByTestId("local-lock-screen").waitFor();
    await unlockMain(page, password, key);
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Router");
    await page.getByTestId("editor-password").fill("Copied-then-gone-2026!");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-details").waitFor();
    await page.getByTestId("field-password-copy").click();
    await until(async () => (await held()) === "Copied-then-gone-2026!", "the password on the clipboard");
    // The page goes at once, as the one that opened the vault does when its
    // successor takes its place.
    await page.context().close();
    const successor = await withPlugins(await newPage({ storage: { quarn_email: LOCAL } }));
    await successor.goto(`${copies}/`);
    await successor.getByTestId("workspace").waitFor();
    await until(async () => (await held()) === "", async () => `the clipboard emptied by the program: ${JSON.stringify(await held())}`);
    expect((await invoke(copies, "is_unlocked_cmd")) === true, "emptied by its timer, not by a lock");
    await successor.context().close();
  });
}
