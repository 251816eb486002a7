// At the program's own size (1274 by 832) the first screens fit the window:
// the sign-in card, the lock screens and the local vault's card neither
// scroll nor cut their foot, also with an error shown under the form; and a
// failed save's text in the sidebar's foot leaves every row of the sidebar
// in view. The error moves no control of the form. In both languages.
import { expect, mockBackEnd, newPage, realBackEnd, settled, shot, test } from "../support.mjs";

const SIZE = { width: 1274, height: 832 };
const PASSWORD = "Harbor lantern 2026 quiet!";
const SECRET_KEY = "A3K9P-7QW2M-X8RTL-4VN6B-ZC5YH-J2DFG-9KLMP-Q7RST";

/** What scrolls on the page: each scrolling box that holds more than it shows, and the document. */
const overflowing = (page) =>
  page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("*")) {
      const { overflowY } = getComputedStyle(el);
      const scrolls = overflowY === "auto" || overflowY === "scroll";
      if (scrolls && el.scrollHeight > el.clientHeight + 1) out.push(`${el.className}: ${el.scrollHeight} in ${el.clientHeight}`);
    }
    if (document.documentElement.scrollHeight > innerHeight + 1) out.push(`the document: ${document.documentElement.scrollHeight} in ${innerHeight}`);
    return out;
  });

/** Each element that `selector` finds lies inside the window and inside every box that clips it, and nothing covers its middle. */
const outOfView = (page, selector) =>
  page.evaluate((selector) => {
    const out = [];
    for (const el of document.querySelectorAll(selector)) {
      const box = el.getBoundingClientRect();
      if (box.height === 0) continue;
      let clipped = box.top < 0 || box.bottom > innerHeight + 0.5;
      for (let up = el.parentElement; up && !clipped; up = up.parentElement) {
        if (getComputedStyle(up).overflowY === "visible") continue;
        const clip = up.getBoundingClientRect();
        clipped = box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5;
      }
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (clipped || !(hit && el.contains(hit)))
        out.push(`${el.getAttribute("data-testid") ?? el.className} (${Math.round(box.top)}-${Math.round(box.bottom)})`);
    }
    return out;
  }, selector);

async function expectFits(page, what, foot) {
  await settled(page);
  const scrolls = await overflowing(page);
  expect(scrolls.length === 0, `${what}: nothing scrolls (${scrolls.join("; ")})`);
  const hidden = await outOfView(page, foot);
  expect(hidden.length === 0, `${what}: the foot is in view (${hidden.join("; ")})`);
}

/** Where each control stands: an error shown under the form moves none of them. */
const places = (page, ids) => Promise.all(ids.map((id) => page.getByTestId(id).evaluate((el) => JSON.stringify(el.getBoundingClientRect()))));
async function expectUnmoved(page, what, ids, before) {
  const after = await places(page, ids);
  const moved = ids.filter((_, i) => before[i] !== after[i]);
  expect(moved.length === 0, `${what}: the error moved ${moved.join(", ")}`);
}

const AUTH_FOOT = ".auth-tabs, .auth-security-note, [data-testid='version-footer']";
const LOCK_FOOT = "[data-testid='use-another-account'], .auth-security-note, [data-testid='version-footer']";

