// The page at scale, through the loopback harness in Debian's Chromium: a
// star toggle until its save is answered, a search until the list is painted,
// and a scripted scroll of the list, each with its peer from the same run.
// Figures only: nothing here passes or fails on speed.
//
//   PEMBERDAX_HARNESS=BUILD/desktop/tests/harness/pemberdax_harness node bench/page-bench.mjs
//
// Needs desktop/frontend/dist (npm run build) and its node_modules.
// BENCH_REPETITIONS sets the runs per figure (5 unless told); BENCH_ONLY=star
// runs the star toggle alone, BENCH_ONLY=search the search figures alone.
import { cpus, loadavg } from "node:os";
import { browser, launchChromium, newPage, realBackEnd, shutdown } from "../desktop/frontend/tests/browser/support.mjs";

const LOCAL = "local@pemberdax";
const PASSWORD = "Harbor lantern 2026 quiet!";
const RUNS = Math.max(5, Number(process.env.BENCH_REPETITIONS ?? 5));
const STAR_ONLY = process.env.BENCH_ONLY === "star";
const STAR_DONE = Symbol("star toggle alone");
const SCROLL_FRAMES = 300;
// Four rows a frame: a brisk wheel or a flick on a touchpad.
const SCROLL_STEP_PX = 288;
const ROW_HEIGHT_PX = 72;
const ROW_OVERSCAN = 12;
const SEARCH_ONLY = process.env.BENCH_ONLY === "search";
const QUERIES = ["g", "gi", "git", "gith", "", "mail 4", "mail 42", "", "9", "99", "", "shop", "sho", "s", "zz", ""];

// ---------------------------------------------------------------------------
// A vault as a person keeps it (the shape of the engine benchmarks' realistic
// vault): mostly logins, some notes, cards and identities, short histories, a
// third with TOTP, a few tombstones, edits over three years, passkeys and
// attachments beside the entries. The save's argument is capped (about
// 19 MB), so the 30,000-entry vault is a lean one: no histories, passkeys or
// attachments.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function makeVault(count, seed, { lean = false } = {}) {
  const r = random(seed);
  const below = (n) => Math.floor(r() * n);
  const chance = (percent) => r() * 100 < percent;
  const token = (n, alphabet = "abcdefghijklmnopqrstuvwxyz0123456789") => Array.from({ length: n }, () => alphabet[below(alphabet.length)]).join("");
  const words = ["harbour", "lantern", "quiet", "river", "stone", "amber", "cloud", "maple", "orbit", "velvet", "cedar", "north", "pixel", "summer"];
  const text = (min, max) => {
    const out = [];
    for (let length = 0, goal = min + below(max - min); length < goal; length = out.join(" ").length) out.push(words[below(words.length)]);
    return out.join(" ");
  };
  const sites = ["GitHub", "Mail", "Bank", "Shop", "Cloud Drive", "Router", "Forum", "Streaming", "Airline", "Hotel", "Work VPN", "Tax Office", "Insurance", "Phone Company", "Pharmacy", "Gym", "News", "Photos"];
  const reused = Array.from({ length: 24 }, () => `${words[below(words.length)]}${1970 + below(55)}`);
  const password = () => {
    const kind = below(100);
    if (kind < 12) return reused[below(reused.length)];
    if (kind < 42) return `${words[below(words.length)]}-${words[below(words.length)]}-${words[below(words.length)]}`;
    return token(14 + below(12), "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!#$%&*+-=?@");
  };
  const uuid = () => `${token(8, "0123456789abcdef")}-${token(4, "0123456789abcdef")}-4${token(3, "0123456789abcdef")}-a${token(3, "0123456789abcdef")}-${token(12, "0123456789abcdef")}`;
  const now = Date.now();
  const iso = (ms) => new Date(ms).toISOString();
  const entries = [];
  const passkeys = [];
  const attachments = [];
  for (let i = 0; i < count; i++) {
    const site = sites[below(sites.length)];
    const kind = below(100);
    const category = kind < 80 ? "Login" : kind < 88 ? "Note" : kind < 92 ? "Card" : "Identity";
    const login = category === "Login";
    const updated = now - below(3 * 365 * 86_400_000);
    const entry = {
      id: uuid(),
      vault_id: "personal",
      name: `${site} ${below(1000)}`,
      category,
      username: login || category === "Card" ? `${token(4 + below(8))}@example.org` : null,
      password: login || category === "Card" ? password() : null,
      secret_key: null,
      totp_secret: login && chance(30) ? token(32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") : null,
      url: login ? `https://${site.toLowerCase().replace(/ /g, "")}${below(1000)}.example.com/login` : null,
      notes: chance(25) ? text(10, 160) : null,
      favorite: chance(8),
      identity: category === "Identity" ? { full_name: text(5, 20), email: `${token(6)}@example.org`, phone: null, document_id: null, address: text(10, 40) } : null,
      updated_at: iso(updated),
      deleted_at: null,
      history: [],
    };
    for (let h = 0, n = !lean && chance(40) ? 1 + below(3) : 0; h < n; h++) {
      entry.history.push({
        timestamp: iso(updated - 1000 - below(365 * 86_400_000)),
        name: entry.name,
        username: entry.username,
        password: password(),
        secret_key: null,
        totp_secret: null,
        url: entry.url,
        notes: null,
        category,
        favorite: false,
        identity: null,
      });
    }
    if (chance(3)) Object.assign(entry, { deleted_at: entry.updated_at, password: null, totp_secret: null, notes: null, history: [] });
    entries.push(entry);
    const created = iso(now - below(3 * 365 * 86_400_000));
    if (!lean && login && chance(5)) {
      passkeys.push({
        id: uuid(),
        vault_id: "personal",
        relying_party_id: new URL(entry.url).host,
        credential_id: token(43),
        user_handle: token(22),
        user_name: entry.username,
        display_name: entry.name,
        private_key_material: token(184),
        sign_count: below(500),
        created_at: created,
        updated_at: created,
        deleted_at: null,
      });
    }
    if (!lean && chance(4)) {
      attachments.push({
        id: uuid(),
        entry_id: entry.id,
        vault_id: "personal",
        display_name: `${text(4, 20)}.pdf`,
        content_type: "application/pdf",
        ciphertext_size_bytes: 1000 + below(5_000_000),
        storage_key: `attachments/${uuid()}`,
        encryption_nonce: token(16),
        encryption_key_material: token(44),
        created_at: created,
        updated_at: created,
        deleted_at: null,
      });
    }
  }
  return {
    vaults: [{ id: "personal", name: "Personal vault", kind: "personal", updated_at: iso(now - 86_400_000 * 900), deleted_at: null }],
    entries,
    stored_passkeys: passkeys,
    attachment_refs: attachments,
    sharing_keypair: null,
    recipient_key_pins: [],
    security_findings: [],
  };
}

