// What is at the vault path, as the first screen tells it: a file that is no
// vault is named before anything is typed, in the person's language, never
// written or deleted, with the two ways past it (another vault file, or
// setting the file aside and creating a new vault); the unlock of the local
// vault of this computer is offered only when one is there.
import { copyFileSync, existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { expect, newPage, realBackEnd, settled, shot, test, VARIANTS } from "../support.mjs";

// What another program might leave at the path; it reads as no vault at all.
const FOREIGN = "{not a vault, just a note}\n";
const PASSWORD = "Harbor lantern 2026 quiet!";
const LOCAL = "local@pemberdax";
const TITLE = { en: "This file is not a Pemberdax vault", pt: "Este arquivo não é um cofre Pemberdax" };
const WINDOW = { width: 1274, height: 832 };

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;

  // A harness whose default vault path holds the foreign file.
  const foreignDevice = async (name) => {
    const device = await startHarness(name);
    const vaultFile = await invoke(device, "get_default_vault_path_cmd");
    writeFileSync(vaultFile, FOREIGN);
    return { device, vaultFile };
  };
  const untouched = (vaultFile) => existsSync(vaultFile) && readFileSync(vaultFile, "utf8") === FOREIGN;
  const sentNames = (page) => {
    const sent = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/invoke")) sent.push(JSON.parse(request.postData() ?? "{}").name);
    });
    return sent;
  };
  const fillCreate = async (page) => {
    await page.getByTestId("local-password").fill(PASSWORD);
    await page.getByTestId("local-password-confirm").fill(PASSWORD);
    await page.getByTestId("local-continue").click();
    await page.getByTestId("local-secret-key").waitFor();
    await page.getByTestId("local-key-saved").check();
    await page.getByTestId("local-create").click();
  };

  await test("real not-a-vault: the first screen names the file before any Secret Key; set aside, a new vault is made and the file kept", async () => {
    const { device, vaultFile } = await foreignDevice("not-a-vault-create");
    const page = await withPlugins(await newPage({ viewport: WINDOW }));
    const sent = sentNames(page);
    await page.goto(`${device}/`);
    await page.getByTestId("not-a-vault").waitFor();
    const body = await page.getByTestId("not-a-vault-body").textContent();
    expect(body.includes(vaultFile), `the path is named: ${body}`);
    expect((await page.getByTestId("not-a-vault").textContent()).includes(TITLE.en), "said in the person's words");
    expect((await page.getByTestId("auth-card-login").count()) === 0, "not the sign-in card first");
    expect(!(await page.getByTestId("local-step-0").isVisible()), "no password asked for a vault that cannot be made there");
    expect((await page.getByTestId("local-secret-key").count()) === 0, "no Secret Key to write down yet");
    expect(!sent.includes("initialize_vault_cmd"), "nothing was created");
    expect(!/parse|JSON|expected ident/i.test(await page.getByTestId("auth-screen").textContent()), "no parser text reaches the screen");
    expect(untouched(vaultFile), "the file is as it was");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
    expect(focused === "not-a-vault-choose", `the first way forward has the focus, not ${focused}`);
    await shot(page, "not-a-vault-first-light-en");

    await page.getByTestId("not-a-vault-set-aside").click();
    await page.getByTestId("auth-notice").waitFor();
    const notice = await page.getByTestId("auth-notice").textContent();
    const kept = readdirSync(dirname(vaultFile)).filter((name) => name.startsWith(`${basename(vaultFile)}.not-a-vault-`));
    expect(kept.length === 1, `one file set aside beside the vault path: ${kept}`);
    const keptPath = join(dirname(vaultFile), kept[0]);
    expect(readFileSync(keptPath, "utf8") === FOREIGN, "the file set aside keeps its bytes");
    expect(notice.includes(keptPath), `the notice names where the file went: ${notice}`);
    expect(!existsSync(vaultFile), "the vault path is free for a new vault");
    expect((await page.getByTestId("not-a-vault").count()) === 0, "the panel is gone once the file is set aside");
    await page.getByTestId("local-step-0").waitFor();
    await shot(page, "not-a-vault-set-aside-light-en");

    await fillCreate(page);
    await page.getByTestId("workspace").waitFor();
    expect(readFileSync(keptPath, "utf8") === FOREIGN, "creating the new vault leaves the set-aside file alone");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real not-a-vault: from the first screen another vault file is chosen and opens; the file is never written", async () => {
    // The other vault, made by a second device at a path of the person's choosing.
    const maker = await startHarness("not-a-vault-maker");
    const otherVault = join(real.work, "chosen", "vault.db");
    const otherKey = await invoke(maker, "generate_secret_key_cmd");
    await invoke(maker, "initialize_vault_cmd", { path: otherVault, password: PASSWORD, secretKey: otherKey });
    const { device, vaultFile } = await foreignDevice("not-a-vault-open");
    const page = await withPlugins(await newPage({ locale: "pt", viewport: WINDOW }), { "plugin:dialog|open": otherVault });
    await page.goto(`${device}/`);
    await page.getByTestId("not-a-vault").waitFor();
    expect((await page.getByTestId("not-a-vault").textContent()).includes(TITLE.pt), "in Portuguese on a Portuguese screen");
    expect((await page.getByTestId("not-a-vault-body").textContent()).includes(vaultFile), "the path is named");
    await shot(page, "not-a-vault-first-light-pt");

    await page.getByTestId("not-a-vault-choose").click();
    await page.getByTestId("local-unlock-form").waitFor({ state: "visible" });
    expect((await page.getByTestId("not-a-vault").count()) === 0, "the chosen file is tried afresh");
    await page.getByTestId("master-password").fill(PASSWORD);
    await page.getByTestId("local-secret-key-input").fill(otherKey);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    expect((await invoke(device, "is_unlocked_cmd")) === true, "the chosen vault is open");
    expect(untouched(vaultFile), "the foreign file is still there, as it was");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real not-a-vault: a file that turns up after the first screen is named by the create, and again by the way without an account", async () => {
    const device = await startHarness("not-a-vault-later");
    const vaultFile = await invoke(device, "get_default_vault_path_cmd");
    const page = await withPlugins(await newPage({ viewport: WINDOW }));
    await page.goto(`${device}/`);
    await page.getByTestId("auth-card-login").waitFor();
    await settled(page);
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-step-0").waitFor();
    // Another program writes the file while the person types.
    writeFileSync(vaultFile, FOREIGN);
    await fillCreate(page);
    await page.getByTestId("not-a-vault").waitFor();
    expect(untouched(vaultFile), "the refused create left the file as it was");
    await page.getByTestId("local-back").click();
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("not-a-vault").waitFor();
    expect(!(await page.getByTestId("local-step-0").isVisible()), "named at once, before a password is asked");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real not-a-vault: a remembered local vault whose file is no vault shows the panel, not an unlock form", async () => {
    const { device, vaultFile } = await foreignDevice("not-a-vault-remembered");
    const page = await withPlugins(await newPage({ viewport: WINDOW, storage: { quarn_email: LOCAL } }));
    const sent = sentNames(page);
    await page.goto(`${device}/`);
    await page.getByTestId("not-a-vault").waitFor();
    expect(!(await page.getByTestId("local-unlock-form").isVisible()), "no password and key asked for a file that cannot open");
    expect(!sent.includes("unlock_vault_cmd"), "nothing was tried");
    expect(untouched(vaultFile), "the file is as it was");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real local offers: the local vault's unlock is offered only when one is there", async () => {
    const device = await startHarness("local-offers");
    const vaultFile = await invoke(device, "get_default_vault_path_cmd");
    // No file: the create card, and no offer to open what is not there.
    const page = await withPlugins(await newPage({ viewport: WINDOW }));
    await page.goto(`${device}/`);
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-step-0").waitFor();
    await settled(page);
    expect((await page.getByTestId("local-open-existing").count()) === 0, "no offer to open a vault that is not there");
    await shot(page, "local-create-no-vault-light-en");
    // A vault put there meanwhile (copied from another computer): the create says so, and the unlock is offered.
    const maker = await startHarness("local-offers-maker");
    const made = join(real.work, "local-offers-made", "vault.db");
    await invoke(maker, "initialize_vault_cmd", { path: made, password: PASSWORD, secretKey: await invoke(maker, "generate_secret_key_cmd") });
    copyFileSync(made, vaultFile);
    await fillCreate(page);
    await page.getByTestId("auth-error").waitFor();
    await page.getByTestId("local-open-existing").click();
    await page.getByTestId("local-lock-screen").waitFor();
    await page.context().close();

    // A remembered local vault whose file is gone: its creation, not a lock screen that cannot open.
    rmSync(vaultFile);
    for (const locale of ["en", "pt"]) {
      const again = await withPlugins(await newPage({ locale, viewport: WINDOW, storage: { quarn_email: LOCAL } }));
      const sent = sentNames(again);
      await again.goto(`${device}/`);
      await again.getByTestId("local-step-0").waitFor();
      await settled(again);
      expect((await again.getByTestId("local-lock-screen").count()) === 0, `${locale}: no lock screen for a vault that is gone`);
      expect((await again.getByTestId("local-open-existing").count()) === 0, `${locale}: no offer to open it`);
      expect(!sent.includes("unlock_vault_cmd"), `${locale}: nothing to unlock was tried`);
      await shot(again, `local-remembered-gone-light-${locale}`);
      // Back to the sign-in card: a cloud account's card, without the local vault's name in it.
      await again.getByTestId("local-back").click();
      await again.getByTestId("auth-card-login").waitFor();
      expect((await again.getByTestId("signin-email").inputValue()) === "", `${locale}: the e-mail field starts empty`);
      await again.context().close();
    }
  });

  await test("real not-a-vault: the panel on the first screen in both themes and languages", async () => {
    const { device, vaultFile } = await foreignDevice("not-a-vault-looks");
    for (const [theme, locale] of VARIANTS) {
      const page = await withPlugins(await newPage({ theme, locale, viewport: WINDOW }));
      await page.goto(`${device}/`);
      await page.getByTestId("not-a-vault").waitFor();
      expect((await page.getByTestId("not-a-vault").textContent()).includes(TITLE[locale]), `${locale}: the title`);
      await shot(page, `not-a-vault-${theme}-${locale}`);
      await page.context().close();
    }
    expect(untouched(vaultFile), "looking four times changed nothing");
  });
}
