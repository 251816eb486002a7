// What every browser flow shares: the browser, pages, screenshots, the
// in-page mock back end and the real one (loopback harness + fake cloud).
//   PEMBERDAX_HARNESS=/path/to/pemberdax_harness  (else build*/desktop/tests/harness is searched)
// Without a harness the run fails; PEMBERDAX_BROWSER_MOCK_ONLY=1 asks for the
// mock flows alone.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStaticServer } from "./static-server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const frontend = resolve(here, "../..");
export const repo = resolve(frontend, "../..");
export const dist = join(frontend, "dist");
export const output = join(frontend, "test-output");
mkdirSync(output, { recursive: true });

if (!existsSync(join(dist, "index.html"))) {
  console.error("dist/ is missing: run `npm run build` first");
  process.exit(2);
}

export const results = [];
const openPages = new Set();

// Flow files run side by side (one CTest test each), so a run names its
// failure shots after its flow file and clears only that file's old ones.
let flowName = "run";
export function beginFlow(file) {
  flowName = file.replace(/\.mjs$/, "");
  const prefix = `failure-${flowName}-`;
  for (const name of readdirSync(output)) if (name.startsWith(prefix)) rmSync(join(output, name), { force: true });
}

export async function test(name, body) {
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
      await page.screenshot({ path: join(output, `failure-${flowName}-${slug}-${index}.png`) }).catch(() => undefined);
      const alert = await page.getByRole("alert").allTextContents().catch(() => []);
      if (alert.length) console.log(`     on screen: ${alert.join(" | ")}`);
    }
    console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").slice(0, 6).join("\n     ")}`);
  }
}
export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// ---------------------------------------------------------------------------
// Waits: on what a flow expects, never for a fixed time, so a busy machine
// only makes them longer. Their bound (and the pages' own, for Playwright's
// waits) only ends a hang: on two busy cores a step can take tens of seconds.
export const WAIT_MS = 120_000;

