// A new cloud account keeps its Recovery Kit as a login without a site's
// password: the Security centre rates the person's logins, not the kit, and
// its Alerts card says no check has run yet rather than showing nothing. A
// check with the breach step declined answers for what it looked at.
import { expect, newPage, realBackEnd, settled, shot, test } from "../support.mjs";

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
    expect(
      (await figure("security-card-without-totp")) === "1",
      `one login without 2FA: ${await page.getByTestId("security-card-without-totp").textContent()}`,
    );
    await page.getByTestId("security-alerts-before-scan").waitFor();
    expect((await page.getByTestId("security-no-alerts").count()) === 0, "nothing is called clean before a check");
    await shot(page, "security-before-scan-light-en");

    await page.getByTestId("security-scan-button").click();
    await page.getByTestId("security-audit-score").waitFor();
    expect((await page.getByTestId("security-alerts-before-scan").count()) === 0, "the check answered");
    const findings = (await held()).security_findings.filter((f) => !f.dismissed);
    expect(
      !findings.some((f) => f.entry_id === "recovery-kit"),
      `no finding about the kit: ${JSON.stringify(findings.map((f) => [f.entry_id, f.finding_type]))}`,
    );
    expect(findings.some((f) => f.finding_type === "WeakPassword"), "the weak login is found (the scan ran)");
    await shot(page, "security-after-scan-light-en");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("real security: after Not now, Scan now runs the weak and reused scan and says what it found, in both languages", async () => {
    const base = await startHarness("security-declined");
    const password = "Harbor lantern 2026 quiet!";
    const secretKey = await invoke(base, "generate_secret_key_cmd");
    await invoke(base, "initialize_vault_cmd", { path: await invoke(base, "get_default_vault_path_cmd"), password, secretKey });
    await invoke(base, "lock_vault_cmd");
    for (const locale of ["en", "pt"]) {
      await invoke(base, "lock_vault_cmd");
      const storage = { quarn_email: "local@pemberdax", quarn_breach_consent: "" };
      const page = await withPlugins(await newPage({ locale, viewport: { width: 1274, height: 832 }, storage }));
      const sent = [];
      page.on("request", (request) => {
        if (request.url().endsWith("/invoke")) sent.push(JSON.parse(request.postData() ?? "{}").name);
      });
      await page.goto(`${base}/`);
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("local-secret-key-input").fill(secretKey);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      if (locale === "en") {
        // One login with a strong password of its own: nothing for the scan to find.
        await page.getByTestId("entry-add").click();
        await page.getByTestId("editor-name").fill("Bank");
        await page.getByTestId("editor-password").fill("Quiet harbor lantern 2026 #north");
        await page.getByTestId("editor-save").click();
        await page.getByTestId("entry-row").filter({ hasText: "Bank" }).waitFor();
      }
      await page.getByTestId("nav-security").click();
      await page.getByTestId("security-scan-button").click();
      await page.getByTestId("security-consent-decline").click();
      const found = page.getByTestId("security-no-alerts-without-breach");
      await found.waitFor();
      const expected = locale === "en" ? "No weak or reused passwords found." : "Nenhuma senha fraca ou repetida encontrada.";
      expect((await found.textContent()).trim() === expected, `${locale}: the scan's answer: ${await found.textContent()}`);
      await page.getByTestId("security-breach-off").waitFor();
      expect((await page.getByTestId("security-alerts-before-scan").count()) === 0, `${locale}: no "Choose Scan now" once a check ran`);
      expect((await page.getByTestId("security-no-alerts").count()) === 0, `${locale}: never called clean without the breach step`);
      await shot(page, `security-declined-checked-light-${locale}`);
      // Again: it runs again, still without the breach part.
      const scans = sent.filter((name) => name === "run_security_scan_cmd").length;
      await page.getByTestId("security-scan-button").click();
      await page.getByTestId("security-audit-score").waitFor();
      await settled(page);
      expect(sent.filter((name) => name === "run_security_scan_cmd").length === scans + 1, `${locale}: the second Scan now scanned`);
      expect(!sent.includes("check_breached_passwords_cmd"), `${locale}: no breach call after Not now`);
      await found.waitFor();
      // After a lock the question is not asked again, and the page says what Scan now will look for.
      await page.getByTestId("sidebar-lock").click();
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("local-secret-key-input").fill(secretKey);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      await page.getByTestId("nav-security").click();
      const before = await page.getByTestId("security-alerts-before-scan").textContent();
      expect(!/exposed|expostas/.test(before), `${locale}: no promise of a breach look: ${before}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    }
  });
}
