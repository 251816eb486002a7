// Sharing: with a user through the fingerprint confirmation and the
// recipient's inbox, share links made, listed and revoked, and quick share.
// A tour on the in-page mock back end in both themes and languages, then the
// real back end: two harnesses, two accounts on the fake cloud.
import { join } from "node:path";
import { callMade, capture, expect, mockBackEnd, mockCalls, newPage, output, realBackEnd, settled, shot, test, until, VARIANTS } from "../support.mjs";

/** Opens an entry's menu action; false when the item list has no entry menu yet. */
async function entryAction(page, entryName, action) {
  const row = page.getByTestId("entry-row").filter({ hasText: entryName }).first();
  await row.waitFor();
  await row.hover();
  const menu = row.getByTestId("entry-actions-menu");
  expect((await menu.count()) > 0, `the row of ${entryName} has an entry menu`);
  await menu.click();
  if (action === "share-link") await page.getByTestId("entry-share-link-button").click();
  else if (action === "quick-share") await page.getByTestId("entry-share-quick-button").click();
  else {
    // The link dialog's "only a Pemberdax user" path leads to the same
    // dialog and needs no menu text in either language.
    await page.getByTestId("entry-share-link-button").click();
    await page.getByTestId("share-link-audience").selectOption("pemberdax");
    await page.getByTestId("share-link-continue-user").click();
  }
}

async function withClipboard(page) {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  return page;
}

const MOCK_INBOX = [
  {
    id: "c7d1e9a2-4b3f-4e8a-9c21-5f6a7b8c9d0e",
    sender_email: "bruno.lima@example.com",
    encrypted_payload: "bm9uY2U=:Y2lwaGVy",
    wrapped_key: "d3JhcHBlZA==",
    wrapped_key_nonce: "bm9uY2U=",
    ephemeral_pub: "ZXBoZW1lcmFs",
    permissions: { can_view: true, can_edit: false, can_reshare: false, show_password: true },
    item_type: "Entry",
    created_at: 1765000000,
    expires_at: 1767592000,
  },
];