/** Polls `check` (in Node; it may ask the page) until it gives a true value, which it returns. */
export async function until(check, what, timeout = WAIT_MS) {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - started > timeout) throw new Error(`timed out waiting for ${typeof what === "function" ? await what() : what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

const twoFrames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));

/**
 * Waits until the page is still: every command it sent (to the mock or to a
 * harness) answered, and two frames drawn after that with nothing new sent.
 * What a click or an event would make the page send has been sent by then,
 * so a check that something was not sent may follow.
 */
export async function settled(page, timeout = WAIT_MS) {
  const started = Date.now();
  let seen = -1;
  for (;;) {
    await page.evaluate(twoFrames);
    const state = await page.evaluate(() => ({ idle: window.__pemberdaxMock?.idle?.() ?? true, calls: window.__pemberdaxMock?.calls().length ?? 0 }));
    const count = state.calls + page.commandsSent();
    if (state.idle && page.commandsUnanswered() === 0 && count === seen) return;
    seen = count;
    if (Date.now() - started > timeout) throw new Error("the page did not settle");
  }
}

/** Waits until the mock has recorded a call matching `match` ({ name, ...args }); gives the calls so named. */
export async function callMade(page, name, match = () => true, what = name) {
  return until(async () => {
    const calls = (await mockCalls(page)).filter((c) => c.name === name);
    return calls.some(match) ? calls : null;
  }, what);
}

export function findHarness() {
  if (process.env.PEMBERDAX_HARNESS) return existsSync(process.env.PEMBERDAX_HARNESS) ? process.env.PEMBERDAX_HARNESS : null;
  const found = readdirSync(repo)
    .filter((name) => name.startsWith("build"))
    .map((name) => join(repo, name, "desktop/tests/harness/pemberdax_harness"))
    .filter((path) => existsSync(path))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return found[0] ?? null;
}

/** Starts a child and resolves with the first stdout line matching the pattern. */
export function startChild(command, args, pattern, options = {}) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    let buffer = "";
    let errors = "";
    const timer = setTimeout(() => reject(new Error(`${command} did not start: ${errors}`)), WAIT_MS);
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

/** Asks a child to end; resolves once it has. */
export function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((done) => child.once("exit", done));
  child.kill("SIGTERM");
  return ended;
}

/**
 * Debian's Chromium as its headless shell: the same engine without the
 * browser's own windows and services, so a new page costs half as much on a
 * small machine. `extraArgs` for the benchmarks' own flags.
 */
export function launchChromium(extraArgs = []) {
  return chromium.launch({ executablePath: "/usr/bin/chromium-headless-shell", args: ["--no-sandbox", "--disable-gpu", ...extraArgs] });
}
export const browser = await launchChromium();
export const VARIANTS = [
  ["light", "en"],
  ["dark", "en"],
  ["light", "pt"],
  ["dark", "pt"],
];

// `on` is another browser of the caller's (the benchmarks launch one with other flags).
export async function newPage({ theme = "light", locale = "en", viewport = { width: 1280, height: 800 }, storage = {}, init, on = browser } = {}) {
  const context = await on.newContext({ viewport, reducedMotion: "reduce" });
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(
    ({ theme, locale, storage }) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      localStorage.setItem("quarn_theme", theme);
      localStorage.setItem("quarn_locale", locale);
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    },
    // The breach check's consent is given unless a flow asks for the question.
    { theme, locale, storage: { quarn_breach_consent: "allowed", ...TEXT_CHECK_STORAGE, ...storage } },
  );
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  // The commands the page sent to a harness, for `settled`.
  let sent = 0;
  const unanswered = new Set();
  const command = (request) => request.url().endsWith("/invoke");
  page.on("request", (request) => {
    if (!command(request)) return;
    sent += 1;
    unanswered.add(request);
  });
  page.on("requestfinished", (request) => unanswered.delete(request));
  page.on("requestfailed", (request) => unanswered.delete(request));
  page.commandsSent = () => sent;
  page.commandsUnanswered = () => unanswered.size;
  openPages.add(page);
  page.on("close", () => openPages.delete(page));
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  return page;
}

/** `settled`, then the fonts in and every finite animation or transition over: what is drawn stays. */
export async function still(page) {
  await settled(page);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

/**
 * The page as drawn, as a PNG: Chromium's own capture with its faster
 * encoding (the same pixels in a somewhat larger file), about a third
 * cheaper than Playwright's screenshot, which also hides the text caret.
 */
export async function capture(page, path) {
  page.devtools ??= await page.context().newCDPSession(page);
  const { data } = await page.devtools.send("Page.captureScreenshot", { format: "png", optimizeForSpeed: true });
  writeFileSync(path, Buffer.from(data, "base64"));
}

export async function shot(page, name) {
  await still(page);
  await capture(page, join(output, `${name}.png`));
  await expectOneLanguage(page, name);
  await expectDictionaryTexts(page, name);
  await expectAccessible(page, name);
}

// ---------------------------------------------------------------------------
// Accessibility: every screenshot is also checked by axe-core (WCAG 2.1 A/AA
// and best practices); a violation of any impact fails the flow.
const axeSource = readFileSync(join(frontend, "node_modules/axe-core/axe.min.js"), "utf8");

export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ").slice(0, 200)}`),
    }));
  });
}

