// Keyboard use: dialogs that hold the focus, and the main paths without a mouse.
import { expect, mockBackEnd, newPage, test } from "../support.mjs";

/** The test id of the dialog that holds the keyboard focus, "" when none does, "body" when nothing has it. */
const focusedDialog = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return "body";
    const overlay = active.closest(".ui-dialog-overlay");
    if (!overlay) return "";
    const own = [...overlay.querySelectorAll('[data-testid$="-dialog"], [data-testid$="-form"]')].find((el) => el.closest(".ui-dialog-overlay") === overlay);
    return own?.getAttribute("data-testid") ?? "a dialog";
  });
const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);

/** Tabs forwards and backwards through a dialog and checks that the focus never leaves it. */
async function expectFocusHeld(page, dialogTestId, presses = 14) {
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key);
      const holder = await focusedDialog(page);
      expect(holder === dialogTestId, `after ${i + 1} × ${key} the focus is in ${holder || "the page"}, not ${dialogTestId}`);
    }
  }
}

async function unlockedMock() {
  const mock = await mockBackEnd();
  const page = await newPage();
  await page.goto(`${mock.url}/`);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
  return page;
}

export default async function () {
  await test("keyboard: settings and import take the focus, hold it, keep the page inert, and give it back", async () => {
    const page = await unlockedMock();
    for (const [opener, dialog, close] of [
      ["sidebar-settings", "settings-dialog", "settings-close"],
      ["sidebar-import", "csv-import-dialog", "csv-import-close"],
      ["vault-create", "vault-create-form", "vault-create-close"],
    ]) {
      await page.getByTestId(opener).focus();
      await page.keyboard.press("Enter");
      await page.getByTestId(close).waitFor();
      await page.waitForTimeout(100);
      expect((await focusedDialog(page)) === dialog, `${dialog} takes the focus (it is in ${await focusedDialog(page)})`);
      expect(await page.getByTestId("search-input").evaluate((el) => el.closest("[inert]") !== null), `the page behind ${dialog} is inert`);
      await expectFocusHeld(page, dialog);
      await page.keyboard.press("Escape");
      await page.getByTestId(close).waitFor({ state: "detached" });
      expect((await focusedTestId(page)) === opener, `focus returns to ${opener} (it is on ${await focusedTestId(page)})`);
      expect((await page.locator("[inert]").count()) === 0, `the page is live again after ${dialog}`);
    }
    await page.context().close();
  });

  await test("keyboard: one Escape closes only the top dialog of a stack and keeps the form below", async () => {
    const page = await unlockedMock();
    const row = page.getByTestId("entry-row").filter({ hasText: "GitHub" }).first();
    await row.hover();
    await row.getByTestId("entry-actions-menu").click();
    await page.getByTestId("entry-action-share-user").click();
    await page.getByTestId("share-user-email").fill("bruno.lima@example.com");
    await page.getByTestId("share-user-submit").click();
    await page.getByTestId("share-confirm-dialog").waitFor();
    await page.waitForTimeout(100);
    expect((await focusedDialog(page)) === "share-confirm-dialog", `the confirmation takes the focus (${await focusedDialog(page)})`);
    await expectFocusHeld(page, "share-confirm-dialog", 6);
    await page.keyboard.press("Escape");
    await page.getByTestId("share-confirm-dialog").waitFor({ state: "detached" });
    await page.waitForTimeout(300);
    expect(await page.getByTestId("share-user-dialog").isVisible(), "the share form stays open under the closed confirmation");
    expect((await page.getByTestId("share-user-email").inputValue()) === "bruno.lima@example.com", "the half-filled form keeps its text");
    expect((await focusedDialog(page)) === "share-user-dialog", `focus is back in the share form (${await focusedDialog(page)})`);
    await page.keyboard.press("Escape");
    await page.getByTestId("share-user-dialog").waitFor({ state: "detached" });
    await page.context().close();
  });
}