// ---------------------------------------------------------------------------
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const spread = (values, digits = 1) => `${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)}`;
// The figures are only comparable between runs of like load: say it.
const loadLine = () => {
  const [one, five] = loadavg();
  return `machine: ${cpus().length} cores, load average ${one.toFixed(2)} (1 min), ${five.toFixed(2)} (5 min)`;
};

/** A harness with a local vault of `count` entries, locked again, and a page on its unlocked workspace. */
async function openWorkspace(real, count, document, { on = browser } = {}) {
  const base = await real.startHarness(`page-bench-${count}`);
  const path = await real.invoke(base, "get_default_vault_path_cmd");
  const secretKey = await real.invoke(base, "generate_secret_key_cmd");
  await real.invoke(base, "initialize_vault_cmd", { path, password: PASSWORD, secretKey });
  await real.invoke(base, "unlock_vault_cmd", { path, email: LOCAL, password: PASSWORD, secretKey });
  const live = document.entries.filter((entry) => !entry.deleted_at).length;
  const bytes = Buffer.byteLength(JSON.stringify(document));
  await real.invoke(base, "save_vault_cmd", { vault: document });
  await real.invoke(base, "lock_vault_cmd");
  const page = await newPage({ storage: { quarn_email: LOCAL }, init: watchSaves, on });
  await real.withPlugins(page);
  await page.goto(`${base}/`);
  await page.getByTestId("master-password").fill(PASSWORD, { timeout: 30_000 });
  await page.getByTestId("local-secret-key-input").fill(secretKey);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("entry-count").filter({ hasText: String(live) }).waitFor({ timeout: 60_000 });
  await settle(page);
  return { page, live, bytes };
}

/**
 * Notes when each save the page sends is answered, with its resource timing
 * (the harness's Server-Timing in it), and keeps its body for the bare round trip.
 */
