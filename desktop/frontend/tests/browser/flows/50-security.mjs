// The security centre, the authenticator and the CSV import: a tour on the
// in-page mock back end in both themes and languages, then the same screens
// on the real back end with a stand-in breach range service on loopback.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, mockBackEnd, mockCalls, newPage, realBackEnd, repo, shot, startChild, stopChild, test, VARIANTS } from "../support.mjs";

const CSV = [
  "name,url,username,password,totp,notes,type",
  "Mail,https://mail.example.com,ana@example.com,Figma2024,,,login",
  'Bank,https://bank.example.com,ana.souza,"Quiet, harbor ""lantern"" 2026",,"branch 0042\r\naccount 12-3",login',
  "Wi-Fi,,,,,Home: mare-alta-2019,note",
  ",,,,,,",
  "Only a folder,,,,,,",
].join("\r\n");

async function openWorkspace(page, url) {
  await page.goto(`${url}/`);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
}

export default async function () {
  const mock = await mockBackEnd();

  await test("mock: the security check scans, checks breaches, audits, and a dismissal removes one alert", async () => {
    const page = await newPage();
    await openWorkspace(page, mock.url);
    await page.getByTestId("nav-security").click();
    await page.getByTestId("security-centre").waitFor();
    expect(
      (await page.getByTestId("security-card-with-totp-value").textContent()) === "1",
      "with 2FA: the one login of three that has a TOTP secret; cards and notes do not count",
    );
    await page.getByTestId("security-scan-button").click();
    await page.getByTestId("security-audit-score").waitFor();
    const names = (await mockCalls(page)).map((c) => c.name).filter((n) => n.includes("secur") || n.includes("breach"));
    expect(
      JSON.stringify(names) ===
        JSON.stringify(["run_security_scan_cmd", "check_breached_passwords_cmd", "get_active_security_findings_cmd", "run_advanced_security_audit_cmd"]),
      `order of the check: ${names}`,
    );
    const types = await page.getByTestId("security-finding").evaluateAll((rows) => rows.map((row) => row.dataset.findingType));
    expect(types.filter((type) => type === "BreachedPassword").length === 2, `two breached logins: ${types}`);
    const before = types.length;
    await page.getByTestId("security-finding").first().getByTestId("security-finding-dismiss").click();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="security-finding"]').length === n - 1, before);
    expect((await mockCalls(page)).some((c) => c.name === "dismiss_security_finding_cmd"), "dismissal sent");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("mock: a failing breach step shows the check as incomplete, never as clean", async () => {
    const page = await newPage();
    await openWorkspace(page, mock.url);
    await page.getByTestId("nav-security").click();
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext(
        "check_breached_passwords_cmd",
        "Breach check incomplete: 2 of 3 logins were not checked: HIBP retornou erro HTTP: 500 Internal Server Error",
      ),
    );
    await page.getByTestId("security-scan-button").click();
    await page.getByTestId("security-audit-score").waitFor();
    // The person reads what happened and what to do, never the back end's chain.
    const banner = await page.getByTestId("security-message").textContent();
    expect(banner.startsWith("The breach check could not reach the breach service.") && !/HIBP|HTTP|retornou/.test(banner), `banner: ${banner}`);
    await page.getByTestId("security-breach-incomplete").waitFor();
    expect((await page.getByTestId("security-no-alerts").count()) === 0, "no clean state");
    await shot(page, "security-incomplete-light-en");
    await page.context().close();
  });

  await test("mock: the first check asks before any hash prefix leaves, and remembers a refusal", async () => {
    const page = await newPage({ storage: { quarn_breach_consent: "" } });
    await openWorkspace(page, mock.url);
    await page.getByTestId("nav-security").click();
    await page.getByTestId("security-scan-button").click();
    await page.getByTestId("security-consent-body").waitFor();
    expect((await page.getByTestId("security-consent-body").textContent()).includes("first 5 characters of its SHA-1 hash"), "says what leaves");
    expect(!(await mockCalls(page)).some((c) => c.name === "run_security_scan_cmd"), "nothing runs while the question is open");
    await shot(page, "security-consent-light-en");
    await page.getByTestId("security-consent-decline").click();
    await page.getByTestId("security-breach-off").waitFor();
    await page.getByTestId("security-audit-score").waitFor();
    let calls = (await mockCalls(page)).map((c) => c.name);
    expect(calls.includes("run_security_scan_cmd") && !calls.includes("check_breached_passwords_cmd"), `declined: no breach call: ${calls}`);
    expect((await page.getByTestId("security-no-alerts").count()) === 0, "a check without the breach step is never called clean");
    await page.getByTestId("security-scan-button").click();
    await page.getByTestId("security-audit-score").waitFor();
    expect((await page.getByTestId("security-consent-body").count()) === 0, "the answer is remembered");
    calls = (await mockCalls(page)).map((c) => c.name);
    expect(!calls.includes("check_breached_passwords_cmd"), "still no breach call");
    expect((await page.evaluate(() => localStorage.getItem("quarn_breach_consent"))) === "declined", "kept with the settings");
    await page.context().close();
  });

  await test("mock: an otpauth URI fills name and account; codes the page cannot show are refused", async () => {
    const page = await newPage();
    await openWorkspace(page, mock.url);
    await page.getByTestId("nav-authenticator").click();
    await page.getByTestId("authenticator-add").click();
    await page.getByTestId("authenticator-secret").fill("otpauth://totp/ACME:ana?secret=JBSWY3DPEHPK3PXP&digits=8");
    await page.getByTestId("authenticator-save").click();
    const refused = await page.getByTestId("authenticator-error").textContent();
    expect(refused.includes("8 digits"), `refused: ${refused}`);
    await page.getByTestId("authenticator-secret").fill("otpauth://totp/ACME:ana%40example.com?secret=jbswy3dpehpk3pxq&issuer=Acme%20Cloud");
    await page.getByTestId("authenticator-save").click();
    await page.getByTestId("authenticator-dialog").waitFor({ state: "detached" });
    await page.getByTestId("authenticator-detail-name").filter({ hasText: "Acme Cloud" }).waitFor();
    const saved = (await mockCalls(page)).filter((c) => c.name === "save_vault_cmd").at(-1).args.vault.entries.at(-1);
    expect(saved.name === "Acme Cloud" && saved.username === "ana@example.com" && saved.totp_secret === "JBSWY3DPEHPK3PXQ", `saved: ${JSON.stringify(saved)}`);
    expect(/^\d{3} \d{3}$/.test(await page.getByTestId("authenticator-code").textContent()), "a grouped six-digit code");
    // Editing the secret opens the item editor on that entry.
    await page.getByTestId("authenticator-edit").click();
    await page.getByTestId("editor-name").waitFor();
    expect((await page.getByTestId("editor-name").inputValue()) === "Acme Cloud", "the editor holds the authenticator's entry");
    await page.context().close();
  });

  for (const [theme, locale] of VARIANTS) {
    await test(`mock: security, authenticator and import screens look finished (${theme}, ${locale})`, async () => {
      const page = await newPage({ theme, locale });
      await openWorkspace(page, mock.url);
      await page.getByTestId("nav-security").click();
      await page.getByTestId("security-scan-button").click();
      await page.getByTestId("security-audit-score").waitFor();
      await shot(page, `security-centre-${theme}-${locale}`);

      await page.getByTestId("nav-authenticator").click();
      await page.getByTestId("authenticator-card").first().click();
      await page.getByTestId("authenticator-countdown").waitFor();
      await shot(page, `authenticator-${theme}-${locale}`);
      await page.getByTestId("authenticator-add").click();
      await page.getByTestId("authenticator-mode-existing").click();
      await page.getByTestId("authenticator-login").waitFor();
      await shot(page, `authenticator-add-${theme}-${locale}`);
      await page.getByTestId("authenticator-cancel").click();
      await page.getByTestId("authenticator-dialog").waitFor({ state: "detached" });

      await page.getByTestId("sidebar-import").click();
      await page.getByTestId("csv-import-file").setInputFiles({ name: "export.csv", mimeType: "text/csv", buffer: Buffer.from(CSV) });
      await page.getByTestId("csv-import-preview").waitFor();
      await shot(page, `csv-import-${theme}-${locale}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }

  await realFlows();
}

async function startRangeServer(work) {
  // Pemberdax's own stand-in for the range service: prefixes computed with
  // hashlib, one configured reply per password, every request logged.
  const config = join(work, "range-config.json");
  const log = join(work, "range-log.jsonl");
  writeFileSync(
    config,
    JSON.stringify({
      replies: [
        { password: "Figma2024", status: 200, body: "0000000000000000000000000000000000A:0\n{suffix}:3861\n" },
        { password: "range-fails-here", status: 500, body: "" },
      ],
    }),
  );
  writeFileSync(log, "");
  const script = join(repo, "core/tests/breach/data/range_server.py");
  const started = await startChild("/usr/bin/python3", [script, config, log], /PORT (\d+)/);
  return { child: started.child, url: `http://127.0.0.1:${started.match[1]}` };
}

async function realFlows() {
  const real = await realBackEnd();
  if (!real) return;
  const { startHarness, withPlugins, invoke } = real;
  const range = await startRangeServer(real.work);
  try {
    const base = await startHarness("security", ["--breach-range-url", range.url]);
    const email = `sec.${Date.now()}@example.com`;
    const password = "Orchard lantern 2026 river!";
    await real.register(base, email, password);
    await invoke(base, "lock_vault_cmd");
    const csvPath = join(real.work, "export.csv");
    writeFileSync(csvPath, CSV);
    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    const held = () => page.evaluate(() => window.__PEMBERDAX__.invoke("get_unlocked_vault_cmd", {}));

    await test("real: a CSV file is previewed, then imported into the vault", async () => {
      await page.goto(`${base}/`);
      await page.getByTestId("lock-screen").waitFor();
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      await page.getByTestId("sidebar-import").click();
      await page.getByTestId("csv-import-source").selectOption("bitwarden");
      await page.getByTestId("csv-import-file").setInputFiles(csvPath);
      const summary = await page.getByTestId("csv-import-summary").textContent();
      expect(summary.startsWith("Valid items: 3 of 5 rows. Left out: 2. Possible duplicates: 0."), `summary: ${summary}`);
      await page.getByTestId("csv-import-submit").click();
      await page.getByTestId("csv-import-dialog").waitFor({ state: "detached" });
      await page.getByText("3 items imported.").waitFor();
      const entries = (await held()).entries;
      const bank = entries.find((e) => e.name === "Bank");
      expect(entries.length === 3, `three entries: ${entries.map((e) => e.name)}`);
      expect(bank.password === 'Quiet, harbor "lantern" 2026' && bank.notes === "branch 0042\r\naccount 12-3", `quoted cells: ${JSON.stringify(bank)}`);
      expect(entries.find((e) => e.name === "Wi-Fi").category === "Note", "the note row is a note");
    });

    await test("real: the authenticator adds a new item and links a secret to an existing login", async () => {
      await page.getByTestId("nav-authenticator").click();
      await page.getByTestId("authenticator-empty-add").click();
      await page.getByTestId("authenticator-secret").fill("otpauth://totp/Forge:ana.dev?secret=JBSWY3DPEHPK3PXP&issuer=Forge");
      await page.getByTestId("authenticator-save").click();
      await page.getByTestId("authenticator-detail-name").filter({ hasText: "Forge" }).waitFor();
      await page.getByTestId("authenticator-add").click();
      await page.getByTestId("authenticator-mode-existing").click();
      const bankId = (await held()).entries.find((e) => e.name === "Bank").id;
      await page.getByTestId("authenticator-login").selectOption(bankId);
      await page.getByTestId("authenticator-secret").fill("gezd gnbv gy3t qojq");
      await page.getByTestId("authenticator-save").click();
      await page.getByTestId("authenticator-detail-name").filter({ hasText: "Bank" }).waitFor();
      expect((await page.getByTestId("authenticator-card").count()) === 2, "two codes listed");
      await shot(page, "real-authenticator-light-en");
      const entries = (await held()).entries;
      const forge = entries.find((e) => e.name === "Forge");
      const made = forge && forge.username === "ana.dev" && forge.totp_secret === "JBSWY3DPEHPK3PXP" && forge.category === "Login";
      expect(made, `new item: ${JSON.stringify(forge)}`);
      expect(entries.find((e) => e.id === bankId).totp_secret === "GEZDGNBVGY3TQOJQ", "secret linked to the login, spaces gone");
      expect(entries.length === 4, "the link made no new entry");
    });

    await test("real: the security check finds the breached login on the range service and a dismissal sticks", async () => {
      await page.getByTestId("nav-security").click();
      await page.getByTestId("security-scan-button").click();
      await page.getByTestId("security-audit-score").waitFor();
      await page.locator('[data-testid="security-finding"][data-finding-type="BreachedPassword"]').waitFor();
      expect((await page.getByTestId("security-message").count()) === 0, "no failure banner");
      await shot(page, "real-security-centre-light-en");
      const mail = (await held()).entries.find((e) => e.name === "Mail");
      const breached = (await held()).security_findings.filter((f) => f.finding_type === "BreachedPassword");
      expect(breached.length === 1 && breached[0].entry_id === mail.id, `one breach finding for Mail: ${JSON.stringify(breached)}`);
      const row = page.locator('[data-testid="security-finding"][data-finding-type="BreachedPassword"]');
      await row.getByTestId("security-finding-dismiss").click();
      await row.waitFor({ state: "detached" });
      const after = (await held()).security_findings.find((f) => f.id === breached[0].id);
      expect(after.dismissed === true, "dismissed in the vault");
    });

    await test("real: a range lookup failing part-way is shown as an incomplete check", async () => {
      await page.getByTestId("nav-home").click();
      await page.getByTestId("sidebar-import").click();
      await page.getByTestId("csv-import-file").setInputFiles({
        name: "more.csv",
        mimeType: "text/csv",
        buffer: Buffer.from("name,password\nLegacy,range-fails-here\n"),
      });
      await page.getByTestId("csv-import-preview").waitFor();
      await page.getByTestId("csv-import-submit").click();
      await page.getByTestId("csv-import-dialog").waitFor({ state: "detached" });
      await page.getByTestId("nav-security").click();
      await page.getByTestId("security-scan-button").click();
      await page.getByTestId("security-breach-incomplete").waitFor();
      await page.getByTestId("security-audit-score").waitFor();
      const banner = await page.getByTestId("security-message").textContent();
      expect(banner.startsWith("The breach check could not reach the breach service.") && !/HIBP|HTTP|retornou/.test(banner), `the person's text, not the chain: ${banner}`);
      expect((await page.getByTestId("security-no-alerts").count()) === 0, "never shown as clean");
      await shot(page, "real-security-incomplete-light-en");
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
    });
    await page.context().close();
  } finally {
    stopChild(range.child);
  }
}
