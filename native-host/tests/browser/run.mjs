// A real Chromium with a test extension talks to the host program through
// native messaging; the manifest is registered by the host's own
// "registerExtension" action into a scratch profile, and the host relays
// to a fake bridge on loopback.
//
// usage: node run.mjs HOST_PROGRAM   (exit 77: this Chromium cannot run
// extensions headless here)
//
// With PDX_REAL_BRIDGE_PORT and PDX_REAL_BRIDGE_TOKEN set (by a test that
// runs the desktop program's bridge server), the extension talks to that
// server instead of the fake.

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const extensionDir = path.join(here, "extension");
const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;

const hostSource = process.argv[2];
if (!hostSource) {
  console.error("usage: node run.mjs HOST_PROGRAM");
  process.exit(2);
}

// The id Chromium derives from the manifest's key.
function extensionId() {
  const key = JSON.parse(fs.readFileSync(path.join(extensionDir, "manifest.json"), "utf8")).key;
  const hex = createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

let passed = 0;
let failed = 0;
function check(what, ok, detail = "") {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL: ${what} ${detail}`);
  }
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Frames one request to a host process of our own and reads its one reply.
function askHost(program, env, message) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], { env, stdio: ["pipe", "pipe", "inherit"] });
    const chunks = [];
    child.stdout.on("data", (c) => chunks.push(c));
    child.on("error", reject);
    child.on("close", (code) => {
      const out = Buffer.concat(chunks);
      if (out.length < 4) return reject(new Error(`no reply, exit ${code}`));
      resolve({ code, reply: JSON.parse(out.subarray(4, 4 + out.readUInt32LE(0)).toString("utf8")) });
    });
    const body = Buffer.from(JSON.stringify(message), "utf8");
    const len = Buffer.alloc(4);
    len.writeUInt32LE(body.length);
    child.stdin.end(Buffer.concat([len, body]));
  });
}

// Processes running our copy of the host.
function hostProcesses(program) {
  const found = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === program) found.push(pid);
    } catch {}
  }
  return found;
}

async function until(what, test, tries = 200) {
  for (let i = 0; i < tries; i++) {
    if (await test()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  check(what, false, "(never happened)");
  return false;
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pdx-browser-"));
const configHome = path.join(tmp, "config");
const profile = path.join(configHome, "chromium");
const dataDir = path.join(tmp, "data");
const bin = path.join(tmp, "bin");
fs.mkdirSync(profile, { recursive: true });
fs.mkdirSync(bin);
const host = path.join(bin, "pemberdax_native_host");
fs.copyFileSync(hostSource, host);
fs.chmodSync(host, 0o755);

// The fake bridge: records what the host sends.
const seen = [];
const bridge = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    seen.push({ method: req.method, url: req.url, headers: req.headers, body });
    res.setHeader("Content-Type", "application/json");
    if (req.url === "/status") return res.end(JSON.stringify({ unlocked: false, version: "test" }));
    if (req.url.startsWith("/echo")) return res.end(JSON.stringify({ z: 1, got: JSON.parse(body || "null") }));
    res.statusCode = 403;
    res.end(JSON.stringify({ error: "vault is locked" }));
  });
});
await new Promise((r) => bridge.listen(0, "127.0.0.1", r));
const bridgePort = bridge.address().port;

const realPort = process.env.PDX_REAL_BRIDGE_PORT;
const realToken = process.env.PDX_REAL_BRIDGE_TOKEN || "";

const env = {
  PATH: process.env.PATH || "/usr/bin:/bin",
  HOME: tmp,
  XDG_CONFIG_HOME: configHome,
  PEMBERDAX_TEST_DATA_DIR: dataDir,
  PEMBERDAX_E2E: "1",
  PEMBERDAX_E2E_BRIDGE_PORT: realPort || String(bridgePort),
};

let context;
let status = 0;
try {
  const id = extensionId();
  const registered = await askHost(host, env, { id: 1, action: "registerExtension", extension_id: id });
  check("registration through the host", same(registered.reply, { id: 1, ok: true, data: { registered: true } }),
        JSON.stringify(registered.reply));
  const manifestPath = path.join(profile, "NativeMessagingHosts", "com.pemberdax.bridge.json");
  const manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
  check("manifest names our host", manifest.path === host && manifest.type === "stdio", JSON.stringify(manifest));
  check("manifest admits the extension", manifest.allowed_origins.includes(`chrome-extension://${id}/`));

  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, ...env },
    args: [`--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`, "--no-sandbox"],
  });
  let worker = context.serviceWorkers()[0];
  if (!worker) {
    worker = await context.waitForEvent("serviceworker", { timeout: 15000 }).catch(() => null);
  }
  if (!worker) {
    console.log("SKIP: this Chromium starts no extension service worker in headless mode");
    status = SKIP;
  } else if (realPort) {
    // PDX_REAL_BRIDGE_UNLOCKED=1: the vault holds one login for example.com
    // with the password "pw-1".
    const unlocked = process.env.PDX_REAL_BRIDGE_UNLOCKED === "1";
    const st = await worker.evaluate(() => self.sendOne({ id: 30, action: "bridge", path: "/status" }));
    check("real bridge status", st.ok === true && st.data.unlocked === unlocked, JSON.stringify(st));
    const entries = await worker.evaluate(
      (token) => self.sendOne({ id: 31, action: "bridge", path: "/entries?origin=https%3A%2F%2Fexample.com", token }),
      realToken);
    if (unlocked) {
      check("real bridge hands out the site's login",
            entries.ok === true && entries.data.length === 1 && entries.data[0].password === "pw-1",
            JSON.stringify(entries));
    } else {
      check("real bridge refuses while locked",
            same(entries, { id: 31, ok: false, error: 'bridge HTTP 403: {"error":"vault is locked"}' }),
            JSON.stringify(entries));
    }
    const wrong = await worker.evaluate(() => self.sendOne({ id: 32, action: "bridge", path: "/entries", token: "wrong" }));
    check("real bridge refuses another token", wrong.ok === false && wrong.error.startsWith("bridge HTTP 401: "),
          JSON.stringify(wrong));
    const wake = await worker.evaluate(() => self.sendOne({ id: 33, action: "wakeDesktop" }));
    check("wake finds it running",
          same(wake, { id: 33, ok: true, data: { desktopInstalled: true, desktopRunning: true, launched: false } }),
          JSON.stringify(wake));
  } else {
    check("extension has the id from its key", worker.url().startsWith(`chrome-extension://${id}/`), worker.url());

    const ping = await worker.evaluate(() => self.sendOne({ id: 5, action: "ping" }));
    check("ping", same(ping, { id: 5, ok: true, data: { bridgePort, host: "com.pemberdax.bridge" } }), JSON.stringify(ping));

    // sendNativeMessage takes objects only; a port carries an array too.
    const array = (await worker.evaluate(() => self.session([[6, "ping"]], 1))).replies[0];
    check("array form", same(array, { id: 6, ok: true, data: { bridgePort, host: "com.pemberdax.bridge" } }),
          JSON.stringify(array));

    const unknown = await worker.evaluate(() => self.sendOne({ id: 7, action: "Ping" }));
    check("unknown action", same(unknown, { id: 7, ok: false, error: "unknown action: Ping" }), JSON.stringify(unknown));

    const relayed = await worker.evaluate(() =>
      self.sendOne({ id: 8, action: "bridge", method: "post", path: "/echo?x=1", body: { b: [1], a: "\u00e9" }, token: "tok" }));
    check("relay answer", same(relayed, { id: 8, ok: true, data: { got: { a: "\u00e9", b: [1] }, z: 1 } }),
          JSON.stringify(relayed));
    const echo = seen.find((s) => s.url === "/echo?x=1");
    check("relay request", echo && echo.method === "POST" && echo.headers.authorization === "Bearer tok" &&
          echo.headers["content-type"] === "application/json" && echo.body === '{"a":"\u00e9","b":[1]}' &&
          echo.headers.host === `127.0.0.1:${bridgePort}` && !("origin" in echo.headers), JSON.stringify(echo));

    const locked = await worker.evaluate(() => self.sendOne({ id: 9, action: "bridge", path: "/entries" }));
    check("bridge error", same(locked, { id: 9, ok: false, error: 'bridge HTTP 403: {"error":"vault is locked"}' }),
          JSON.stringify(locked));

    // One port: replies in order, the oversized message refused in step.
    const big = "x".repeat(1.1 * 1024 * 1024);
    const s = await worker.evaluate(
      ({ big }) =>
        self.session(
          [{ id: 20, action: "ping" }, [21, "bridgeToken"], { id: 22, action: "ping", pad: big }, { id: 23, action: "nope" }],
          4),
      { big });
    const r = s.replies;
    const token = fs.readFileSync(path.join(dataDir, "bridge-token"), "utf8");
    check("port replies in order", same(r.map((x) => x.id), [20, 21, 0, 23]), JSON.stringify(r).slice(0, 300));
    check("token over the port", r[1] && r[1].ok && r[1].data.token === token);
    check("oversized message", same(r[2], { id: 0, ok: false, error: "message too large" }), JSON.stringify(r[2]));
    check("after the oversized message", same(r[3], { id: 23, ok: false, error: "unknown action: nope" }),
          JSON.stringify(r[3]));

    // Disconnecting closes the host's input; it ends on its own.
    await until("host ends after disconnect", () => hostProcesses(host).length === 0);
  }
} catch (e) {
  check("run", false, e && e.stack ? e.stack : String(e));
} finally {
  if (context) await context.close().catch(() => {});
  bridge.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}

if (status === SKIP) process.exit(SKIP);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