function watchSaves() {
  const original = window.fetch.bind(window);
  const watched = { saves: [], lastBody: null, fetch: original, timing: null };
  Object.defineProperty(window, "__pageBench", { value: watched });
  performance.setResourceTimingBufferSize(100_000);
  // The resource timing of the call that `fetch` started at `sent`.
  watched.timing = (sent) => {
    const calls = performance.getEntriesByType("resource").filter((e) => e.name.endsWith("/invoke"));
    const entry = calls.reduce((best, e) => (!best || Math.abs(e.startTime - sent) < Math.abs(best.startTime - sent) ? e : best), null);
    if (!entry) return null;
    const server = Object.fromEntries(entry.serverTiming.map((t) => [t.name, t.duration]));
    return { start: entry.startTime, requestStart: entry.requestStart, responseStart: entry.responseStart, read: server.read, call: server.call };
  };
  const SAVE = '{"name":"save_vault_cmd"';
  window.fetch = (input, options) => {
    const sent = performance.now();
    const reply = original(input, options);
    // Cloned before the caller reads the answer.
    const copy = reply.then((r) => r.clone());
    // The harness's page API sends a large call as a Blob.
    const body = options?.body;
    const head = body instanceof Blob ? body.slice(0, SAVE.length).text() : Promise.resolve(typeof body === "string" ? body.slice(0, SAVE.length) : "");
    head.then(async (text) => {
      if (text !== SAVE) return;
      watched.lastBody = body;
      await (await copy).text();
      const answered = performance.now();
      watched.saves.push({ sent, answered, timing: watched.timing(sent) });
    });
    return reply;
  };
}

function settle(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));
      }),
  );
}

// ---------------------------------------------------------------------------
// Star toggle: from the click to the save's answer; the peer is the same save
// (the body the page just sent) posted again from the page, so the harness's
// own work and the loopback are on both sides.
async function starToggle(page) {
  const toggle = () =>
    page.evaluate(async () => {
      const watched = window.__pageBench;
      const before = watched.saves.length;
      const star = document.querySelector('[data-testid="entry-row-favorite"]');
      const clicked = performance.now();
      star.click();
      const given = performance.now() + 30_000;
      while (watched.saves.length === before) {
        if (performance.now() > given) throw new Error("the star toggle's save was not seen");
        await new Promise((r) => setTimeout(r, 1));
      }
      const save = watched.saves.at(-1);
      return { total: save.answered - clicked, beforeSend: save.sent - clicked, sent: save.sent, answered: save.answered, timing: save.timing };
    });
  const bare = () =>
    page.evaluate(async () => {
      const watched = window.__pageBench;
      const started = performance.now();
      const reply = await watched.fetch("/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: watched.lastBody });
      const answer = await reply.json();
      if (!answer.ok) throw new Error(String(answer.error));
      return performance.now() - started;
    });
  const ours = [];
  const peer = [];
  const beforeSend = [];
  // From the page's fetch to the answer: Chromium before the request's first
  // byte leaves, the request's way to the harness's handler with the body's
  // arrival, the harness's call, and the reply's way back.
  const parts = { handOff: [], upload: [], read: [], call: [], back: [] };
  await toggle(); // warm-up
  await settle(page);
  for (let i = 0; i < RUNS + 2; i++) {
    const run = await toggle();
    ours.push(run.total);
    beforeSend.push(run.beforeSend);
    const t = run.timing;
    if (t && t.requestStart > 0 && t.call !== undefined) {
      parts.handOff.push(t.requestStart - run.sent);
      parts.upload.push(t.responseStart - t.requestStart - t.call);
      parts.read.push(t.read);
      parts.call.push(t.call);
      parts.back.push(run.answered - t.responseStart);
    }
    await settle(page);
    peer.push(await bare());
    await settle(page);
  }
  return { ours, peer, beforeSend, parts };
}

// ---------------------------------------------------------------------------
// Search: from the search being applied (the box waits for a pause in typing)
// to the end of the first frame that shows the new list. The peer is a bare
// page holding the same entries' titles already lower-cased: it filters them
// and paints the same window of plain rows, timed the same way.
const timeSearches = async ({ input, scroller, watched, queries, apply }) => {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  const painted = () =>
    new Promise((done) => requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done(performance.now());
      channel.port2.postMessage(null);
    }));
  const times = [];
  for (const query of queries) {
    const changed = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        observer.disconnect();
        resolve(painted());
      });
      for (const node of watched) observer.observe(node, { childList: true, subtree: true, characterData: true, attributes: true });
    });
    const started = apply ? apply(query) : performance.now();
    setter.call(input, query);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    const start = await started;
    times.push((await changed) - start);
    scroller.scrollTop = 0;
    await new Promise((r) => setTimeout(r, 60));
  }
  return times;
};

