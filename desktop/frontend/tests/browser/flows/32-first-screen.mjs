// The first screen as a person meets it: the vault already on this computer
// comes first when the page remembers no account, a cloud account's vault
// keeps the sign-in card, the forms say in the page's own words what is
// missing (no engine bubble), and the row menu works by keyboard alone.
import { expect, mockBackEnd, newPage, realBackEnd, settled, shot, test, until, VARIANTS } from "../support.mjs";

const PASSWORD = "Harbor lantern 2026 quiet!";
const TEXTS = {
  en: {
    keySaved: "Confirm that you saved your Secret Key before creating the vault.",
    required: "Fill in this field.",
    open: "Open the vault on this computer",
  },
  pt: {
    keySaved: "Confirme que guardou sua Secret Key antes de criar o cofre.",
    required: "Preencha este campo.",
    open: "Abrir o cofre deste computador",
  },
};

const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);

/** Tab presses from the top of the page until `testId` has the focus; gives their count (0 when never reached). */
async function tabStopsTo(page, testId, most = 12) {
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  for (let presses = 1; presses <= most; presses++) {
    await page.keyboard.press("Tab");
    if ((await focused(page)) === testId) return presses;
  }
  return 0;
}

/** Every form on the page checks itself: the engine shows no bubble of its own. */
async function expectNoEngineBubbles(page, where) {
  const forms = await page.evaluate(() => [...document.querySelectorAll("form")].map((form) => form.noValidate));
  expect(forms.length > 0, `${where}: a form is on the page`);
  expect(forms.every(Boolean), `${where}: every form validates itself (${forms})`);
}

/** Waits until the page has asked what the file at the vault path is, and had its answer. */
async function fileKindAnswered(page, answered) {
  await until(() => answered.length > 0, "the vault file's kind");
  await settled(page);
  return answered[0];
}

function watchFileKind(page) {
  const answered = [];
  page.on("requestfinished", async (request) => {
    if (!request.url().endsWith("/invoke") || !request.postData()?.includes('"vault_file_kind_cmd"')) return;
    const reply = await request.response().then((r) => r?.json());
    answered.push(reply?.value);
  });
  return answered;
}

/** The local vault's lock screen filled in and sent; waits for the workspace. */
async function unlockLocal(page, secretKey) {
  await page.getByTestId("master-password").fill(PASSWORD);
  await page.getByTestId("local-secret-key-input").fill(secretKey);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
}

