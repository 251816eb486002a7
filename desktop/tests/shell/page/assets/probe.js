// The shell's test page: run by the shell's window tests, where the test
// program answers the shell_test_* commands; in a program without the front
// end it only shows that the page API is there.
const api = window.__PEMBERDAX__;
const windowName = document.body.dataset.window;
const log = (text) => {
  const li = document.createElement("li");
  li.textContent = text;
  document.getElementById("log")?.appendChild(li);
};

async function report(key, value) {
  log(`${key}: ${JSON.stringify(value)}`);
  try {
    await api.invoke("shell_test_report_cmd", { window: windowName, key, value });
  } catch (e) {
    /* not the test program */
  }
}

async function outcome(promise) {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e, type: typeof e };
  }
}

// Some painted frames, so that a screenshot shows the page; a hidden
// window paints none.
const frames = async (count = 30) => {
  for (let i = 0; i < count && !document.hidden; i++) await new Promise((r) => requestAnimationFrame(r));
};

async function main() {
  if (!api) {
    log("no page API");
    return;
  }
  let plan;
  try {
    plan = await api.invoke("shell_test_plan_cmd", { window: windowName });
  } catch (e) {
    log(`page API ready (${String(e)})`);
    return;
  }
  await report("loaded", { href: location.href, inline: document.documentElement.dataset.inline ?? null });
  if (windowName === "tampered") return;

  if (plan.run === 4) {
    if (windowName !== "main") return;
    if (plan.restart) {
      await report("restarting", plan.pid);
      await report("restart-failed", await outcome(api.invoke("plugin:process|restart", {})));
    } else {
      await report("restarted", plan.pid);
    }
    return;
  }
  const storageKey = "pemberdax-shell-probe";
  if (plan.run === 3) {
    if (windowName === "unlock") api.listen("unlock-focus", () => report("unlock-focus", true));
    await report("listening", true);
    return;
  }
  if (plan.run === 1 && windowName === "unlock") localStorage.setItem(storageKey, plan.token);
  let stored = localStorage.getItem(storageKey);
  for (let i = 0; stored === null && i < 400; i++) {
    await new Promise((r) => setTimeout(r, 25));
    stored = localStorage.getItem(storageKey);
  }
  await report("storage", stored);

  if (plan.run === 1) {
    await report("echo", await outcome(api.invoke("shell_test_echo_cmd", { text: "ação \u2028 \"q\"", n: 3, list: [1, null] })));
    await report("fail", await outcome(api.invoke("shell_test_fail_cmd", {})));
    await report("unknown", await outcome(api.invoke("no_such_cmd", {})));
    await report("refused", await outcome(api.invoke("plugin:process|exit", {})));
    await report("version", await outcome(api.invoke("plugin:app|version", {})));
  }

  // Sent while this page loaded, long before it listens.
  api.listen("shell-test-early", (e) => report("early", e.payload));
  api.listen("shell-test-ping", async (e) => {
    await frames();
    await report("event", e.payload);
  });
  if (windowName === "main") {
    api.listen("shell-test-tamper", () => {
      location.href = "/tampered.html";
    });
  }
  api.listen("unlock-focus", async () => {
    while (document.hidden) await new Promise((r) => document.addEventListener("visibilitychange", r, { once: true }));
    await frames();
    await report("unlock-focus", true);
  });
  const off = api.listen("shell-test-unlisten", () => report("unlistened-event-arrived", true));
  off();
  await report("listening", true);
}

main();