async function searchOurs(page) {
  return page.evaluate(
    async ({ source, queries }) => {
      const timeSearchesInPage = new Function(`return (${source})`)();
      const input = document.querySelector('[data-testid="search-input"]');
      const scroller = document.querySelector('[data-testid="entry-scroller"]');
      const watched = [scroller, document.querySelector('[data-testid="entry-count"]')];
      // The start is the moment the box applies the search.
      const apply = () =>
        new Promise((resolve) => {
          const observer = new PerformanceObserver((list) => {
            const mark = list.getEntries().find((entry) => entry.name === "quarn-search-apply");
            if (!mark) return;
            observer.disconnect();
            resolve(mark.startTime);
          });
          observer.observe({ type: "mark" });
        });
      return timeSearchesInPage({ input, scroller, watched, queries, apply });
    },
    { source: timeSearches.toString(), queries: QUERIES },
  );
}

function barePage(titles, subtitles) {
  return `<!doctype html><html lang="en"><meta charset="utf-8"><title>bare list</title>
<style>body{margin:0;font:14px sans-serif}#list{height:640px;overflow:auto;position:relative}
.row{position:absolute;left:0;right:0;height:${ROW_HEIGHT_PX}px;display:flex;flex-direction:column;justify-content:center;padding:0 16px;border-bottom:1px solid #ddd}
.row small{color:#666}</style>
<input id="q" aria-label="search"><p id="count"></p><div id="list"><div id="inner"></div></div>
<script>
const titles = ${JSON.stringify(titles)};
const subtitles = ${JSON.stringify(subtitles)};
const lower = titles.map((t) => t.toLowerCase());
const list = document.getElementById("list"), inner = document.getElementById("inner"), count = document.getElementById("count");
let kept = titles.map((_, i) => i);
function paint() {
  const first = Math.max(0, Math.floor(list.scrollTop / ${ROW_HEIGHT_PX}) - ${ROW_OVERSCAN});
  const last = Math.min(kept.length, Math.ceil((list.scrollTop + list.clientHeight) / ${ROW_HEIGHT_PX}) + ${ROW_OVERSCAN});
  inner.style.height = kept.length * ${ROW_HEIGHT_PX} + "px";
  const rows = [];
  for (let i = first; i < last; i++) {
    const row = document.createElement("div");
    row.className = "row";
    row.style.transform = "translateY(" + i * ${ROW_HEIGHT_PX} + "px)";
    const name = document.createElement("span");
    name.textContent = titles[kept[i]];
    const sub = document.createElement("small");
    sub.textContent = subtitles[kept[i]];
    row.append(name, sub);
    rows.push(row);
  }
  inner.replaceChildren(...rows);
  count.textContent = kept.length + " items";
}
document.getElementById("q").addEventListener("input", (event) => {
  const needle = event.target.value.trim().toLowerCase();
  kept = [];
  for (let i = 0; i < lower.length; i++) if (lower[i].includes(needle)) kept.push(i);
  paint();
});
list.addEventListener("scroll", paint);
paint();
</script></html>`;
}

async function openBare(on, document) {
  const live = document.entries.filter((entry) => !entry.deleted_at);
  const page = await newPage({ on });
  await page.setContent(barePage(live.map((e) => e.name), live.map((e) => e.username ?? e.category)));
  await settle(page);
  return page;
}

async function searchBare(page) {
  return page.evaluate(
    async ({ source, queries }) => {
      const timeSearchesInPage = new Function(`return (${source})`)();
      const input = document.getElementById("q");
      const scroller = document.getElementById("list");
      return timeSearchesInPage({ input, scroller, watched: [scroller, document.getElementById("count")], queries });
    },
    { source: timeSearches.toString(), queries: QUERIES },
  );
}

