// Browser flows on Debian's Chromium. With the loopback harness built (the
// real back end) and the fake cloud, the account flows run against them;
// the in-page mock back end covers the rest and the screenshot tour.
//   PEMBERDAX_HARNESS=/path/to/pemberdax_harness  (else build*/desktop/tests/harness is searched)
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStaticServer } from "./static-server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "../..");
const repo = resolve(frontend, "../..");
const dist = join(frontend, "dist");
const output = join(frontend, "test-output");
mkdirSync(output, { recursive: true });
for (const name of readdirSync(output)) if (name.startsWith("failure-")) rmSync(join(output, name));

if (!existsSync(join(dist, "index.html"))) {
  console.error("dist/ is missing: run `npm run build` first");
  process.exit(2);
}

const results = [];
const openPages = new Set();
async function test(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    for (const [index, page] of [...openPages].entries()) {
      if (page.isClosed()) continue;
      const slug = name.replace(/[^a-z0-9]+/gi, "-").slice(0, 40);
      await page.screenshot({ path: join(output, `failure-${slug}-${index}.png`) }).catch(() => undefined);
      const alert = await page.getByRole("alert").allTextContents().catch(() => []);
      if (alert.length) console.log(`     on screen: ${alert.join(" | ")}`);
    }
    console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").slice(0, 6).join("\n     ")}`);
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function findHarness() {
  if (process.env.PEMBERDAX_HARNESS) return existsSync(process.env.PEMBERDAX_HARNESS) ? process.env.PEMBERDAX_HARNESS : null;
  const found = readdirSync(repo)
    .filter((name) => name.startsWith("build"))
    .map((name) => join(repo, name, "desktop/tests/harness/pemberdax_harness"))
    .filter((path) => existsSync(path))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return found[0] ?? null;
}

/** Starts a child and resolves with the first stdout line matching the pattern. */
function startChild(command, args, pattern, options = {}) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    let buffer = "";
    let errors = "";
    const timer = setTimeout(() => reject(new Error(`${command} did not start: ${errors}`)), 20_000);
    child.stdout.on("data", (chunk) => {
      buffer += chunk;
      const match = pattern.exec(buffer);
      if (match) {
        clearTimeout(timer);
        resolveStart({ child, match });
      }
    });
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${command} exited with ${code}: ${errors}`));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null) return;
  child.kill("SIGTERM");
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
const VARIANTS = [
  ["light", "en"],
  ["dark", "en"],
  ["light", "pt"],
  ["dark", "pt"],
];

async function newPage({ theme = "light", locale = "en", viewport = { width: 1280, height: 800 }, storage = {}, init } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion: "reduce" });
  await context.addInitScript(
    ({ theme, locale, storage }) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      localStorage.setItem("quarn_theme", theme);
      localStorage.setItem("quarn_locale", locale);
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    },
    { theme, locale, storage },
  );
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  openPages.add(page);
  page.on("close", () => openPages.delete(page));
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  return page;
}

async function shot(page, name) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(output, `${name}.png`) });
}

const mockCalls = (page) => page.evaluate(() => window.__pemberdaxMock.calls());

// ---------------------------------------------------------------------------
// In-page mock back end: behaviour that needs events the harness cannot emit,
// and a tour of every screen in both themes and both languages.
const mock = await startStaticServer(dist);
try {
  await test("mock: the main window boots from the splash to the lock screen and unlocks", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    expect((await page.locator("#boot-splash").count()) === 0, "the boot splash is removed");
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    expect((await page.getByTestId("entry-row").count()) === 6, "six sample entries");
    expect(page.errors.length === 0, `page errors: ${page.errors}`);
    await page.context().close();
  });

  await test("mock: an extension pairing is approved only by a click, and shows origin and id", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "9f3c2a1b", origin: "chrome-extension://abcdefgh" }));
    await page.getByTestId("pairing-request").waitFor();
    expect((await page.getByTestId("pairing-origin").textContent()) === "chrome-extension://abcdefgh", "origin shown");
    expect((await page.getByTestId("pairing-id").textContent()) === "9f3c2a1b", "id shown");
    await page.waitForTimeout(300);
    let calls = await mockCalls(page);
    expect(!calls.some((c) => c.name === "approve_bridge_pairing_cmd"), "nothing approved before the click");
    await shot(page, "pairing-request-light-en");
    await page.getByTestId("pairing-approve").click();
    await page.getByTestId("pairing-request").waitFor({ state: "detached" });
    calls = await mockCalls(page);
    const approvals = calls.filter((c) => c.name === "approve_bridge_pairing_cmd");
    expect(approvals.length === 1 && approvals[0].args.pairingId === "9f3c2a1b", `one approval: ${JSON.stringify(approvals)}`);
    // Dismissing leaves the next request unapproved.
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "second" }));
    await page.getByTestId("pairing-dismiss").click();
    await page.waitForTimeout(200);
    calls = await mockCalls(page);
    expect(calls.filter((c) => c.name === "approve_bridge_pairing_cmd").length === 1, "a dismissed pairing is not approved");
    await page.context().close();
  });

  await test("mock: a save right after a background sync keeps what the sync brought", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("entry-row").first().click();
    await page.getByTestId("entry-favorite").waitFor();
    await page.evaluate(() => {
      window.__pemberdaxMock.syncIn({ id: "from-other-device", name: "Synced elsewhere", category: "Login", vault_id: "personal", updated_at: new Date().toISOString(), deleted_at: null, history: [] });
      window.__pemberdaxMock.emit("vault-synced");
    });
    // No wait: the favourite toggle saves while the reload is still pending.
    await page.getByTestId("entry-favorite").click();
    await page.getByTestId("entry-row").filter({ hasText: "Synced elsewhere" }).waitFor();
    await page.waitForTimeout(200);
    const saves = (await mockCalls(page)).filter((c) => c.name === "save_vault_cmd");
    expect(saves.length === 1, `one save: ${saves.length}`);
    expect(saves[0].args.vault.entries.some((e) => e.id === "from-other-device"), "the save carries the synced entry");
    await page.context().close();
  });

  await test("mock: registration sends the shown Secret Key, then syncs with it; sign-in asks for a Secret Key first", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("use-another-account").click();
    await page.getByTestId("signin-email").fill("ana.souza@example.com");
    await page.getByTestId("signin-password").fill("whatever");
    await page.getByTestId("signin-secret-key").evaluate((input) => input.removeAttribute("required"));
    await page.getByTestId("signin-submit").click();
    expect((await page.getByTestId("auth-error").textContent()) === "Enter your Secret Key.", "Secret Key asked for");
    expect(!(await mockCalls(page)).some((c) => c.name === "login_and_sync_vault_cmd"), "no sign-in call without a Secret Key");
    await page.getByTestId("auth-tab-register").click();
    await page.getByTestId("register-email").fill("novo@example.com");
    await page.getByTestId("register-password").fill("Long unique phrase 2026!");
    await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026!");
    await page.getByTestId("register-continue").click();
    await page.getByTestId("register-show-secret-key").click();
    const shown = (await page.getByTestId("registration-secret-key").textContent()).trim();
    expect(await page.getByTestId("register-submit").isEnabled(), "submit enabled once the key exists");
    await page.getByTestId("recovery-confirmed").check();
    await page.getByTestId("register-submit").click();
    await page.getByTestId("workspace").waitFor();
    const calls = await mockCalls(page);
    const register = calls.find((c) => c.name === "register_user_cmd");
    const sync = calls.filter((c) => c.name === "sync_vault_cmd").at(-1);
    expect(register.args.secretKey === shown && register.args.email === "novo@example.com", JSON.stringify(register.args));
    expect(register.args.saveRecoveryKit === true && register.args.includeMasterPasswordInRecovery === false, "check boxes sent");
    expect(sync.args.secretKey === shown && sync.args.force === true && sync.args.password === "Long unique phrase 2026!", JSON.stringify(sync.args));
    expect((await page.evaluate(() => localStorage.getItem("quarn_email"))) === "novo@example.com", "e-mail stored");
    await page.context().close();
  });

  await test("mock: lock and unlock keep the working copy; a lock event resets the workspace", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("entry-row").first().click();
    await page.getByTestId("entry-details").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.emit("vault-locked"));
    await page.getByTestId("lock-screen").waitFor();
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    expect((await page.getByTestId("entry-details").count()) === 0, "selection cleared by the lock");
    await page.context().close();
  });

  await test("mock: the update notice offers the version, and a failed install shows its error and re-enables", async () => {
    const page = await newPage({
      init: () => {
        window.__pemberdaxMockUpdate = { rid: 1, version: "0.2.0", date: "2026-12-01T10:00:00Z", body: "Faster unlock.\nNew authenticator screen." };
      },
    });
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("update-notice").waitFor({ timeout: 8000 });
    await shot(page, "update-notice-light-en");
    await page.getByTestId("update-install").click();
    await page.getByTestId("app-status").waitFor();
    expect((await page.getByTestId("app-status").textContent()).includes("signature"), "install error in the status line");
    expect(await page.getByTestId("update-install").isEnabled(), "buttons enabled again");
    await page.getByTestId("update-later").click();
    await page.getByTestId("update-notice").waitFor({ state: "detached" });
    await page.context().close();
  });

  await test("mock: unlock window without an account asks only whether the vault is open", async () => {
    const page = await newPage({ viewport: { width: 420, height: 560 } });
    await page.goto(`${mock.url}/unlock/index.html`);
    await page.getByText("Open Pemberdax").waitFor();
    await page.waitForTimeout(200);
    const names = (await mockCalls(page)).map((c) => c.name);
    expect(names.every((name) => name === "is_unlocked_cmd") && names.length >= 1, names.join());
    await page.getByText("Open Pemberdax").click();
    await page.waitForTimeout(100);
    expect((await mockCalls(page)).some((c) => c.name === "open_main_window_cmd"), "the button opens the main window");
    await page.context().close();
  });

  await test("mock: unlock window runs a waiting agent request only for the unlock that showed it", async () => {
    const page = await newPage({ viewport: { width: 420, height: 620 }, storage: { quarn_email: "ana.souza@example.com" } });
    await page.goto(`${mock.url}/unlock/index.html`);
    await page.getByTestId("unlock-password").waitFor();
    await page.getByTestId("unlock-submit").click();
    expect((await page.getByRole("alert").textContent()) === "Enter your master password.", "blank password refused");
    await page.evaluate(() =>
      window.__pemberdaxMock.emit("agent-unlock-request", {
        request_id: "r1", agent_id: "a1", agent_name: "Cursor", command: "npm", args: ["run", "deploy"], cwd: "/work",
        domain: null, entry_ref: null, env_keys: ["QUARN_PASSWORD", "QUARN_USERNAME"], created_at: 1,
      }),
    );
    await page.getByTestId("agent-unlock-request").waitFor();
    const section = await page.getByTestId("agent-unlock-request").textContent();
    expect(section.includes("[no reference]") && section.includes("npm run deploy") && section.includes("QUARN_PASSWORD, QUARN_USERNAME"), section);
    expect((await page.getByTestId("unlock-submit").textContent()) === "Unlock and run", "button names the run");
    await shot(page, "unlock-window-agent-light-en");
    await page.getByTestId("unlock-password").fill("wrong");
    await page.getByTestId("unlock-submit").click();
    await page.getByRole("alert").waitFor();
    expect((await page.getByTestId("unlock-password").inputValue()) === "wrong", "password kept after a failure");
    await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
    await page.getByTestId("unlock-submit").click();
    await page.getByText("Request authorized and executed.").waitFor();
    const calls = await mockCalls(page);
    const runs = calls.filter((c) => c.name === "approve_agent_request_after_unlock_cmd");
    expect(runs.length === 1 && runs[0].args.requestId === "r1", JSON.stringify(runs));
    // A request that arrives once the vault is open waits for a click.
    await page.evaluate(() =>
      window.__pemberdaxMock.emit("agent-unlock-request", { request_id: "r2", agent_id: "a1", agent_name: "Cursor", command: "ls", args: [], domain: "github.com", entry_ref: null, env_keys: [] }),
    );
    await page.getByTestId("agent-unlock-approve").waitFor();
    await page.waitForTimeout(300);
    expect((await mockCalls(page)).filter((c) => c.name === "approve_agent_request_after_unlock_cmd").length === 1, "not run without consent");
    await page.getByTestId("agent-unlock-deny").click();
    await page.waitForTimeout(200);
    expect((await mockCalls(page)).some((c) => c.name === "deny_agent_request_cmd" && c.args.requestId === "r2"), "denied on click");
    await page.context().close();
  });

  await test("mock: a blocked local vault offers the way out; a device without its Secret Key goes back to sign-in", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.failNext("unlock_cloud_vault_cmd", "LOCAL_VAULT_BLOCKED:  Local vault file exists but could not be read or parsed "));
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("local-vault-blocked").waitFor();
    expect((await page.getByTestId("auth-error").textContent()) === "Could not read the local vault", "blocked title");
    expect((await page.getByTestId("local-vault-blocked").textContent()).includes("Local vault file exists but could not be read or parsed"), "reason shown");
    await shot(page, "lock-screen-blocked-light-en");
    await page.getByText("Replace with the remote vault").click();
    await page.getByTestId("password-prompt-input").fill("quiet-harbor-lantern-42");
    await page.getByTestId("password-prompt-submit").click();
    await page.getByText("Local vault replaced. Try unlocking again. (").waitFor();
    const replace = (await mockCalls(page)).find((c) => c.name === "replace_local_vault_from_remote_cmd");
    expect(replace.args.password === "quiet-harbor-lantern-42" && replace.args.email === "ana.souza@example.com", JSON.stringify(replace.args));
    expect((await page.getByTestId("local-vault-blocked").count()) === 0, "box cleared");
    await page.evaluate(() =>
      window.__pemberdaxMock.failNext("unlock_cloud_vault_cmd", 'Este dispositivo ainda nao tem a Secret Key salva. Use "Usar outra conta" e entre com email, senha e Secret Key uma vez.'),
    );
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("auth-card-login").waitFor();
    expect((await page.getByTestId("auth-error").textContent()).startsWith("Could not restore the session on this device."), "session restore text");
    expect((await page.getByTestId("signin-email").inputValue()) === "ana.souza@example.com", "e-mail kept");
    await page.context().close();
  });

  await test("mock: activity reports and focus syncs are spaced out while unlocked", async () => {
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    for (let i = 0; i < 5; i++) await page.mouse.click(640, 700);
    await page.keyboard.press("Shift");
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForTimeout(300);
    const calls = await mockCalls(page);
    expect(calls.filter((c) => c.name === "record_user_activity_cmd").length === 1, "one activity report for a burst of input");
    const syncs = calls.filter((c) => c.name === "sync_vault_cmd");
    expect(syncs.length === 1 && syncs[0].args.force === false && syncs[0].args.password === null, `one focus sync: ${JSON.stringify(syncs)}`);
    await page.context().close();
  });

  await test("mock: a pairing that reaches the unlock window waits for the unlock, then for a click", async () => {
    const page = await newPage({ viewport: { width: 420, height: 640 }, storage: { quarn_email: "ana.souza@example.com" } });
    await page.goto(`${mock.url}/unlock/index.html`);
    await page.getByTestId("unlock-password").waitFor();
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "first" }));
    await page.evaluate(() => window.__pemberdaxMock.emit("pairing-request", { pairing_id: "second", origin: "chrome-extension://pemberdax" }));
    await page.getByTestId("pairing-request").waitFor();
    expect((await page.getByTestId("pairing-approve").count()) === 0, "no approval before the unlock");
    await page.getByTestId("unlock-password").fill("quiet-harbor-lantern-42");
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("pairing-approve").waitFor();
    await shot(page, "unlock-window-pairing-light-en");
    expect(!(await mockCalls(page)).some((c) => c.name === "approve_bridge_pairing_cmd"), "unlocking alone approves nothing");
    await page.getByTestId("pairing-approve").click();
    await page.getByTestId("pairing-request").waitFor({ state: "detached" });
    const approvals = (await mockCalls(page)).filter((c) => c.name === "approve_bridge_pairing_cmd");
    expect(approvals.length === 1 && approvals[0].args.pairingId === "second", `only the later pairing: ${JSON.stringify(approvals)}`);
    await page.context().close();
  });

  await test("mock: the unlock window loads no screen code and no font files; bytes and time to interactive", async () => {
    const measure = async (path, ready) => {
      const page = await newPage({ viewport: { width: 420, height: 560 }, storage: { quarn_email: "ana.souza@example.com" } });
      const loaded = [];
      page.on("response", async (response) => {
        const body = await response.body().catch(() => Buffer.alloc(0));
        loaded.push({ url: new URL(response.url()).pathname, bytes: body.length });
      });
      const started = Date.now();
      await page.goto(`${mock.url}${path}`);
      await page.getByTestId(ready).waitFor();
      const interactiveMs = Date.now() - started;
      await page.waitForTimeout(300);
      await page.context().close();
      return { loaded, bytes: loaded.reduce((sum, r) => sum + r.bytes, 0), interactiveMs };
    };
    const unlock = await measure("/unlock/index.html", "unlock-password");
    const main = await measure("/", "lock-screen");
    const names = unlock.loaded.map((r) => r.url);
    expect(!names.some((n) => /\/assets\/screens-/.test(n)), `screen code in the unlock window: ${names}`);
    expect(!names.some((n) => n.endsWith(".woff2")), `font files in the unlock window: ${names}`);
    const ratio = (unlock.bytes / main.bytes).toFixed(2);
    console.log(`     unlock window: ${unlock.bytes} bytes, interactive after ${unlock.interactiveMs} ms; main window: ${main.bytes} bytes, ${main.interactiveMs} ms; bytes ratio ${ratio}`);
  });

  await test("mock: screenshots of every screen in light and dark, English and Portuguese", async () => {
    for (const [theme, locale] of VARIANTS) {
      const suffix = `${theme}-${locale}`;
      const page = await newPage({ theme, locale });
      await page.goto(`${mock.url}/`);
      await page.getByTestId("lock-screen").waitFor();
      expect((await page.evaluate(() => document.documentElement.classList.contains("dark"))) === (theme === "dark"), "theme class");
      expect((await page.evaluate(() => document.documentElement.lang)) === (locale === "pt" ? "pt-BR" : "en"), "document language");
      await shot(page, `lock-screen-${suffix}`);
      await page.setViewportSize({ width: 760, height: 800 });
      await shot(page, `lock-screen-narrow-${suffix}`);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
      await shot(page, `workspace-${suffix}`);
      await page.getByTestId("entry-row").first().click();
      await page.getByTestId("totp-card").waitFor();
      await shot(page, `entry-details-${suffix}`);
      await page.getByTestId("entry-edit").click();
      await shot(page, `entry-editor-${suffix}`);
      await page.getByTestId("editor-cancel").click();
      await page.getByTestId("vault-create").click();
      await page.getByTestId("vault-name-input").waitFor();
      await shot(page, `create-vault-dialog-${suffix}`);
      await page.getByTestId("vault-create-close").click();
      await page.getByTestId("search-input").fill("zzz");
      await shot(page, `workspace-empty-search-${suffix}`);
      await page.getByTestId("sidebar-lock").click();
      await page.getByTestId("lock-screen").waitFor();
      await page.getByTestId("use-another-account").click();
      await page.getByTestId("auth-card-login").waitFor();
      await shot(page, `sign-in-${suffix}`);
      await page.getByTestId("auth-tab-pair").click();
      await shot(page, `pair-device-${suffix}`);
      await page.getByTestId("auth-tab-register").click();
      await page.getByTestId("register-email").fill("novo@example.com");
      await page.getByTestId("register-password").fill("Long unique phrase 2026!");
      await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026?");
      await shot(page, `register-step-1-${suffix}`);
      await page.getByTestId("register-continue").click();
      await page.getByTestId("auth-error").waitFor();
      await shot(page, `register-mismatch-${suffix}`);
      await page.getByTestId("register-password-confirm").fill("Long unique phrase 2026!");
      await page.getByTestId("register-continue").click();
      await page.getByTestId("register-step-1").waitFor();
      await shot(page, `register-step-2-${suffix}`);
      await page.getByTestId("register-show-secret-key").click();
      await page.getByTestId("registration-secret-key").waitFor();
      await shot(page, `register-step-3-${suffix}`);
      await page.context().close();

      const unlock = await newPage({ theme, locale, viewport: { width: 420, height: 560 }, storage: { quarn_email: "ana.souza@example.com" } });
      await unlock.goto(`${mock.url}/unlock/index.html`);
      await unlock.getByTestId("unlock-password").waitFor();
      await shot(unlock, `unlock-window-${suffix}`);
      await unlock.context().close();
      const setup = await newPage({ theme, locale, viewport: { width: 420, height: 560 } });
      await setup.goto(`${mock.url}/unlock/index.html`);
      await setup.getByText(locale === "pt" ? "Abrir Pemberdax" : "Open Pemberdax").waitFor();
      await shot(setup, `unlock-window-setup-${suffix}`);
      await setup.context().close();
    }
  });
} finally {
  await mock.close();
}

// ---------------------------------------------------------------------------
// The real back end through the loopback harness, with the fake cloud.
const harness = findHarness();
if (!harness) {
  console.log("skip real back end: no pemberdax_harness built (set PEMBERDAX_HARNESS or build it)");
} else {
  const work = mkdtempSync(join(tmpdir(), "pdx-frontend-"));
  const children = [];
  try {
    const cloudScript = join(repo, "core/tests/cloud/fake_cloud/fake_cloud.py");
    const cloud = await startChild("/usr/bin/python3", [cloudScript], /PORT (\d+)/);
    children.push(cloud.child);
    const cloudUrl = `http://127.0.0.1:${cloud.match[1]}`;
    const startHarness = async (name) => {
      mkdirSync(join(work, name), { recursive: true });
      const started = await startChild(
        harness,
        ["--static", dist, "--cloud-url", cloudUrl, "--data-dir", join(work, name)],
        /harness: listening on (http:\/\/127\.0\.0\.1:\d+)/,
      );
      children.push(started.child);
      return started.match[1];
    };
    const deviceA = await startHarness("device-a");
    // The account flows need the cloud commands; a harness built before they
    // landed answers "not available yet", and the flows wait for a later build.
    const needed = ["register_user_cmd", "login_and_sync_vault_cmd", "unlock_cloud_vault_cmd", "sync_vault_cmd", "save_vault_cmd", "lock_vault_cmd"];
    const missing = [];
    for (const name of needed) {
      const answer = await fetch(`${deviceA}/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name, args: { email: "probe@example.com", password: "", secretKey: "", serverUrl: "http://127.0.0.1:1", path: null, saveRecoveryKit: false, includeMasterPasswordInRecovery: false, force: false } }),
      }).then((r) => r.json());
      if (!answer.ok && /not available yet/.test(String(answer.error))) missing.push(name);
    }
    if (missing.length) {
      console.log(`skip real account flows: the harness at ${harness} does not offer ${missing.join(", ")} yet`);
      throw Object.assign(new Error("skip"), { skip: true });
    }
    const deviceB = await startHarness("device-b");
    const kitPath = join(work, "recovery-kit.html");

    // Plugin calls (dialogs, updater, version) belong to the shell, not the
    // harness: answer them here as the person would.
    const withPlugins = async (page) => {
      await page.route("**/invoke", async (route) => {
        const body = JSON.parse(route.request().postData() ?? "{}");
        const answers = {
          "plugin:dialog|save": kitPath,
          "plugin:dialog|open": null,
          "plugin:updater|check": null,
          "plugin:app|version": "0.1.86",
        };
        if (String(body.name).startsWith("plugin:")) {
          await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: answers[body.name] ?? null }) });
        } else {
          await route.continue();
        }
      });
      return page;
    };

    const email = `ana.${Date.now()}@example.com`;
    const password = "Orchard lantern 2026 river!";
    let secretKey = "";

    await test("real: first run registers with the recovery kit and opens an empty workspace", async () => {
      const page = await withPlugins(await newPage());
      await page.goto(`${deviceA}/`);
      await page.getByTestId("auth-card-login").waitFor();
      await page.getByTestId("auth-tab-register").click();
      await page.getByTestId("register-email").fill(email);
      await page.getByTestId("register-password").fill(password);
      await page.getByTestId("register-password-confirm").fill(password);
      await page.getByTestId("register-continue").click();
      await page.getByTestId("register-show-secret-key").click();
      await page.getByTestId("registration-secret-key").waitFor();
      secretKey = (await page.getByTestId("registration-secret-key").textContent()).trim();
      expect(/^([A-HJ-NP-Z2-9]{5}-){7}[A-HJ-NP-Z2-9]{5}$/.test(secretKey), `Secret Key form: ${secretKey}`);
      await shot(page, "real-register-secret-key-light-en");
      // The kit export is checked wherever the back end already offers it.
      const probe = await page.evaluate((path) =>
        window.__PEMBERDAX__
          .invoke("export_recovery_kit_cmd", { path, email: "probe@example.com", secretKey: "K", serverUrl: "http://127.0.0.1:1", includePassword: false, password: null })
          .then(() => "", (error) => String(error)),
        `${kitPath}.probe`,
      );
      if (/not available/.test(probe)) {
        console.log(`     note: recovery kit export skipped (${probe})`);
      } else {
        await page.getByTestId("download-recovery-kit").click();
        await page.getByText("Recovery Kit exported.").waitFor();
        const kit = readFileSync(kitPath, "utf8");
        expect(kit.includes(secretKey) && kit.includes(email), "the kit holds the Secret Key and the e-mail");
        expect(!kit.includes(password), "the kit leaves the master password out unless asked");
      }
      await page.getByTestId("recovery-confirmed").check();
      await page.getByTestId("register-submit").click();
      await page.getByTestId("workspace").waitFor({ timeout: 60_000 });
      await shot(page, "real-workspace-new-account-light-en");
      expect((await page.evaluate(() => localStorage.getItem("quarn_email"))) === email, "e-mail remembered");
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });

    await test("real: create and edit an entry, lock, unlock, and find it again", async () => {
      const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
      await page.goto(`${deviceA}/`);
      await page.getByTestId("lock-screen").waitFor({ timeout: 20_000 });
      await page.getByTestId("master-password").fill("not the password");
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("auth-error").waitFor();
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor({ timeout: 60_000 });
      await page.getByTestId("entry-add").click();
      await page.getByTestId("editor-name").fill("GitHub");
      await page.getByTestId("editor-username").fill("ana-souza");
      await page.getByTestId("editor-password").fill("t7#Lq9!vRw2@pXz4");
      await page.getByTestId("editor-url").fill("https://github.com");
      await page.getByTestId("editor-save").click();
      await page.getByTestId("entry-details").waitFor();
      await page.getByTestId("entry-edit").click();
      await page.getByTestId("editor-username").fill("ana-souza-dev");
      await page.getByTestId("editor-save").click();
      await page.getByTestId("entry-details").waitFor();
      expect((await page.getByTestId("field-username").textContent()).includes("ana-souza-dev"), "edited user name shown");
      await shot(page, "real-entry-details-light-en");
      // What the back end holds, not what the page shows.
      const held = await page.evaluate(() => window.__PEMBERDAX__.invoke("get_unlocked_vault_cmd", {}));
      const stored = held.entries.find((e) => e.name === "GitHub");
      expect(stored && stored.username === "ana-souza-dev", "saved through the back end");
      expect(stored.history.length === 1 && stored.history[0].username === "ana-souza", "one snapshot of the earlier state");
      await page.getByTestId("sidebar-lock").click();
      await page.getByTestId("lock-screen").waitFor();
      expect((await page.evaluate(() => window.__PEMBERDAX__.invoke("is_unlocked_cmd", {}))) === false, "back end locked");
      await shot(page, "real-lock-screen-light-en");
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor({ timeout: 60_000 });
      await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).waitFor();
      // Give the background sync time to upload before the second device signs in.
      await page.waitForTimeout(2500);
      await page.context().close();
    });

    await test("real: unlock window unlocks the vault the main window set up", async () => {
      const main = await withPlugins(await newPage({ storage: { quarn_email: email } }));
      await main.goto(`${deviceA}/`);
      await main.evaluate(() => window.__PEMBERDAX__.invoke("lock_vault_cmd", {}));
      await main.getByTestId("lock-screen").waitFor({ timeout: 20_000 });
      const page = await withPlugins(await newPage({ viewport: { width: 420, height: 560 }, storage: { quarn_email: email } }));
      await page.goto(`${deviceA}/unlock/index.html`);
      await page.getByTestId("unlock-password").waitFor({ timeout: 20_000 });
      await shot(page, "real-unlock-window-light-en");
      await page.getByTestId("unlock-password").fill(password);
      await page.getByTestId("unlock-submit").click();
      await page.getByText("Vault unlocked.").waitFor({ timeout: 60_000 });
      // The main window opens its workspace on the "vault-unlocked" event.
      await main.getByTestId("workspace").waitFor({ timeout: 20_000 });
      await page.context().close();
      await main.context().close();
    });

    await test("real: signing in on a second data directory brings the entry over the cloud", async () => {
      const page = await withPlugins(await newPage());
      await page.goto(`${deviceB}/`);
      await page.getByTestId("auth-card-login").waitFor();
      await page.getByTestId("signin-email").fill(email);
      await page.getByTestId("signin-password").fill("not the password");
      await page.getByTestId("signin-secret-key").fill(secretKey);
      await page.getByTestId("signin-submit").click();
      await page.getByTestId("auth-error").waitFor({ timeout: 60_000 });
      const refused = await page.getByTestId("auth-error").textContent();
      expect(refused.startsWith("Email, master password, or Secret Key do not match"), `wrong password refused: ${refused}`);
      await page.getByTestId("signin-password").fill(password);
      await page.getByTestId("signin-submit").click();
      await page.getByTestId("workspace").waitFor({ timeout: 60_000 });
      await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).waitFor({ timeout: 20_000 });
      await shot(page, "real-second-device-light-en");
      await page.context().close();
    });

    await test("real: a new device pairs with the QR payload once the first device approves it", async () => {
      const probe = await fetch(`${deviceA}/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "create_pairing_cmd", args: { deviceName: "probe" } }),
      }).then((r) => r.json());
      if (!probe.ok && /not available yet/.test(String(probe.error))) {
        console.log(`     note: pairing skipped (${probe.error})`);
        return;
      }
      const deviceC = await startHarness("device-c");
      const first = await withPlugins(await newPage({ storage: { quarn_email: email } }));
      await first.goto(`${deviceA}/`);
      await first.getByTestId("lock-screen").waitFor({ timeout: 20_000 });
      await first.getByTestId("master-password").fill(password);
      await first.getByTestId("unlock-submit").click();
      await first.getByTestId("workspace").waitFor({ timeout: 60_000 });
      const pairing = await first.evaluate(() => window.__PEMBERDAX__.invoke("create_pairing_cmd", { deviceName: "Laptop" }));
      const page = await withPlugins(await newPage());
      await page.goto(`${deviceC}/`);
      await page.getByTestId("auth-tab-pair").click();
      await page.getByTestId("signin-email").fill(email);
      // A bare id is not enough: the polling secret travels in the QR payload.
      await page.getByTestId("pairing-code").fill(pairing.pairing_id);
      await page.getByTestId("signin-password").fill(password);
      await page.getByTestId("signin-secret-key").fill(secretKey);
      await page.getByTestId("signin-submit").click();
      await page.getByText("Paste the full QR payload (includes the polling secret). The pairing_id alone is not enough.").first().waitFor();
      await page.getByTestId("pairing-code").fill(pairing.qr_payload);
      await shot(page, "real-pair-device-light-en");
      await first.evaluate((id) => window.__PEMBERDAX__.invoke("approve_pairing_cmd", { pairingId: id }), pairing.pairing_id);
      await page.getByTestId("signin-submit").click();
      await page.getByTestId("workspace").waitFor({ timeout: 60_000 });
      await page.getByTestId("entry-row").filter({ hasText: "GitHub" }).waitFor({ timeout: 20_000 });
      await page.context().close();
      await first.context().close();
    });
  } catch (error) {
    if (!error.skip) throw error;
  } finally {
    children.forEach(stopChild);
    await new Promise((done) => setTimeout(done, 300));
    rmSync(work, { recursive: true, force: true });
  }
}

await browser.close();
const failed = results.filter((r) => !r.ok);
console.log(`\n${results.length - failed.length} passed, ${failed.length} failed; screenshots in ${output}`);
process.exit(failed.length ? 1 : 0);
