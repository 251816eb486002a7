// A file at the vault path that is no vault, met from the first screen: the
// page names it in the person's language, never writes or deletes it, and
// offers the two ways past it: another vault file, or setting the file aside
// and creating a new vault.
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { expect, newPage, realBackEnd, shot, test, VARIANTS } from "../support.mjs";

// What another program might leave at the path; it reads as no vault at all.
const FOREIGN = "{not a vault, just a note}\n";
const PASSWORD = "Harbor lantern 2026 quiet!";
const TITLE = { en: "This file is not a Pemberdax vault", pt: "Este arquivo não é um cofre Pemberdax" };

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
  const createLocal = async (page) => {
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-password").fill(PASSWORD);
    await page.getByTestId("local-password-confirm").fill(PASSWORD);
    await page.getByTestId("local-continue").click();
    await page.getByTestId("local-secret-key").waitFor();
    await page.getByTestId("local-key-saved").check();
    await page.getByTestId("local-create").click();
  };

  await test("real not-a-vault: creating over another file names it; set aside, a new vault is made and the file kept", async () => {
    const { device, vaultFile } = await foreignDevice("not-a-vault-create");
    const page = await withPlugins(await newPage());
    await page.goto(`${device}/`);
    await createLocal(page);
    await page.getByTestId("not-a-vault").waitFor();
    const body = await page.getByTestId("not-a-vault-body").textContent();
    expect(body.includes(vaultFile), `the path is named: ${body}`);
    expect((await page.getByTestId("not-a-vault").textContent()).includes(TITLE.en), "said in the person's words");
    expect(!/parse|JSON|expected ident/i.test(await page.getByTestId("auth-screen").textContent()), "no parser text reaches the screen");
    expect(untouched(vaultFile), "the refused create left the file as it was");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
    expect(focused === "not-a-vault-choose", `the first way forward has the focus, not ${focused}`);
    await shot(page, "not-a-vault-create-light-en");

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
    await shot(page, "not-a-vault-set-aside-light-en");

    await page.getByTestId("local-create").click();
    await page.getByTestId("workspace").waitFor();
    expect(readFileSync(keptPath, "utf8") === FOREIGN, "creating the new vault leaves the set-aside file alone");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real not-a-vault: opening it offers another vault file, which then opens; the file is never written", async () => {
    // The other vault, made by a second device at a path of the person's choosing.
    const maker = await startHarness("not-a-vault-maker");
    const otherVault = join(real.work, "chosen", "vault.db");
    const otherKey = await invoke(maker, "generate_secret_key_cmd");
    await invoke(maker, "initialize_vault_cmd", { path: otherVault, password: PASSWORD, secretKey: otherKey });
    const { device, vaultFile } = await foreignDevice("not-a-vault-open");
    const page = await withPlugins(await newPage({ locale: "pt" }), { "plugin:dialog|open": otherVault });
    await page.goto(`${device}/`);
    await page.getByTestId("auth-card-login").waitFor();
    await page.getByTestId("local-choose").click();
    await page.getByTestId("local-open-existing").click();
    await page.getByTestId("master-password").fill(PASSWORD);
    await page.getByTestId("local-secret-key-input").fill(otherKey);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("not-a-vault").waitFor();
    expect((await page.getByTestId("not-a-vault").textContent()).includes(TITLE.pt), "in Portuguese on a Portuguese screen");
    expect((await page.getByTestId("not-a-vault-body").textContent()).includes(vaultFile), "the path is named");
    expect(!(await page.getByTestId("local-unlock-form").isVisible()), "no unlock form for a file that cannot open");
    expect(untouched(vaultFile), "the failed unlock left the file as it was");
    await shot(page, "not-a-vault-open-light-pt");

    await page.getByTestId("not-a-vault-choose").click();
    await page.getByTestId("local-unlock-form").waitFor({ state: "visible" });
    expect((await page.getByTestId("not-a-vault").count()) === 0, "the chosen file is tried afresh");
    await page.getByTestId("master-password").fill(PASSWORD);
    await page.getByTestId("local-secret-key-input").fill(otherKey);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    const sent = await invoke(device, "is_unlocked_cmd");
    expect(sent === true, "the chosen vault is open");
    expect(untouched(vaultFile), "the foreign file is still there, as it was");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real not-a-vault: the panel in both themes and languages", async () => {
    const { device, vaultFile } = await foreignDevice("not-a-vault-looks");
    for (const [theme, locale] of VARIANTS) {
      const page = await withPlugins(await newPage({ theme, locale }));
      await page.goto(`${device}/`);
      await createLocal(page);
      await page.getByTestId("not-a-vault").waitFor();
      expect((await page.getByTestId("not-a-vault").textContent()).includes(TITLE[locale]), `${locale}: the title`);
      await shot(page, `not-a-vault-${theme}-${locale}`);
      await page.context().close();
    }
    expect(untouched(vaultFile), "looking four times changed nothing");
  });
}