// ---------------------------------------------------------------------------
// Scroll: the list moved by a fixed step in each animation frame; the frame
// intervals over 20 ms are frames a person sees dropped.
async function scrollFrames(page, selector) {
  return page.evaluate(
    async ({ selector, frames, step }) => {
      const list = document.querySelector(selector);
      list.scrollTop = 0;
      await new Promise((r) => setTimeout(r, 100));
      const intervals = [];
      await new Promise((done) => {
        let last = null;
        const tick = (now) => {
          if (last !== null) intervals.push(now - last);
          last = now;
          if (intervals.length >= frames) return done();
          list.scrollTop += step;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      return { over: intervals.filter((t) => t > 20).length, worst: Math.max(...intervals), median: intervals.sort((a, b) => a - b)[intervals.length >> 1] };
    },
    { selector, frames: SCROLL_FRAMES, step: SCROLL_STEP_PX },
  );
}

// ---------------------------------------------------------------------------
const rows = [];
const row = (label, ours, peer, ratio, goal, more = {}) => rows.push({ label, ours, peer, ratio, goal, ...more });

/** The star toggle (at 10,000) and the scroll figures, on a paced browser. */
async function starAndScroll(real, count, document) {
  // Without the workspace, each of its rows fails.
  const scroll = [`scroll, frames over 20 ms of ${SCROLL_FRAMES}, ${count}`, count === 10_000 ? "10" : ""];
  const [first, ...also] = count === 10_000 ? [[`star toggle → save answered, ${count} (ms)`, "120 ms"], scroll] : [scroll];
  const opened = await figure(...first, () => openWorkspace(real, count, document), { also });
  if (!opened) return null;
  const { page, live, bytes } = opened;
  try {
    return await starAndScrollOn(page, count, document, live, bytes);
  } finally {
    await page.context().close();
  }
}

async function starAndScrollOn(page, count, document, live, bytes) {
  console.log(
    `vault: ${count} entries (${live} live), ${(bytes / 1e6).toFixed(1)} MB of JSON, ${document.entries.filter((e) => e.history.length).length} with history, ${document.stored_passkeys.length} passkeys, ${document.attachment_refs.length} attachments`,
  );
  if (count === 10_000) await figure(`star toggle → save answered, ${count} (ms)`, "120 ms", () => starFigure(page, count));
  if (STAR_ONLY) return STAR_DONE;

  const bare = await openBare(browser, document);
  try {
    await figure(`scroll, frames over 20 ms of ${SCROLL_FRAMES}, ${count}`, count === 10_000 ? "10" : "", () => scrollFigure(page, bare, count));
  } finally {
    await bare.context().close();
  }
}

async function starFigure(page, count) {
  const star = await starToggle(page);
  const o = median(star.ours);
  const p = median(star.peer);
  row(`star toggle → save answered, ${count} (ms)`, o, p, o / p, "120 ms", {
    figure: `${o.toFixed(0)} ms (${spread(star.ours, 0)})`,
    verdict: o <= 120 ? "met" : "missed",
    against: `the same save posted bare from the page: ${p.toFixed(0)} ms`,
  });
  console.log(`  star toggle: ours ${spread(star.ours)} ms (before the send: ${spread(star.beforeSend)} ms), bare save round trip ${spread(star.peer)} ms, ${star.ours.length} runs`);
  const { handOff, upload, call, back } = star.parts;
  if (call.length) {
    console.log(
      `  its split (medians, ms): page ${median(star.beforeSend).toFixed(1)}, Chromium before the upload ${median(handOff).toFixed(1)}, upload ${median(upload).toFixed(1)} (of which the harness reading the body ${median(star.parts.read).toFixed(1)}), harness call ${median(call).toFixed(1)}, reply ${median(back).toFixed(1)}`,
    );
  }
}

async function scrollFigure(page, bare, count) {
  const scrollOurs = [];
  const scrollBare = [];
  for (let i = 0; i < RUNS; i++) {
    scrollOurs.push(await scrollFrames(page, '[data-testid="entry-scroller"]'));
    scrollBare.push(await scrollFrames(bare, "#list"));
  }
  const over = scrollOurs.map((r) => r.over);
  const overBare = scrollBare.map((r) => r.over);
  row(`scroll, frames over 20 ms of ${SCROLL_FRAMES}, ${count}`, median(over), median(overBare), null, count === 10_000 ? "10" : "", {
    figure: `${median(over)} (${spread(over, 0)})`,
    verdict: count === 10_000 ? (median(over) <= 10 ? "met" : "missed") : "",
    against: `a bare virtualised list: ${spread(overBare, 0)}`,
  });
  console.log(
    `  scroll: frames over 20 ms ${spread(over, 0)} (median frame ${spread(scrollOurs.map((r) => r.median))} ms, worst ${spread(scrollOurs.map((r) => r.worst))} ms); bare list ${spread(overBare, 0)}`,
  );
}

// Each figure on its own: one that fails is a failed row of the table, and
// the others are still measured and printed.
const failures = [];
// `also` names the further rows (label, goal) that a failure leaves without
// a figure.
async function figure(label, goal, measure, { also = [] } = {}) {
  try {
    return await measure();
  } catch (error) {
    console.error(`page bench: ${label}: ${error?.stack ?? error}`);
    failures.push(label);
    const failed = String(error?.message ?? error).split("\n")[0];
    for (const [l, g] of [[label, goal], ...also]) rows.push({ label: l, ours: null, peer: null, ratio: null, goal: g, failed });
    return null;
  }
}

async function main() {
  const real = await realBackEnd();
  if (!real) throw new Error("the harness is missing: build pemberdax_harness or set PEMBERDAX_HARNESS");
  // Frames without the display's pace for the search figures, so that a
  // figure is the work and not the wait for the next beat of the display.
  const unpaced = await launchChromium(["--disable-frame-rate-limit", "--disable-gpu-vsync"]);
  try {
    for (const [count, seed] of [
      [10_000, 1],
      [30_000, 3],
    ]) {
      const document = makeVault(count, seed, { lean: count > 10_000 });
      if (!SEARCH_ONLY && (await starAndScroll(real, count, document)) === STAR_DONE) break;

      // The search on a browser without the display's pace.
      await figure(`search applied → list painted, ${count} (ms)`, count === 10_000 ? "2" : "", async () => {
        const { page: searchPage } = await openWorkspace(real, count, document, { on: unpaced });
        const searchBarePage = await openBare(unpaced, document);
        try {
          const ours = [];
          const peer = [];
          for (let i = 0; i < RUNS; i++) {
            ours.push(median(await searchOurs(searchPage)));
            peer.push(median(await searchBare(searchBarePage)));
          }
          const ratios = ours.map((o, i) => o / peer[i]);
          row(`search applied → list painted, ${count} (ms)`, median(ours), median(peer), median(ratios), count === 10_000 ? "2" : "", {
            spread: spread(ratios, 2),
            verdict: count === 10_000 ? (median(ratios) <= 2 ? "met" : "missed") : "",
            against: "a bare page filtering pre-lower-cased titles into the same window of plain rows",
          });
          console.log(`  search: ours ${spread(ours)} ms, bare page ${spread(peer)} ms, ratio ${spread(ratios, 2)} (medians of ${QUERIES.length} queries per run, ${RUNS} runs)`);
        } finally {
          await searchBarePage.context().close();
          await searchPage.context().close();
        }
      });
    }
  } finally {
    await unpaced.close();
  }
}

// The rows' `ours`, `peer` and `ratio` are numbers (or null); what a figure
// is measured against, in words, is `against`. A row that cannot be printed
// is a failed row of its own: the others are still printed.
function printTable() {
  console.log();
  console.log(loadLine());
  const cell = (value, width) => (typeof value !== "number" ? "" : Number.isInteger(value) ? String(value) : value.toFixed(2)).padStart(width);
  console.log(`${"page (median; peer: see above)".padEnd(50)} ${"ours".padStart(10)} ${"peer".padStart(10)} ${"ratio".padStart(8)}  goal`);
  const unprinted = new Map();
  for (const r of rows) {
    try {
      if (r.failed) console.log(`${r.label.padEnd(50)} FAILED: ${r.failed}`);
      else console.log(`${r.label.padEnd(50)} ${cell(r.ours, 10)} ${cell(r.peer, 10)} ${cell(r.ratio, 8)}  ${r.goal}`);
    } catch (error) {
      unprinted.set(r, String(error?.message ?? error));
      console.log(`${String(r.label).padEnd(50)} FAILED: cannot print: ${unprinted.get(r)}`);
    }
  }
  // One line per goal, for bench/goal-table.
  const field = (text) => String(text).replaceAll("|", "/");
  for (const r of rows) {
    if (!r.goal) continue;
    const failed = r.failed ?? unprinted.get(r);
    try {
      if (failed) throw new Error(failed);
      if (!r.verdict) continue;
      const figure = r.figure ?? (r.ratio ?? r.ours).toFixed(2);
      console.log(`goal: page: ${r.label} | ${r.goal} | ${figure}${r.spread ? ` (${r.spread})` : ""} | ${r.verdict} | ${field(r.against ?? "")}`);
    } catch (error) {
      console.log(`goal: page: ${r.label} | ${r.goal} | failed | failed | ${field(error?.message ?? error)}`);
    }
  }
}

let status = 0;
console.log(loadLine());
try {
  await main();
} catch (error) {
  console.error(`page bench: ${error?.stack ?? error}`);
  status = 1;
}
printTable();
if (failures.length) status = 1;
await shutdown();
process.exit(status);