export default async function () {
  const mock = await mockBackEnd();

  for (const locale of ["en", "pt"]) {
    await test(`mock (${locale}): the lock screen and the sign-in card fit the program's window, also with an error`, async () => {
      const page = await newPage({ locale, viewport: SIZE });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("lock-screen").waitFor();
      await expectFits(page, "the lock screen", LOCK_FOOT);
      const lockForm = ["master-password", "unlock-submit"];
      let before = await places(page, lockForm);
      await page.evaluate(() => window.__pemberdaxMock.failNext("unlock_cloud_vault_cmd", "Failed to unwrap account key", "wrong_credentials"));
      await page.getByTestId("master-password").fill("not the password");
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("auth-error").waitFor();
      await expectFits(page, "the lock screen with an error", `${LOCK_FOOT}, [data-testid='auth-error']`);
      await expectUnmoved(page, "the lock screen", lockForm, before);
      await shot(page, `fits-lock-error-${locale}`);

      await page.getByTestId("use-another-account").click();
      await page.getByTestId("auth-card-login").waitFor();
      await expectFits(page, "the sign-in card", AUTH_FOOT);
      // The longest of its errors: no cloud service at the product's own address.
      await page.evaluate(() => window.__pemberdaxMock.failNext("login_and_sync_vault_cmd", "Network error: Could not resolve host", "no_service"));
      await page.getByTestId("signin-email").fill("ana@example.com");
      await page.getByTestId("signin-password").fill(PASSWORD);
      await page.getByTestId("signin-secret-key").fill(SECRET_KEY);
      const signInForm = ["signin-email", "signin-secret-key", "signin-submit"];
      before = await places(page, signInForm);
      await page.getByTestId("signin-submit").click();
      await page.getByTestId("auth-error").waitFor();
      await expectFits(page, "the sign-in card with an error", `${AUTH_FOOT}, [data-testid='auth-error']`);
      await expectUnmoved(page, "the sign-in card", signInForm, before);
      await shot(page, `fits-sign-in-error-${locale}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });

    await test(`mock (${locale}): a failed save's text in the sidebar's foot leaves every row of the sidebar in view`, async () => {
      const page = await newPage({ locale, viewport: SIZE });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      const rows = await page.locator(".sidebar-scroll .quarn-sidebar-nav-item").count();
      expect(rows >= 12, `the sidebar's rows are there (${rows})`);
      await page.evaluate(() =>
        window.__pemberdaxMock.failNext("save_vault_cmd", "Failed to write vault file: No space left on device (os error 28)", "storage_full"),
      );
      await page.getByTestId("entry-row-favorite").first().click();
      await page.getByTestId("app-status").waitFor();
      await settled(page);
      const lines = await page
        .getByTestId("app-status")
        .evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
      expect(lines >= 4, `a long text, over ${lines} lines`);
      const hidden = await outOfView(page, ".sidebar-scroll .quarn-sidebar-nav-item, [data-testid='app-status'], [data-testid='sidebar-sync']");
      expect(hidden.length === 0, `every row and the text in view (${hidden.join("; ")})`);
      const wider = await page.getByTestId("app-status").evaluate((el) => el.scrollWidth > el.clientWidth);
      expect(!wider, "the text stays inside its box");
      await shot(page, `fits-sidebar-failed-save-${locale}`);
      await page.context().close();
    });
  }

  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;
  for (const locale of ["en", "pt"]) {
    await test(`real (${locale}): the first screen, the local vault's card and its lock screen fit the program's window, also with an error`, async () => {
      const fresh = await startHarness(`fits-first-${locale}`);
      let page = await withPlugins(await newPage({ locale, viewport: SIZE }));
      await page.goto(`${fresh}/`);
      await page.getByTestId("auth-card-login").waitFor();
      await expectFits(page, "the first screen", AUTH_FOOT);
      await shot(page, `fits-first-screen-${locale}`);
      await page.getByTestId("signin-email").fill("nobody@example.com");
      await page.getByTestId("signin-password").fill(PASSWORD);
      await page.getByTestId("signin-secret-key").fill(SECRET_KEY);
      await page.getByTestId("signin-submit").click();
      await page.getByTestId("auth-error").waitFor();
      await expectFits(page, "the first screen with an error", `${AUTH_FOOT}, [data-testid='auth-error']`);

      await page.getByTestId("local-choose").click();
      await page.getByTestId("local-password").fill("short");
      await page.getByTestId("local-password-confirm").fill("short");
      await page.getByTestId("local-continue").click();
      await page.getByTestId("auth-error").waitFor();
      await expectFits(page, "the local vault's card with an error", ".auth-security-note, [data-testid='version-footer'], [data-testid='auth-error']");
      await page.getByTestId("local-password").fill(PASSWORD);
      await page.getByTestId("local-password-confirm").fill(PASSWORD);
      await page.getByTestId("local-continue").click();
      await page.getByTestId("local-secret-key").waitFor();
      await expectFits(page, "the local vault's Secret Key", ".auth-security-note, [data-testid='version-footer'], [data-testid='local-create']");
      await shot(page, `fits-local-secret-key-${locale}`);
      await page.context().close();

      const local = await startHarness(`fits-lock-${locale}`);
      const key = await invoke(local, "generate_secret_key_cmd");
      await invoke(local, "initialize_vault_cmd", { path: await invoke(local, "get_default_vault_path_cmd"), password: PASSWORD, secretKey: key });
      await invoke(local, "lock_vault_cmd");
      page = await withPlugins(await newPage({ locale, viewport: SIZE }));
      await page.goto(`${local}/`);
      await page.getByTestId("local-unlock-form").waitFor();
      await expectFits(page, "the local lock screen", LOCK_FOOT);
      await page.getByTestId("master-password").fill("not the password at all");
      await page.getByTestId("local-secret-key-input").fill(key);
      const localForm = ["master-password", "local-secret-key-input", "unlock-submit"];
      const before = await places(page, localForm);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("auth-error").waitFor();
      await expectFits(page, "the local lock screen with an error", `${LOCK_FOOT}, [data-testid='auth-error']`);
      await expectUnmoved(page, "the local lock screen", localForm, before);
      await shot(page, `fits-local-lock-error-${locale}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }
}