export async function expectAccessible(page, name) {
  const violations = await axeViolations(page);
  const lines = violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).join(" | ")}`);
  expect(violations.length === 0, `${name}: axe-core violations:\n       ${lines.join("\n       ")}`);
}

// ---------------------------------------------------------------------------
// One language at a time: every screenshot also checks that no text on screen
// belongs to the other language's dictionary only.
function readDictionaries() {
  const dir = join(frontend, "src/shared/i18n");
  const texts = { en: new Set(), pt: new Set() };
  const entry = /"[\w.]+":\s*("(?:[^"\\]|\\.)*")/g;
  const take = (source, locale) => {
    for (const match of source.matchAll(entry)) texts[locale].add(JSON.parse(match[1]));
  };
  take(readFileSync(join(dir, "en.ts"), "utf8"), "en");
  take(readFileSync(join(dir, "pt.ts"), "utf8"), "pt");
  for (const name of readdirSync(join(dir, "areas"))) {
    const source = readFileSync(join(dir, "areas", name), "utf8");
    const split = source.indexOf("export const pt");
    take(source.slice(0, split), "en");
    take(source.slice(split), "pt");
  }
  const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const matchers = (set) =>
    [...set]
      .filter((text) => text.replace(/\{\w+\}/g, "").replace(/[^\p{L}]/gu, "").length >= 3)
      .map((text) => ({ text, re: new RegExp(`^${text.split(/\{\w+\}/).map(escape).join(".+?")}$`, "su") }));
  return { en: matchers(texts.en), pt: matchers(texts.pt) };
}
let dictionaryMatchers = null;

/** The texts on screen (text nodes and the labels a screen reader or tooltip shows). */
function screenTexts(page) {
  return page.evaluate(() => {
    const seen = new Set();
    const visible = (element) => element && (element.checkVisibility?.() ?? true);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (text && visible(node.parentElement) && !node.parentElement.closest("script,style,textarea,.field-card__value,[data-user-text]")) seen.add(text);
    }
    for (const element of document.querySelectorAll("[placeholder],[aria-label],[title],img[alt]")) {
      if (!visible(element)) continue;
      for (const name of ["placeholder", "aria-label", "title", "alt"]) {
        const value = element.getAttribute(name)?.trim();
        if (value) seen.add(value);
      }
    }
    return [...seen];
  });
}

export async function expectOneLanguage(page, name) {
  const locale = await page.evaluate(() => localStorage.getItem("quarn_locale") ?? "en").catch(() => null);
  if (locale !== "en" && locale !== "pt") return;
  dictionaryMatchers ??= readDictionaries();
  const own = dictionaryMatchers[locale];
  const other = dictionaryMatchers[locale === "en" ? "pt" : "en"];
  const foreign = [];
  for (const text of await screenTexts(page)) {
    if (own.some((m) => m.re.test(text))) continue;
    const hit = other.find((m) => m.re.test(text));
    if (hit) foreign.push(`"${text}"`);
  }
  expect(foreign.length === 0, `${name}: texts of the other language on a ${locale} screen: ${foreign.join(", ")}`);
}

// ---------------------------------------------------------------------------
// Every text from the dictionaries: the page, asked to by the flows, keeps
// every text it made from its dictionaries and its date and size formats; a
// text on screen that is none of them fails the flow unless it is data:
// inside an element that carries the person's data ([data-user-text], a
// field's value, a text area), a machine text (code, [translate="no"]),
// digits and signs only, or the product's name. A back-end failure text that
// no kind words passes as it came; PEMBERDAX_TEXT_CHECK=list names those too.
export const TEXT_CHECK_STORAGE = { quarn_text_check: "1" };

/**
 * The visible texts the page did not make from its dictionaries; null when the
 * page keeps no record. With `withPlace` each comes with where it is.
 */
export function textsOutsideDictionaries(page, withPlace = false) {
  return page.evaluate((withPlace) => {
    const made = window.__pemberdaxTexts;
    if (!made) return null;
    const passed = window.__pemberdaxPassedTexts;
    const visible = (element) => element && (element.checkVisibility?.() ?? true);
    // Machine texts (commands, names of variables, identifiers, keys) are no language either.
    const isData = (element) => element.closest('script,style,textarea,code,kbd,samp,.mono,.field-card__value,[data-user-text],[translate="no"]');
    const inert = (text) => /^[\p{N}\p{P}\p{S}\s]*$/u.test(text) || text === "Pemberdax";
    const outside = new Set();
    const place = (element) => {
      const path = [];
      for (let at = element; at && at !== document.body && path.length < 4; at = at.parentElement) {
        path.unshift(at.dataset.testid ? `[${at.dataset.testid}]` : `${at.tagName.toLowerCase()}${at.classList[0] ? `.${at.classList[0]}` : ""}`);
      }
      return path.join(" > ");
    };
    // A made text shown in styled pieces (an address set in code inside a sentence).
    const inMadeWhole = (element) => {
      for (let at = element?.parentElement, up = 0; at && up < 2; at = at.parentElement, up++) if (made.has(at.textContent.trim())) return true;
      return false;
    };
    const check = (text, element) => {
      if (!text || made.has(text) || inert(text) || isData(element) || inMadeWhole(element)) return;
      // A back-end failure text no kind words is shown as it came; a listing names it apart.
      if (passed.has(text)) {
        if (withPlace) outside.add(`${text} @ ${place(element)} (back end, as it came)`);
        return;
      }
      outside.add(withPlace ? `${text} @ ${place(element)}` : text);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (visible(node.parentElement)) check(node.textContent.trim(), node.parentElement);
    }
    for (const element of document.querySelectorAll("[placeholder],[aria-label],[title],img[alt]")) {
      if (!visible(element)) continue;
      for (const name of ["placeholder", "aria-label", "title", "alt"]) check(element.getAttribute(name)?.trim(), element);
    }
    return [...outside];
  }, withPlace);
}

export async function expectDictionaryTexts(page, name) {
  const listing = process.env.PEMBERDAX_TEXT_CHECK === "list";
  const outside = await textsOutsideDictionaries(page, listing);
  if (outside === null) return;
  // PEMBERDAX_TEXT_CHECK=list lists what it finds, with where, and lets the flows go on.
  if (listing) {
    for (const text of outside) console.log(`text outside the dictionaries: ${name}: ${JSON.stringify(text)}`);
    return;
  }
  expect(outside.length === 0, `${name}: texts outside the dictionaries: ${outside.map((text) => `"${text}"`).join(", ")}`);
}

export const mockCalls = (page) => page.evaluate(() => window.__pemberdaxMock.calls());

/**
 * An init script (`page.addInitScript(logCommands)`): every command the page
 * sends goes into `window.__invokeLog` with its answer once it comes; a save
 * waits while `window.__holdSaves` is set, until `window.__releaseSaves()`.
 */
export function logCommands() {
  const forward = window.fetch;
  const log = (window.__invokeLog = []);
  let release = null;
  window.__holdSaves = false;
  window.__releaseSaves = () => release?.();
  window.fetch = function (input, options) {
    const body = options?.body;
    if (typeof body !== "string" || !String(input).endsWith("/invoke")) return forward.apply(this, arguments);
    const record = { name: JSON.parse(body).name, held: false, answer: null };
    log.push(record);
    const send = () =>
      forward.call(this, input, options).then((response) => {
        response
          .clone()
          .json()
          .then((answer) => (record.answer = answer));
        return response;
      });
    if (record.name !== "save_vault_cmd" || !window.__holdSaves) return send();
    record.held = true;
    return new Promise((resume) => (release = resume)).then(send);
  };
}

/** The commands so named that `logCommands` saw, answered or not. */
export const commandsLogged = (page, name) => page.evaluate((name) => window.__invokeLog.filter((c) => c.name === name), name);


// ---------------------------------------------------------------------------
// The page served as static files, with the in-page mock back end.
let mockServer = null;
export async function mockBackEnd() {
  if (!mockServer) mockServer = await startStaticServer(dist);
  return mockServer;
}

// The real back end: one fake cloud for the run, a harness per data directory.
let real;
const children = [];
let work = null;
export async function realBackEnd() {
  if (real !== undefined) return real;
  const harness = findHarness();
  if (!harness) {
    real = null;
    if (process.env.PEMBERDAX_BROWSER_MOCK_ONLY === "1") {
      console.log("real back end not run: PEMBERDAX_BROWSER_MOCK_ONLY=1");
    } else {
      const why = process.env.PEMBERDAX_HARNESS
        ? `PEMBERDAX_HARNESS=${process.env.PEMBERDAX_HARNESS} does not exist`
        : "no pemberdax_harness built (build its target or set PEMBERDAX_HARNESS)";
      results.push({ name: "real back end", ok: false });
      console.log(`FAIL real back end: ${why}`);
    }
    return real;
  }
  work = mkdtempSync(join(tmpdir(), "pdx-frontend-"));
  const cloudScript = join(repo, "core/tests/cloud/fake_cloud/fake_cloud.py");
  const cloud = await startChild("/usr/bin/python3", [cloudScript], /PORT (\d+)/);
  children.push(cloud.child);
  const cloudUrl = `http://127.0.0.1:${cloud.match[1]}`;
  let count = 0;
  const dataDirs = new Map();
  const startHarness = async (name, extraArgs = []) => {
    const dir = join(work, `${name}-${++count}`);
    mkdirSync(dir, { recursive: true });
    const started = await startChild(
      harness,
      ["--static", dist, "--cloud-url", cloudUrl, "--data-dir", dir, ...extraArgs],
      /harness: listening on (http:\/\/127\.0\.0\.1:\d+)/,
    );
    children.push(started.child);
    dataDirs.set(started.match[1], dir);
    return started.match[1];
  };
  /** Waits until the harness at `base` has nothing left to upload (no sync-pending marker beside its vault). */
  const uploaded = (base) =>
    until(
      () => !readdirSync(dataDirs.get(base), { recursive: true }).some((name) => String(name).endsWith(".sync-pending")),
      `${base} to upload its changes`,
    );
  // Plugin calls (dialogs, updater, version) belong to the shell, not the
  // harness: answer them in the page as the person would, before the page
  // loads. Not with page.route: any route makes Chromium hand every request's
  // body to the driver and back, which cost a whole vault's save 250 ms.
  const withPlugins = async (page, overrides = {}) => {
    const answers = {
      "plugin:dialog|save": join(work, "recovery-kit.html"),
      "plugin:dialog|open": null,
      "plugin:updater|check": null,
      "plugin:app|version": "0.1.86",
      ...overrides,
    };
    await page.addInitScript((answers) => {
      const forward = window.fetch;
      const PLUGIN = '{"name":"plugin:';
      window.fetch = function (input, options) {
        const body = options?.body;
        if (typeof body !== "string" || !body.startsWith(PLUGIN) || !String(input).endsWith("/invoke")) return forward.apply(this, arguments);
        const { name } = JSON.parse(body);
        const answer = JSON.stringify({ ok: true, value: answers[name] ?? null });
        return Promise.resolve(new Response(answer, { headers: { "Content-Type": "application/json" } }));
      };
    }, answers);
    return page;
  };
  /**
   * Calls one command on a harness directly, as the page would. Each call has
   * a connection of its own: a kept-alive one the harness has closed after
   * its idle time (an event loop busy for seconds with a large vault) failed
   * the next call with "other side closed".
   */
  const invoke = async (base, name, args = {}) => {
    const body = JSON.stringify({ name, args });
    const text = await new Promise((done, failed) => {
      const call = request(
        `${base}/invoke`,
        { method: "POST", agent: false, headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
        (reply) => {
          const chunks = [];
          reply.on("data", (chunk) => chunks.push(chunk));
          reply.on("end", () => done(Buffer.concat(chunks).toString("utf8")));
          reply.on("error", failed);
        },
      );
      call.on("error", (error) => failed(new Error(`${name} (${body.length} bytes): ${error.code ?? ""} ${error.message}`, { cause: error })));
      call.end(body);
    });
    const answer = JSON.parse(text);
    if (!answer.ok) throw Object.assign(new Error(String(answer.error)), { answer });
    return answer.value;
  };
  /** Registers an account on the fake cloud through a harness, as a first start does; gives its Secret Key. */
  const register = async (base, email, password) => {
    const secretKey = await invoke(base, "generate_secret_key_cmd");
    await invoke(base, "register_user_cmd", {
      email,
      password,
      secretKey,
      serverUrl: cloudUrl,
      vaultPath: null,
      saveRecoveryKit: false,
      includeMasterPasswordInRecovery: false,
    });
    return secretKey;
  };
  real = { cloudUrl, work, startHarness, withPlugins, invoke, register, uploaded };
  return real;
}

/** Closes the browser and stops every child; the benchmarks end with it too. */
export async function shutdown() {
  await browser.close();
  await mockServer?.close();
  await Promise.all(children.map(stopChild));
  if (work) rmSync(work, { recursive: true, force: true });
}

export async function finish() {
  await shutdown();
  const failed = results.filter((r) => !r.ok);
  console.log(`\n${results.length - failed.length} passed, ${failed.length} failed; screenshots in ${output}`);
  return failed.length ? 1 : 0;
}