export default async function () {
  const mock = await mockBackEnd();

  for (const [theme, locale] of VARIANTS) {
    await test(`validation (${theme}, ${locale}): the forms name what is missing beside the field, in the page's language, with the focus on it`, async () => {
      const page = await newPage({ theme, locale });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("use-another-account").click();
      await page.getByTestId("auth-card-login").waitFor();
      await expectNoEngineBubbles(page, "sign-in");
      // Nothing typed: the e-mail is asked for first, by the page.
      await page.getByTestId("signin-submit").click();
      const problem = page.getByTestId("field-problem");
      await problem.waitFor();
      expect((await problem.textContent()) === TEXTS[locale].required, `sign-in text: ${await problem.textContent()}`);
      expect((await focused(page)) === "signin-email", `focus on the e-mail (${await focused(page)})`);
      expect((await page.getByTestId("signin-email").getAttribute("aria-invalid")) === "true", "the field is marked invalid");
      expect((await page.locator(".ui-field:has(#signin-email) [data-testid='field-problem']").count()) === 1, "the text sits in the e-mail's field");
      await shot(page, `validation-sign-in-${theme}-${locale}`);
      // Typing mends it: the text goes.
      await page.getByTestId("signin-email").fill("ana@example.com");
      await problem.waitFor({ state: "detached" });

      await page.getByTestId("local-choose").click();
      await page.getByTestId("local-step-0").waitFor();
      await page.getByTestId("local-password").fill(PASSWORD);
      await page.getByTestId("local-password-confirm").fill(PASSWORD);
      await page.getByTestId("local-continue").click();
      await page.getByTestId("local-step-1").waitFor();
      await page.getByTestId("local-secret-key").waitFor();
      await expectNoEngineBubbles(page, "local key step");
      await page.getByTestId("local-create").click();
      await problem.waitFor();
      expect((await problem.textContent()) === TEXTS[locale].keySaved, `key step text: ${await problem.textContent()}`);
      expect((await focused(page)) === "local-key-saved", `focus on the box (${await focused(page)})`);
      await shot(page, `validation-local-key-saved-${theme}-${locale}`);
      // Nothing was created; ticking the box takes the text away and creates the vault.
      await page.getByTestId("local-key-saved").check();
      await problem.waitFor({ state: "detached" });
      await page.getByTestId("local-create").click();
      await page.getByTestId("workspace").waitFor();
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }

  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke, register } = real;

  const local = await startHarness("first-screen-local");
  const secretKey = await invoke(local, "generate_secret_key_cmd");
  await invoke(local, "initialize_vault_cmd", { path: await invoke(local, "get_default_vault_path_cmd"), password: PASSWORD, secretKey });
  await invoke(local, "lock_vault_cmd");

  await test("first screen: with a local vault at the path and fresh page storage it is that vault's unlock, in both languages", async () => {
    for (const [theme, locale] of VARIANTS) {
      const page = await withPlugins(await newPage({ theme, locale }));
      const answered = watchFileKind(page);
      await page.goto(`${local}/`);
      await page.getByTestId("local-lock-screen").waitFor();
      expect((await fileKindAnswered(page, answered)) === "local", "the back end read a local vault");
      await until(async () => (await focused(page)) === "master-password", async () => `focus on the password (${await focused(page)})`);
      expect((await page.getByTestId("auth-card-local").count()) === 0, "never the create card");
      await shot(page, `first-screen-local-vault-${theme}-${locale}`);
      await page.context().close();
    }
  });

  await test("first screen: the sign-in card's way without an account opens the vault there, within the first Tab stops", async () => {
    const page = await withPlugins(await newPage({ locale: "pt" }));
    await page.goto(`${local}/`);
    await page.getByTestId("local-lock-screen").waitFor();
    await page.getByTestId("use-another-account").click();
    await page.getByTestId("auth-card-login").waitFor();
    const choose = page.getByTestId("local-choose");
    await until(
      async () => (await choose.textContent()).trim() === TEXTS.pt.open,
      async () => `the choice to open the vault ("${await choose.textContent()}")`,
    );
    const stops = await tabStopsTo(page, "local-choose");
    expect(stops > 0 && stops <= 3, `the way without an account is Tab stop ${stops}`);
    await shot(page, "first-screen-open-local-light-pt");
    await page.keyboard.press("Enter");
    await page.getByTestId("local-lock-screen").waitFor();
    expect((await page.getByTestId("local-step-0").count()) === 0, "no card to create over the vault");
    await unlockLocal(page, secretKey);
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("row menu: arrows pass over what cannot be chosen, Home and End reach the ends, Tab and Escape close it onto its button", async () => {
    // A page shows the vault the back end holds open: the last test left it open.
    await invoke(local, "lock_vault_cmd");
    const page = await withPlugins(await newPage({ storage: { quarn_email: "local@pemberdax" } }));
    await page.goto(`${local}/`);
    await page.getByTestId("local-lock-screen").waitFor();
    await unlockLocal(page, secretKey);
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Webmail (work)");
    await page.getByTestId("editor-password").fill("v8#Qm2!rLp7@wZx");
    await page.getByTestId("editor-save").click();
    const row = page.getByTestId("entry-row").filter({ hasText: "Webmail (work)" });
    await row.waitFor();
    const button = row.getByTestId("entry-actions-menu");
    await button.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const items = await menu.getByRole("menuitem").evaluateAll((all) => all.map((item) => ({ id: item.dataset.testid, disabled: item.disabled })));
    const choosable = items.filter((item) => !item.disabled).map((item) => item.id);
    // In a local vault the sharing rows are there but cannot be chosen: the walk must pass them.
    expect(items.some((item) => item.disabled), `a row that cannot be chosen is in the menu: ${JSON.stringify(items)}`);
    expect((await focused(page)) === choosable[0], `the menu starts on ${choosable[0]} (${await focused(page)})`);
    const walked = [];
    for (let step = 0; step < choosable.length; step++) {
      await page.keyboard.press("ArrowDown");
      walked.push(await focused(page));
    }
    const expected = [...choosable.slice(1), choosable[0]];
    expect(JSON.stringify(walked) === JSON.stringify(expected), `Arrow Down walks ${walked}, not ${expected}`);
    await page.keyboard.press("ArrowUp");
    expect((await focused(page)) === choosable.at(-1), `Arrow Up from the first wraps to the last (${await focused(page)})`);
    await page.keyboard.press("Home");
    expect((await focused(page)) === choosable[0], `Home (${await focused(page)})`);
    await page.keyboard.press("End");
    expect((await focused(page)) === choosable.at(-1), `End (${await focused(page)})`);
    await shot(page, "row-menu-keyboard-local-light-en");

    await page.keyboard.press("Tab");
    await menu.waitFor({ state: "detached" });
    expect(
      (await button.evaluate((element) => element === document.activeElement)) === true,
      `Tab gives the focus back to the menu's button (${await focused(page)})`,
    );
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect((await button.evaluate((element) => element === document.activeElement)) === true, `Escape gives the focus back (${await focused(page)})`);
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("first screen: a cloud account's vault at the path keeps the sign-in card", async () => {
    const cloud = await startHarness("first-screen-cloud");
    const email = `first.${Date.now()}@example.com`;
    const accountKey = await register(cloud, email, PASSWORD);
    const path = await invoke(cloud, "get_default_vault_path_cmd");
    await invoke(cloud, "sync_vault_cmd", { email, password: PASSWORD, secretKey: accountKey, serverUrl: real.cloudUrl, path, force: true });
    await invoke(cloud, "lock_vault_cmd");
    expect((await invoke(cloud, "vault_file_kind_cmd", { path })) === "cloud", "the account's vault is read as a cloud one");
    const page = await withPlugins(await newPage());
    const answered = watchFileKind(page);
    await page.goto(`${cloud}/`);
    await page.getByTestId("auth-card-login").waitFor();
    expect((await fileKindAnswered(page, answered)) === "cloud", "the page had the answer");
    expect((await page.getByTestId("auth-card-login").count()) === 1, "the sign-in card stays");
    expect((await page.getByTestId("local-choose").textContent()).trim() === "Use without an account", "the way without an account is as before");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}
