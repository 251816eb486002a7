// A new cloud account keeps its Recovery Kit as a login without a site's
// password: the Security centre rates the person's logins, not the kit, and
// its Alerts card says no check has run yet rather than showing nothing.
import { expect, newPage, realBackEnd, shot, test } from "../support.mjs";

export default async function () {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;

  await test("real security counts: the Recovery Kit is in no weak, reused or two-factor figure", async () => {
    const base = await startHarness("security-counts");
    const email = `kit.${Date.now()}@example.com`;
    const password = "Orchard lantern 2026 river!";
    const secretKey = await invoke(base, "generate_secret_key_cmd");
    await invoke(base, "register_user_cmd", {
      email,
      password,
      secretKey,
      serverUrl: real.cloudUrl,
      vaultPath: null,
      saveRecoveryKit: true,
      includeMasterPasswordInRecovery: false,
    });
    await invoke(base, "lock_vault_cmd");
    // No range service here: the breach step is declined, the scan and audit run.
    const page = await withPlugins(await newPage({ storage: { quarn_email: email, quarn_breach_consent: "declined" } }));
    const held = () => page.evaluate(() => window.__PEMBERDAX__.invoke("get_unlocked_vault_cmd", {}));
    await page.goto(`${base}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("master-password").fill(password);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    const kit = (await held()).entries.find((e) => e.id === "recovery-kit");
    expect(kit && !kit.password, "the new account keeps its kit, without the master password");
    // One real login: weak and without a second factor.
    await page.getByTestId("entry-add").click();
    await page.getByTestId("editor-name").fill("Forum");
    await page.getByTestId("editor-password").fill("forum1");
    await page.getByTestId("editor-save").click();
    await page.getByTestId("entry-row").filter({ hasText: "Forum" }).waitFor();

    await page.getByTestId("nav-security").click();
    const figure = async (id) => (await page.getByTestId(`${id}-value`).textContent()).trim();
    expect((await figure("security-card-weak")) === "1", `one weak login: ${await page.getByTestId("security-card-weak").textContent()}`);
    expect((await figure("security-card-without-totp")) === "1", `one login without 2FA: ${await page.getByTestId("security-card-without-totp").textContent()}`);
    await page.getByTestId("security-alerts-before-scan").waitFor();
    expect((await page.getByTestId("security-no-alerts").count()) === 0, "nothing is called clean before a check");
    await shot(page, "security-before-scan-light-en");

    await page.getByTestId("security-scan-button").click();
    await page.getByTestId("security-audit-score").waitFor();
    expect((await page.getByTestId("security-alerts-before-scan").count()) === 0, "the check answered");
    const findings = (await held()).security_findings.filter((f) => !f.dismissed);
    expect(!findings.some((f) => f.entry_id === "recovery-kit"), `no finding about the kit: ${JSON.stringify(findings.map((f) => [f.entry_id, f.finding_type]))}`);
    expect(findings.some((f) => f.finding_type === "WeakPassword"), "the weak login is found (the scan ran)");
    await shot(page, "security-after-scan-light-en");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });
}