export default async function () {
  const mock = await mockBackEnd();

  for (const [theme, locale] of VARIANTS) {
    const suffix = `${theme}-${locale}`;
    await test(`mock: sharing dialogs (${suffix})`, async () => {
      const page = await withClipboard(await newPage({ theme, locale }));
      await page.addInitScript((inbox) => (window.__pemberdaxMockInbox = inbox), MOCK_INBOX);
      await page.goto(`${mock.url}/`);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();

      // The inbox, with what the service says about each item.
      await page.getByTestId("share-inbox-open").click();
      await page.getByTestId("share-inbox-item").waitFor();
      expect((await page.getByTestId("share-inbox-sender").textContent()).includes("bruno.lima@example.com"), "sender shown");
      await page.getByTestId("share-inbox-note").waitFor();
      await shot(page, `share-inbox-${suffix}`);
      await page.getByTestId("share-inbox-close").click();
      await page.getByTestId("share-inbox-dialog").waitFor({ state: "detached" });

      await entryAction(page, "GitHub", "share-link");
      await page.getByTestId("share-link-dialog").waitFor();
      // The dialog asks for its links a moment after it opens and changes
      // height when they come (it is centred): a click before may land
      // beside the box.
      await callMade(page, "list_share_links_cmd");
      await settled(page);
      await page.getByTestId("share-link-expires").selectOption("14");
      await page.getByTestId("share-link-one-time").check();
      await page.getByTestId("share-link-copy").click();
      await page.getByTestId("share-link-url").waitFor();
      await page.getByTestId("share-link-row").first().waitFor();
      expect((await page.getByTestId("share-link-claims").first().textContent()) === "0/1", "one claim allowed");
      const create = (await mockCalls(page)).filter((c) => c.name === "create_share_link_cmd");
      expect(create.length === 1 && create[0].args.expiresInDays === 14 && create[0].args.maxClaims === 1 && create[0].args.showNotes === false,
        `link options: ${JSON.stringify(create)}`);
      // Copying again with the same options makes no second link.
      await page.getByTestId("share-link-copy").click();
      await settled(page);
      expect((await mockCalls(page)).filter((c) => c.name === "create_share_link_cmd").length === 1, "one link per options");
      await shot(page, `share-link-${suffix}`);
      await page.getByTestId("share-link-close").click();
      await page.getByTestId("share-link-dialog").waitFor({ state: "detached" });

      // With a user: the recipient's key is confirmed in the page's own box.
      await entryAction(page, "GitHub", "share-user");
      await page.getByTestId("share-user-email").fill("bruno.lima@example.com");
      await shot(page, `share-user-${suffix}`);
      await page.getByTestId("share-user-submit").click();
      await page.getByTestId("share-confirm-dialog").waitFor();
      expect((await page.getByTestId("share-confirm-fingerprint").getAttribute("aria-label")).startsWith("SHA256:"), "fingerprint shown");
      await shot(page, `share-confirm-${suffix}`);
      await page.getByTestId("share-confirm-accept").click();
      await page.getByTestId("share-user-dialog").waitFor({ state: "detached" });
      const calls = (await mockCalls(page)).map((c) => c.name);
      const order = ["register_share_key_cmd", "get_user_share_key_cmd", "confirm_recipient_share_key_cmd", "prepare_shared_entry_cmd", "share_with_user_cmd"];
      const tail = calls.filter((n) => order.includes(n)).slice(-5);
      expect(JSON.stringify(tail) === JSON.stringify(order), `call order: ${tail}`);

      // Quick share.
      await entryAction(page, "GitHub", "quick-share");
      await page.getByTestId("quick-share-generate").click();
      await page.getByTestId("quick-share-url").waitFor();
      const quick = (await mockCalls(page)).filter((c) => c.name === "create_share_link_cmd").at(-1);
      expect(quick.args.expiresInDays === 1 && quick.args.maxClaims === 1 && quick.args.showNotes === false, "quick link: one day, one view");
      await shot(page, `share-quick-${suffix}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }

  await test("mock: refusing the fingerprint shares nothing; an unknown recipient stops at the look-up", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await entryAction(page, "GitHub", "share-user");
    await page.getByTestId("share-user-email").fill("nobody@example.com");
    await page.getByTestId("share-user-submit").click();
    await page.getByText("Recipient not found or has no sharing key.").waitFor();
    await page.getByTestId("share-user-email").fill("carla@example.com");
    await page.getByTestId("share-user-submit").click();
    await page.getByTestId("share-confirm-cancel").click();
    await page.getByText("Sharing cancelled: recipient key not confirmed.").waitFor();
    const names = (await mockCalls(page)).map((c) => c.name);
    expect(!names.includes("confirm_recipient_share_key_cmd") && !names.includes("prepare_shared_entry_cmd") && !names.includes("share_with_user_cmd"),
      `nothing pinned or sent: ${names}`);
    await page.context().close();
  });

  await test("mock: the share-link dialog keeps its place while its list comes", async () => {
    const page = await withClipboard(await newPage());
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    const box = async (testId) => JSON.stringify(await page.getByTestId(testId).boundingBox());
    const places = async () => ({ oneTime: await box("share-link-one-time"), copy: await box("share-link-copy"), expires: await box("share-link-expires") });
    // First with no link yet, then with the one made here.
    for (const [opening, arrived] of [["empty", "share-link-list-empty"], ["one-link", "share-link-row"]]) {
      const asked = (await mockCalls(page)).filter((c) => c.name === "list_share_links_cmd").length;
      await page.evaluate(() => window.__pemberdaxMock.hold("list_share_links_cmd"));
      await entryAction(page, "GitHub", "share-link");
      await until(async () => (await mockCalls(page)).filter((c) => c.name === "list_share_links_cmd").length > asked, "the list asked for");
      await page.getByTestId("share-link-list-loading").waitFor();
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      const before = await places();
      await capture(page, join(output, `share-link-list-loading-${opening}.png`));
      await page.evaluate(() => window.__pemberdaxMock.release("list_share_links_cmd"));
      await page.getByTestId("share-link-list-loading").waitFor({ state: "detached" });
      await shot(page, `share-link-list-arrived-${opening}`);
      const after = await places();
      expect(JSON.stringify(before) === JSON.stringify(after), `nothing moved when the list came: ${JSON.stringify(before)} then ${JSON.stringify(after)}`);
      expect((await page.getByTestId(arrived).count()) > 0, `the list shows ${arrived}`);
      if (opening === "empty") {
        await page.getByTestId("share-link-copy").click();
        await page.getByTestId("share-link-row").first().waitFor();
        await settled(page);
      }
      await page.getByTestId("share-link-close").click();
      await page.getByTestId("share-link-dialog").waitFor({ state: "detached" });
    }
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke, cloudUrl } = real;
  const deviceA = await startHarness("share-a");
  const deviceB = await startHarness("share-b");
  const stamp = Date.now();
  const emailA = `sara.${stamp}@example.com`;
  const emailB = `tomas.${stamp}@example.com`;
  const password = "Quiet harbour lamp 2026!";

  const register = async (base, email) => {
    const secretKey = await invoke(base, "generate_secret_key_cmd");
    await invoke(base, "register_user_cmd", {
      email, password, secretKey, serverUrl: cloudUrl, vaultPath: null, saveRecoveryKit: false, includeMasterPasswordInRecovery: false,
    });
  };
  const openWorkspace = async (base, email) => {
    const page = await withClipboard(await withPlugins(await newPage({ storage: { quarn_email: email } })));
    await page.goto(`${base}/`);
    const lock = page.getByTestId("lock-screen");
    const workspace = page.getByTestId("workspace");
    await lock.or(workspace).first().waitFor();
    if (await lock.isVisible()) {
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("unlock-submit").click();
    }
    await workspace.waitFor();
    return page;
  };

  await test("real: two accounts, and an entry to share", async () => {
    await register(deviceA, emailA);
    await register(deviceB, emailB);
    const page = await openWorkspace(deviceA, emailA);
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Router admin");
    await page.getByTestId("editor-username").fill("admin");
    await page.getByTestId("editor-password").fill("v8#Nf2!qLz6@Rt");
    await page.getByTestId("editor-url").fill("http://192.168.0.1");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-details").waitFor();
    const menus = await page.getByTestId("entry-row").filter({ hasText: "Router admin" }).first().getByTestId("entry-actions-menu").count();
    expect(menus > 0, "the new entry's row has an entry menu");
    await page.context().close();
  });

  await test("real: sharing with a user through the confirmation box, accepted on the second desktop", async () => {
    // The recipient's desktop publishes its key when its workspace opens.
    const recipient = await openWorkspace(deviceB, emailB);
    await until(
      () =>
        invoke(deviceA, "get_user_share_key_cmd", { email: emailB, serverUrl: cloudUrl }).then(
          (key) => Boolean(key && key.fingerprint),
          () => false,
        ),
      "the recipient's desktop to publish its sharing key",
    );
    await recipient.context().close();

    const page = await openWorkspace(deviceA, emailA);
    await entryAction(page, "Router admin", "share-user");
    await page.getByTestId("share-user-email").fill(emailB);
    await page.getByTestId("share-user-submit").click();
    await page.getByTestId("share-confirm-dialog").waitFor();
    const fingerprint = await page.getByTestId("share-confirm-fingerprint").getAttribute("aria-label");
    const published = await invoke(deviceA, "get_user_share_key_cmd", { email: emailB, serverUrl: cloudUrl });
    expect(fingerprint === published.fingerprint && /^SHA256:[0-9a-f]{64}$/.test(fingerprint), `fingerprint ${fingerprint}`);
    await shot(page, "real-share-confirm-light-en");
    await page.getByTestId("share-confirm-accept").click();
    await page.getByText(`Shared with ${emailB}`).waitFor();
    // The key is pinned now: a second share asks nothing.
    expect((await invoke(deviceA, "get_user_share_key_cmd", { email: emailB, serverUrl: cloudUrl })).trusted === true, "key pinned");
    await page.context().close();

    const inbox = await openWorkspace(deviceB, emailB);
    await inbox.getByTestId("share-inbox-open").click();
    const item = inbox.getByTestId("share-inbox-item").first();
    await item.waitFor();
    expect((await item.getByTestId("share-inbox-sender").textContent()).includes(emailA), "sender as the service says");
    await shot(inbox, "real-share-inbox-light-en");
    await item.getByTestId("share-inbox-accept").click();
    await inbox.getByText("Shared item added to your vault.").waitFor();
    await inbox.getByTestId("share-inbox-close").click();
    await inbox.getByTestId("entry-row").filter({ hasText: "Router admin" }).first().waitFor();
    const held = await invoke(deviceB, "get_unlocked_vault_cmd");
    const received = held.entries.find((e) => e.name === "Router admin");
    expect(received && received.id.startsWith("shared:") && received.password === "v8#Nf2!qLz6@Rt", "received through the back end");
    expect((await invoke(deviceB, "get_share_inbox_cmd", { serverUrl: cloudUrl })).length === 0, "claimed: the inbox is empty");
    expect(inbox.errors.length === 0, `page errors: ${inbox.errors}`);
    await inbox.context().close();
  });

  await test("real: a share link is created, listed and revoked", async () => {
    const page = await openWorkspace(deviceA, emailA);
    await entryAction(page, "Router admin", "share-link");
    await page.getByTestId("share-link-dialog").waitFor();
    // What the page hands the desktop's clipboard.
    const copiedTexts = [];
    await page.route("**/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.name === "write_clipboard_cmd") copiedTexts.push(body.args.text);
      await route.fallback();
    });
    await page.getByTestId("share-link-copy").click();
    await page.getByTestId("share-link-url").waitFor();
    const url = (await page.getByTestId("share-link-url").textContent()).trim();
    const match = new RegExp(`^${cloudUrl.replace(/[.]/g, "\\.")}/share/l/([^#]+)#([A-Za-z0-9_-]{43}=)$`).exec(url);
    expect(match, `link form: ${url}`);
    // The link shows before its copy is done.
    await until(() => copiedTexts.includes(url), "the link to go to the desktop's clipboard");
    const row = page.locator(`[data-testid="share-link-row"][data-link-id="${decodeURIComponent(match[1])}"]`);
    await row.waitFor();
    await shot(page, "real-share-link-light-en");
    await row.getByTestId("share-link-revoke").click();
    await page.getByText("Link revoked.").waitFor();
    await row.waitFor({ state: "detached" });
    const links = await invoke(deviceA, "list_share_links_cmd", { serverUrl: cloudUrl });
    const listed = links.find((l) => l.id === decodeURIComponent(match[1]));
    expect(listed && listed.revoked === true, `revoked at the service: ${JSON.stringify(links)}`);
    // The link key stayed on this side.
    const log = await fetch(`${cloudUrl}/__control/requests?route=POST%20/api/share/link`).then((r) => r.json());
    expect(log.requests.every((r) => !String(r.body).includes(match[2])), "the link key never reached the service");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}
