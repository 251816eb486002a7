// The focus sync on the real back end: a change another device uploaded
// shows up in the open workspace when the window comes back into focus.
import { WAIT_MS, commandsLogged, expect, logCommands, newPage, realBackEnd, shot, test } from "../support.mjs";

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke, register, cloudUrl } = real;
  // The revision of the account's vault as the cloud holds it.
  const cloudRevision = async (email) => {
    const state = await fetch(`${cloudUrl}/__control/state`).then((r) => r.json());
    return state.accounts.find((a) => a.email === email)?.vault.revision;
  };

  await test("real: a focus brings in what another device uploaded, with no password asked", async () => {
    const here = await startHarness("focus-here");
    const there = await startHarness("focus-there");
    const email = `focus.${Date.now()}@example.com`;
    const password = "Orchard lantern 2026 river!";
    const secretKey = await register(here, email, password);
    await invoke(here, "lock_vault_cmd");

    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    await page.addInitScript(logCommands);
    const focusSyncs = () => commandsLogged(page, "sync_vault_cmd");
    await page.goto(`${here}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();

    // The other device signs in, saves an entry and uploads it.
    await invoke(there, "login_and_sync_vault_cmd", { email, password, secretKey, serverUrl: cloudUrl, path: null });
    const vault = await invoke(there, "get_unlocked_vault_cmd");
    vault.entries.push({
      id: crypto.randomUUID(),
      name: "Saved on the other device",
      category: "Login",
      username: "ana",
      password: "t7#Lq9!vRw2@pXz4",
      updated_at: new Date().toISOString(),
    });
    const uploaded = await cloudRevision(email);
    await invoke(there, "save_vault_cmd", { vault });
    // Its own sync, with the key it holds, returns once the change is in the
    // cloud. A new revision alone would not say so: a sign-in or an unlock
    // of either device may upload first on a slow machine.
    await invoke(there, "sync_vault_cmd", { email, password: null, secretKey: null, serverUrl: cloudUrl, path: null, force: false });
    expect((await cloudRevision(email)) !== uploaded, "the other device's sync uploaded its change");

    const row = page.getByTestId("entry-row").filter({ hasText: "Saved on the other device" });
    expect((await row.count()) === 0, "not shown before the focus");
    expect((await focusSyncs()).length === 0, `no focus sync yet: ${JSON.stringify(await focusSyncs())}`);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => window.__invokeLog.some((c) => c.name === "sync_vault_cmd" && c.answer), null, { timeout: WAIT_MS });
    const [sync] = await focusSyncs();
    expect(sync.answer.ok === true, `the focus sync ran: ${JSON.stringify(sync.answer)}`);
    await row.waitFor();
    await shot(page, "real-focus-sync-light-en");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}
