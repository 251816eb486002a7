// Project environments and the agent approval dialogs: on the real back end
// (harness with its bridge, fake cloud) when it is built, and a tour of both
// on the in-page mock in every theme and language.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import {
  VARIANTS,
  WAIT_MS,
  callMade,
  dist,
  expect,
  findHarness,
  mockBackEnd,
  mockCalls,
  newPage,
  realBackEnd,
  settled,
  shot,
  startChild,
  stopChild,
  test,
  until,
} from "../support.mjs";

const WHEN = { timeout: WAIT_MS };
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);

// The dialog's form checks its fields as every form does: the page's own
// text beside the first field that fails, the field marked and focused.
async function expectRefusedField(page, testId, text) {
  const problem = page.getByTestId("environment-form").getByTestId("field-problem");
  await problem.waitFor();
  expect((await problem.textContent()) === text, `the text beside ${testId}: ${await problem.textContent()}`);
  expect((await focused(page)) === testId, `focus on ${testId} (${await focused(page)})`);
  expect((await page.getByTestId(testId).getAttribute("aria-invalid")) === "true", `${testId} marked invalid`);
  const beside = page.locator(`.ui-field:has([data-testid='${testId}']) [data-testid='field-problem']`);
  expect((await beside.count()) === 1, `the text sits in the field of ${testId}`);
}

const REFUSED_TEXTS = {
  en: {
    required: "Fill in this field.",
    name: "Use letters, numbers and underscores for names. Names cannot start with a number; values cannot contain NUL.",
  },
  pt: {
    required: "Preencha este campo.",
    name: "Use letras, números e sublinhados nos nomes. Nomes não podem começar com número; valores não podem conter NUL.",
  },
};

// The environments entry sits in the sidebar's developer group, collapsed at first.
async function openEnvironments(page) {
  if (!(await page.getByTestId("nav-environments").isVisible())) await page.getByTestId("developer-menu-toggle").click();
  await page.getByTestId("nav-environments").click();
}

async function openMockWorkspace(options) {
  const mock = await mockBackEnd();
  const page = await newPage(options);
  await page.goto(`${mock.url}/`);
  await page.getByTestId("unlock-submit").click();
  await page.getByTestId("workspace").waitFor();
  return page;
}

const MOCK_REQUEST = {
  request_id: "req-1",
  agent_id: "7f3a9c2e".repeat(8),
  agent_name: "Claude Code (studio-web)",
  agent_fingerprint: "5c1e-09ab-77d2-4f30",
  agent_registered_at: 1765000000,
  command: "npm",
  program: "/usr/bin/npm",
  args: ["run", "deploy", "--", "--env=staging"],
  cwd: "/home/ana/projects/studio-web",
  entry_ref: "GitHub",
  domain: null,
  env_keys: ["DEPLOY_TOKEN", "REGION"],
  env: { DEPLOY_TOKEN: "quarn://personal/GitHub/password", REGION: "sa-east-1" },
  entry: { id: "e1", name: "GitHub" },
  approval_digest: "ab".repeat(32),
  created_at: 1765800000,
};

const MOCK_REGISTRATION = { register_id: "r1", agent_name: "Cursor", agent_fingerprint: "a41f-3b2c-90de-17e5", created_at: 1765800000 };

async function mockFlows() {
  await test("mock: environments list, reveal one value at a time, and the run command", async () => {
    const page = await openMockWorkspace();
    await openEnvironments(page);
    await page.getByTestId("project-environments-panel").waitFor();
    await page.getByTestId("environment-row").first().waitFor();
    const id = await page.getByTestId("environment-id").textContent();
    expect((await page.getByTestId("environment-run-command").textContent()) === `fw run --environment ${id} -- npm run dev`, "run command");
    const values = page.getByTestId("environment-variable-value");
    expect((await values.allTextContents()).every((v) => v === "••••••••"), "values hidden at first");
    const rows = page.getByTestId("environment-variable-row");
    await rows.nth(0).getByTestId("environment-reveal-variable").click();
    await values.nth(0).filter({ hasText: "postgres://" }).waitFor();
    await rows.nth(1).getByTestId("environment-reveal-variable").click();
    await values.nth(1).filter({ hasText: "sk_test" }).waitFor();
    expect((await values.nth(0).textContent()) === "••••••••", "revealing a second value hides the first");
    // Leaving the window hides it again.
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await values.nth(1).filter({ hasText: "••••••••" }).waitFor();
    await page.getByTestId("environment-copy-command").click();
    await page.getByTestId("environment-status").filter({ hasText: "Command copied" }).waitFor();
    const copies = (await mockCalls(page)).filter((c) => c.name === "write_clipboard_cmd");
    expect(copies.length === 1 && copies[0].args.text === `fw run --environment ${id} -- npm run dev`, "the command went to the clipboard");
    await page.context().close();
  });

  await test("mock: a reveal refused as stale lists again and says so, in Portuguese too", async () => {
    const page = await openMockWorkspace({ locale: "pt" });
    await openEnvironments(page);
    await page.getByTestId("environment-row").first().waitFor();
    const listed = async () => (await mockCalls(page)).filter((c) => c.name === "list_project_environments_cmd").length;
    const before = await listed();
    await page.evaluate(() => window.__pemberdaxMock.failNext("reveal_environment_variable_cmd", "Session changed; reload before continuing", "stale_context"));
    await page.getByTestId("environment-variable-row").nth(0).getByTestId("environment-reveal-variable").click();
    await page.getByTestId("environment-status").filter({ hasText: "A sessão mudou, por isso a lista foi atualizada. Tente novamente." }).waitFor();
    expect((await listed()) > before, "the list was read again");
    expect((await page.getByTestId("environment-error").count()) === 0, "no error shown");
    await shot(page, "environments-stale-light-pt");
    await page.context().close();
  });

  await test("mock: bad variable names are refused in the page; a multi-line value stays hidden", async () => {
    const page = await openMockWorkspace();
    await openEnvironments(page);
    await page.getByTestId("environment-add-variable").click();
    for (const name of ["1ST", "MY-VAR"]) {
      await page.getByTestId("environment-variable-name-input").fill(name);
      await page.getByTestId("environment-variable-value-input").fill("x");
      await page.getByTestId("environment-save").click();
      await expectRefusedField(page, "environment-variable-name-input", REFUSED_TEXTS.en.name);
      // Typing in the field takes the text away.
      await page.getByTestId("environment-variable-name-input").press("End");
      await page.getByTestId("environment-variable-name-input").pressSequentially("X");
      await page.getByTestId("environment-form").getByTestId("field-problem").waitFor({ state: "detached" });
    }
    // No name at all: the field's own text again, with Enter as with the button.
    await page.getByTestId("environment-variable-name-input").fill("");
    await page.getByTestId("environment-variable-value-input").press("Enter");
    await expectRefusedField(page, "environment-variable-name-input", REFUSED_TEXTS.en.name);
    expect((await page.getByTestId("environment-error").count()) === 0, "no general error beside the field's");
    const sets = (await mockCalls(page)).filter((c) => c.name === "mutate_project_environment_cmd");
    expect(sets.length === 0, "nothing sent for a refused name");
    await page.getByTestId("environment-multiline-toggle").click();
    await page.getByTestId("environment-variable-name-input").fill("PRIVATE_KEY");
    await page.getByTestId("environment-variable-value-input").fill("line one\nline two");
    await page.getByTestId("environment-multiline-toggle").click();
    await page.getByTestId("environment-variable-multiline-hidden").waitFor();
    await page.getByTestId("environment-save").click();
    await page.getByTestId("environment-form").waitFor({ state: "detached" });
    const sent = (await mockCalls(page)).filter((c) => c.name === "mutate_project_environment_cmd").at(-1);
    const input = sent.args.input;
    expect(input.operation === "set" && input.value === "line one\nline two" && input.masked === true, `set sent: ${JSON.stringify(input)}`);
    await page.getByTestId("environment-variable-row").filter({ hasText: "PRIVATE_KEY" }).waitFor();
    await page.context().close();
  });

  await test("mock: an agent request shows what runs and approves with what was shown", async () => {
    const page = await openMockWorkspace();
    await page.evaluate((request) => window.__pemberdaxMock.emit("agent-request", request), MOCK_REQUEST);
    await page.getByTestId("agent-request-dialog").waitFor();
    expect((await page.getByTestId("agent-request-program").textContent()) === "/usr/bin/npm", "program shown");
    // Who asks beyond its name: a copied name does not copy these.
    expect((await page.getByTestId("agent-fingerprint").textContent()) === "5c1e-09ab-77d2-4f30", "fingerprint shown");
    expect((await page.getByTestId("agent-registered").textContent()).includes("2025"), "registration date shown");
    expect((await page.getByTestId("agent-request-arg").allTextContents()).join("|") === "run|deploy|--|--env=staging", "each argument shown");
    expect((await page.getByTestId("agent-request-cwd").textContent()) === MOCK_REQUEST.cwd, "folder shown");
    const env = await page.getByTestId("agent-request-env-row").allTextContents();
    expect(env.length === 2 && env[0].includes("quarn://personal/GitHub/password") && env[1].includes("sa-east-1"), `variables shown: ${env}`);
    // The agent's own value is marked apart from the one the vault gives.
    const sources = await page.getByTestId("agent-request-env-row").evaluateAll((rows) => rows.map((row) => `${row.dataset.name}:${row.dataset.source}`));
    expect(sources.join("|") === "DEPLOY_TOKEN:vault|REGION:agent", `sources marked: ${sources}`);
    const badges = await page.getByTestId("agent-request-env-source").allTextContents();
    expect(badges.join("|") === "vault reference|value chosen by the agent", `marks: ${badges}`);
    await page.getByTestId("agent-request-agent-values").waitFor();
    expect((await page.getByTestId("agent-request-entry").textContent()).includes("GitHub"), "entry shown");
    await page.getByTestId("agent-request-trust").check();
    // A second request replaces the first and clears the trust box.
    await page.evaluate((request) => window.__pemberdaxMock.emit("agent-request", { ...request, request_id: "req-2" }), MOCK_REQUEST);
    await page.locator('[data-testid="agent-request-dialog"][data-request-id="req-2"]').waitFor();
    expect(!(await page.getByTestId("agent-request-trust").isChecked()), "trust box cleared");
    await page.getByTestId("agent-request-approve").click();
    await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
    const approvals = (await mockCalls(page)).filter((c) => c.name === "approve_agent_request_cmd");
    const approved = approvals.length === 1 && approvals[0].args;
    expect(
      approved && approved.requestId === "req-2" && approved.trustAgent === false && approved.approvalDigest === MOCK_REQUEST.approval_digest,
      `approval: ${JSON.stringify(approvals)}`,
    );
    // The MCP session gets no trust box and no "always".
    await page.evaluate(
      (request) => window.__pemberdaxMock.emit("agent-request", { ...request, request_id: "req-3", agent_id: "mcp-session", agent_name: "AI Agent (MCP)" }),
      MOCK_REQUEST,
    );
    await page.getByTestId("agent-request-no-trust").waitFor();
    const trustControls = (await page.getByTestId("agent-request-trust").count()) + (await page.getByTestId("agent-request-approve-always").count());
    expect(trustControls === 0, "no trust for MCP");
    await page.getByTestId("agent-request-deny").click();
    await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
    const denials = (await mockCalls(page)).filter((c) => c.name === "deny_agent_request_cmd");
    expect(denials.length === 1 && denials[0].args.requestId === "req-3", "denied");
    await page.context().close();
  });

  await test("mock: a request that waited for the master password runs only after approval in the window", async () => {
    const mock = await mockBackEnd();
    const page = await newPage();
    await page.goto(`${mock.url}/`);
    await page.getByTestId("lock-screen").waitFor();
    await page.evaluate((request) => window.__pemberdaxMock.emit("agent-unlock-request", { ...request, entry: null, request_id: "req-locked" }), MOCK_REQUEST);
    await page.getByTestId("unlock-submit").click();
    await page.getByTestId("workspace").waitFor();
    await page.getByTestId("agent-request-waited").waitFor();
    await settled(page);
    let calls = await mockCalls(page);
    expect(!calls.some((c) => c.name.startsWith("approve_agent_request")), "the unlock alone ran nothing");
    // Shown again with the entry the open vault names, and that digest approved.
    await page.getByTestId("agent-request-entry").getByText("GitHub").waitFor();
    const presented = (await mockCalls(page)).some((c) => c.name === "present_agent_request_after_unlock_cmd" && c.args.requestId === "req-locked");
    expect(presented, "entry looked up after the unlock");
    await page.getByTestId("agent-request-approve").click();
    await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
    calls = (await mockCalls(page)).filter((c) => c.name.startsWith("approve_agent_request"));
    expect(
      calls.length === 1 &&
        calls[0].name === "approve_agent_request_after_unlock_cmd" &&
        calls[0].args.requestId === "req-locked" &&
        calls[0].args.approvalDigest === "mock-digest-after-unlock",
      `approval: ${JSON.stringify(calls)}`,
    );
    await page.context().close();
  });

  await test("mock: registration consent with trust calls the trust command for the new agent", async () => {
    const page = await openMockWorkspace();
    await page.evaluate((registration) => window.__pemberdaxMock.emit("agent-register-request", registration), MOCK_REGISTRATION);
    await page.getByTestId("agent-register-dialog").waitFor();
    expect((await page.getByTestId("agent-register-name").textContent()) === "Cursor", "agent named");
    expect((await page.getByTestId("agent-fingerprint").textContent()) === "a41f-3b2c-90de-17e5", "fingerprint shown");
    await page.getByTestId("agent-register-trust").check();
    await page.getByTestId("agent-register-approve").click();
    await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
    await callMade(page, "set_agent_trusted_cmd");
    await settled(page);
    const calls = await mockCalls(page);
    const trusted = calls.filter((c) => c.name === "set_agent_trusted_cmd");
    expect(calls.some((c) => c.name === "approve_agent_register_cmd" && c.args.registerId === "r1"), "approved");
    expect(trusted.length === 1 && trusted[0].args.agentId === "7f3a9c2e".repeat(8) && trusted[0].args.trusted === true, `trusted: ${JSON.stringify(trusted)}`);
    await page.context().close();
  });

  for (const [theme, locale] of VARIANTS) {
    await test(`mock: environments and agent dialogs tour (${theme}, ${locale})`, async () => {
      const page = await openMockWorkspace({ theme, locale });
      await openEnvironments(page);
      await page.getByTestId("environment-variable-row").first().waitFor();
      await page.getByTestId("environment-variable-row").nth(2).getByTestId("environment-reveal-variable").click();
      await page.getByTestId("environment-variable-value").nth(2).filter({ hasText: "debug" }).waitFor();
      await shot(page, `environments-${theme}-${locale}`);
      await page.getByTestId("environment-variable-row").first().getByTestId("environment-edit-variable").click();
      await page.getByTestId("environment-form").waitFor();
      await shot(page, `environments-edit-variable-${theme}-${locale}`);
      await page.getByTestId("environment-cancel").click();
      await page.getByTestId("environment-form").waitFor({ state: "detached" });
      // A new environment without a name, then a variable name that is not one: each refused beside its field.
      await page.getByTestId("environment-create").click();
      await page.getByTestId("environment-save").click();
      await expectRefusedField(page, "environment-name-input", REFUSED_TEXTS[locale].required);
      await shot(page, `environments-refused-name-${theme}-${locale}`);
      await page.getByTestId("environment-cancel").click();
      await page.getByTestId("environment-form").waitFor({ state: "detached" });
      await page.getByTestId("environment-add-variable").click();
      await page.getByTestId("environment-variable-name-input").fill("MY-VAR");
      await page.getByTestId("environment-save").click();
      await expectRefusedField(page, "environment-variable-name-input", REFUSED_TEXTS[locale].name);
      await shot(page, `environments-refused-variable-${theme}-${locale}`);
      await page.getByTestId("environment-cancel").click();
      await page.getByTestId("environment-form").waitFor({ state: "detached" });
      expect((await mockCalls(page)).every((c) => c.name !== "mutate_project_environment_cmd"), "nothing sent for a refused form");
      await page.getByTestId("environment-row").nth(1).click();
      await page.getByTestId("environment-delete").click();
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-status").waitFor();
      await page.getByTestId("environment-row").first().click();
      await page.getByTestId("environment-delete").click();
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-empty-state").waitFor();
      await shot(page, `environments-empty-${theme}-${locale}`);
      await page.evaluate((registration) => window.__pemberdaxMock.emit("agent-register-request", registration), MOCK_REGISTRATION);
      await page.getByTestId("agent-register-dialog").waitFor();
      await shot(page, `agent-register-${theme}-${locale}`);
      await page.getByTestId("agent-register-close").click();
      await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
      await page.evaluate((request) => window.__pemberdaxMock.emit("agent-request", request), MOCK_REQUEST);
      await page.getByTestId("agent-request-dialog").waitFor();
      await shot(page, `agent-request-${theme}-${locale}`);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
      await page.context().close();
    });
  }
}

// ---------------------------------------------------------------------------
// The real back end: a harness that also serves the bridge, so agents reach it
// over HTTP exactly as they would reach the desktop program.

async function bridgeCall(bridge, method, path, { token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(`${bridge}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // Some refusals are plain text.
  }
  return { status: response.status, text, json };
}

async function realFlows() {
  const real = await realBackEnd();
  if (!real) return;
  const harness = findHarness();
  const dir = join(real.work, `agents-${Date.now()}`);
  mkdirSync(dir, { recursive: true });
  let started;
  try {
    started = await startChild(
      harness,
      ["--static", dist, "--cloud-url", real.cloudUrl, "--data-dir", dir, "--bridge"],
      /harness: bridge listening on (http:\/\/127\.0\.0\.1:\d+)\s+harness: listening on (http:\/\/127\.0\.0\.1:\d+)/,
    );
  } catch (error) {
    await test("real: the harness starts with its bridge", async () => {
      throw error;
    });
    return;
  }
  const bridge = started.match[1];
  const base = started.match[2];
  const { invoke, withPlugins } = real;
  const email = `env.${Date.now()}@example.com`;
  const password = "Copper meadow 2026 lantern!";
  // Beside the data folder, not in it: an agent's command never sees the program's own folders.
  const work = join(real.work, `agent-work-${Date.now()}`);
  mkdirSync(work, { recursive: true });

  try {
    await real.register(base, email, password);
    await invoke(base, "lock_vault_cmd");

    const page = await withPlugins(await newPage({ storage: { quarn_email: email } }));
    const unlock = async () => {
      await page.getByTestId("lock-screen").waitFor(WHEN);
      await page.getByTestId("master-password").fill(password);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("workspace").waitFor();
    };
    await page.goto(`${base}/`);
    await unlock();

    let environmentId = "";
    await test("real: create an environment, set variables, reveal one, copy the run command", async () => {
      await openEnvironments(page);
      await page.getByTestId("environment-empty-state").waitFor(WHEN);
      await page.getByTestId("environment-create-empty").click();
      await page.getByTestId("environment-name-input").fill("studio-web (development)");
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-name").filter({ hasText: "studio-web (development)" }).waitFor(WHEN);
      environmentId = (await page.getByTestId("environment-id").textContent()).trim();
      expect(/^[0-9a-f-]{36}$/i.test(environmentId), `a UUID id: ${environmentId}`);
      const variables = [
        ["DATABASE_URL", "postgres://studio:dev-pass-4431@localhost/studio", true],
        ["LOG_LEVEL", "debug", false],
      ];
      for (const [name, value, masked] of variables) {
        await page.getByTestId("environment-add-variable").click();
        await page.getByTestId("environment-variable-name-input").fill(name);
        await page.getByTestId("environment-variable-value-input").fill(value);
        if (!masked) await page.getByTestId("environment-variable-masked").uncheck();
        await page.getByTestId("environment-save").click();
        await page.locator(`[data-testid="environment-variable-row"][data-variable-name="${name}"]`).waitFor(WHEN);
      }
      // The list the back end gives carries names and flags, never a value.
      const listed = await invoke(base, "list_project_environments_cmd");
      const held = listed.environments.find((e) => e.id === environmentId);
      const names = [{ name: "DATABASE_URL", masked: true }, { name: "LOG_LEVEL", masked: false }];
      expect(JSON.stringify(held.variables) === JSON.stringify(names), `listed: ${JSON.stringify(held.variables)}`);
      expect(!JSON.stringify(listed).includes("dev-pass-4431"), "no value in the list");
      const row = page.locator('[data-testid="environment-variable-row"][data-variable-name="DATABASE_URL"]');
      expect((await row.getByTestId("environment-variable-value").textContent()) === "••••••••", "hidden until revealed");
      // A background sync that changes the environments hides what was
      // revealed; reveal again until the value stays.
      const revealed = row.getByTestId("environment-variable-value").filter({ hasText: variables[0][1] });
      for (let tries = 0; ; tries++) {
        await row.getByTestId("environment-reveal-variable").click();
        if (await revealed.waitFor({ timeout: 5_000 }).then(() => true, () => false)) break;
        expect(tries < 4, "the value is revealed");
      }
      await shot(page, "real-environments-light-en");
      // Editing fetches the value; the name stays.
      await row.getByTestId("environment-edit-variable").click();
      expect((await page.getByTestId("environment-variable-value-input").inputValue()) === variables[0][1], "edit starts from the stored value");
      expect(await page.getByTestId("environment-variable-name-input").getAttribute("readonly") !== null, "name read-only");
      await page.getByTestId("environment-variable-value-input").fill("postgres://studio:new-pass@localhost/studio");
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-status").filter({ hasText: "Saved." }).waitFor(WHEN);
      const context = (await invoke(base, "list_project_environments_cmd")).session_context;
      const stored = await invoke(base, "reveal_environment_variable_cmd", { id: environmentId, name: "DATABASE_URL", expectedSession: context });
      expect(stored === "postgres://studio:new-pass@localhost/studio", `stored: ${stored}`);
      const command = await page.getByTestId("environment-run-command").textContent();
      expect(command === `fw run --environment ${environmentId} -- npm run dev`, `run command: ${command}`);
      await page.getByTestId("environment-copy-command").click();
      await page.getByTestId("environment-status").filter({ hasText: "Command copied" }).waitFor(WHEN);
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
    });

    await test("real: a reveal with the context of an earlier unlock is refused; the screen lists again and says why", async () => {
      const before = (await invoke(base, "list_project_environments_cmd")).session_context;
      await page.getByTestId("sidebar-lock").click();
      await unlock();
      const after = (await invoke(base, "list_project_environments_cmd")).session_context;
      expect(JSON.stringify(before) !== JSON.stringify(after), `a new unlock, a new context: ${JSON.stringify(after)}`);
      const refused = await invoke(base, "reveal_environment_variable_cmd", { id: environmentId, name: "LOG_LEVEL", expectedSession: before }).then(
        () => "",
        (error) => error.answer,
      );
      expect(
        refused.error === "Session changed; reload before continuing" && refused.kind === "stale_context",
        `stale context refused: ${JSON.stringify(refused)}`,
      );
      // The page as it would be had it listed before that unlock: it holds the
      // earlier context until it acts on it; what it lists after is the back end's own.
      let acted = false;
      const stale = async (route) => {
        const body = JSON.parse(route.request().postData() ?? "{}");
        if (body.name === "reveal_environment_variable_cmd" || body.name === "mutate_project_environment_cmd") acted = true;
        if (body.name !== "list_project_environments_cmd" || acted) return route.fallback();
        const response = await route.fetch();
        const answer = await response.json();
        if (answer.ok) answer.value.session_context = before;
        return route.fulfill({ response, json: answer });
      };
      await page.route("**/invoke", stale);
      await openEnvironments(page);
      const row = page.locator('[data-testid="environment-variable-row"][data-variable-name="LOG_LEVEL"]');
      await row.waitFor(WHEN);
      await page.getByTestId("environment-refresh").click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="environment-refresh"]')?.disabled);
      await row.getByTestId("environment-reveal-variable").click();
      await page.getByTestId("environment-status").filter({ hasText: "The session changed, so the list was refreshed. Try again." }).waitFor(WHEN);
      expect(acted, "the reveal went out with the earlier context");
      expect((await page.getByTestId("environment-error").count()) === 0, "no error left to repeat on every retry");
      expect((await row.getByTestId("environment-variable-value").textContent()) === "••••••••", "nothing revealed");
      await shot(page, "real-environments-stale-light-en");
      // The list read again holds the current session: the same click now works.
      await row.getByTestId("environment-reveal-variable").click();
      await row.getByTestId("environment-variable-value").filter({ hasText: "debug" }).waitFor(WHEN);

      // A change saved from a dialog over a stale list: the dialog keeps what
      // was typed and says why; saving again stores it.
      acted = false;
      await page.getByTestId("environment-refresh").click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="environment-refresh"]')?.disabled);
      await page.getByTestId("environment-add-variable").click();
      await page.getByTestId("environment-variable-name-input").fill("STALE_CHECK");
      await page.getByTestId("environment-variable-value-input").fill("kept-as-typed");
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-error").filter({ hasText: "The session changed, so the list was refreshed. Try again." }).waitFor(WHEN);
      expect(acted, "the change went out with the earlier context");
      expect((await page.getByTestId("environment-variable-value-input").inputValue()) === "kept-as-typed", "what was typed is kept");
      await page.getByTestId("environment-save").click();
      await page.locator('[data-testid="environment-variable-row"][data-variable-name="STALE_CHECK"]').waitFor(WHEN);
      await page.unroute("**/invoke", stale);
      const context = (await invoke(base, "list_project_environments_cmd")).session_context;
      const stored = await invoke(base, "reveal_environment_variable_cmd", { id: environmentId, name: "STALE_CHECK", expectedSession: context });
      expect(stored === "kept-as-typed", `stored: ${stored}`);
      await invoke(base, "mutate_project_environment_cmd", { input: { operation: "unset", id: environmentId, name: "STALE_CHECK" }, expectedSession: context });
      await page.locator('[data-testid="environment-variable-row"][data-variable-name="STALE_CHECK"]').waitFor({ state: "detached", ...WHEN });
    });

    await test("real: an entry for the agent's request is saved", async () => {
      await page.getByTestId("nav-home").click();
      await page.getByTestId("entry-add").click();
      await page.getByTestId("editor-name").fill("GitHub");
      await page.getByTestId("editor-username").fill("ana-souza");
      await page.getByTestId("editor-password").fill("t7#Lq9!vRw2@pXz4");
      await page.getByTestId("editor-url").fill("https://github.com");
      await page.getByTestId("editor-save").click();
      await page.getByTestId("entry-details").waitFor(WHEN);
    });

    let agent = null;
    await test("real: an agent registers over the bridge; the dialog approves it and trusts it", async () => {
      const denied = await bridgeCall(bridge, "POST", "/agent/register", { body: { agent_name: "Unwanted agent" } });
      expect(denied.status === 200 && denied.json.register_id, `registration filed: ${denied.text}`);
      await page.getByTestId("agent-register-dialog").waitFor(WHEN);
      expect((await page.getByTestId("agent-register-name").textContent()) === "Unwanted agent", "the agent's name");
      await page.getByTestId("agent-register-deny").click();
      await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
      const deniedStatus = await bridgeCall(bridge, "GET", `/agent/register/${denied.json.register_id}/status`);
      expect(!deniedStatus.json?.agent_token, `a denied agent gets no token: ${deniedStatus.text}`);

      const filed = await bridgeCall(bridge, "POST", "/agent/register", { body: { agent_name: "Flow agent" } });
      await page.getByTestId("agent-register-name").filter({ hasText: "Flow agent" }).waitFor(WHEN);
      expect((await page.getByTestId("agent-consent-account").textContent()) === email, "the account shown");
      const shownFingerprint = await page.getByTestId("agent-fingerprint").textContent();
      await shot(page, "real-agent-register-light-en");
      await page.getByTestId("agent-register-trust").check();
      await page.getByTestId("agent-register-approve").click();
      await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
      const status = await until(async () => {
        const answer = await bridgeCall(bridge, "GET", `/agent/register/${filed.json.register_id}/status`);
        return answer.json?.agent_token ? answer.json : null;
      }, "the approved registration");
      agent = { id: status.agent_id, token: status.agent_token };
      // The dialog showed the fingerprint of the very id the agent got.
      const digest = createHash("sha256").update(agent.id).digest("hex");
      agent.fingerprint = [0, 4, 8, 12].map((at) => digest.slice(at, at + 4)).join("-");
      expect(shownFingerprint === agent.fingerprint, `fingerprint ${shownFingerprint} of ${agent.fingerprint}`);
      const trusted = await invoke(base, "list_trusted_agents_cmd");
      expect(trusted.some((t) => t.agent_id === agent.id && t.agent_name === "Flow agent"), `trusted: ${JSON.stringify(trusted)}`);
      // Trusted agents run without asking; take the trust back so the next request asks.
      await invoke(base, "set_agent_trusted_cmd", { agentId: agent.id, trusted: false });
    });

    const script = 'printf "%s|%s|%s|%s" "$QUARN_USERNAME" "$QUARN_PASSWORD" "$REGION" "$GH_USER" > ran.txt; echo "pw=$QUARN_PASSWORD"';
    const requestBody = (extra = {}) => ({
      agent_id: agent.id,
      command: "/bin/sh",
      args: ["-c", script],
      cwd: work,
      entry_ref: "GitHub",
      extra_env: { REGION: "sa-east-1", GH_USER: "quarn://personal/GitHub/username" },
      ...extra,
    });

    await test("real: an agent's request shows what runs; approving it runs exactly that with the entry's credentials", async () => {
      if (!agent) throw new Error("no registered agent");
      const filed = await bridgeCall(bridge, "POST", "/agent/request", { token: agent.token, body: requestBody() });
      expect(filed.status === 200 && filed.json.status === "pending", `request filed: ${filed.text}`);
      const id = filed.json.request_id;
      await page.locator(`[data-testid="agent-request-dialog"][data-request-id="${id}"]`).waitFor(WHEN);
      expect((await page.getByTestId("agent-request-program").textContent()) === "/bin/sh", "program");
      expect((await page.getByTestId("agent-fingerprint").textContent()) === agent.fingerprint, "the agent's fingerprint");
      expect((await page.getByTestId("agent-request-arg").allTextContents()).join("\u0000") === ["-c", script].join("\u0000"), "each argument");
      expect((await page.getByTestId("agent-request-cwd").textContent()) === work, "folder");
      const env = await page.getByTestId("agent-request-env-row").allTextContents();
      expect(env.some((v) => v.includes("REGION=sa-east-1")) && env.some((v) => v.includes("GH_USER=quarn://personal/GitHub/username")), `variables: ${env}`);
      const region = page.locator('[data-testid="agent-request-env-row"][data-name="REGION"]');
      const ghUser = page.locator('[data-testid="agent-request-env-row"][data-name="GH_USER"]');
      expect((await region.getAttribute("data-source")) === "agent" && (await ghUser.getAttribute("data-source")) === "vault", "who chose each value");
      expect((await page.getByTestId("agent-request-entry").textContent()).includes("GitHub"), "the entry whose credentials go in");
      await shot(page, "real-agent-request-light-en");
      expect(!existsSync(join(work, "ran.txt")), "nothing ran before the approval");
      await page.getByTestId("agent-request-approve").click();
      await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
      const result = await until(async () => {
        const answer = await bridgeCall(bridge, "GET", `/agent/request/${id}/status`, { token: agent.token });
        return answer.json?.status === "finished" ? answer.json : null;
      }, "the finished request");
      expect(result.result.exit_code === 0 && result.result.stdout === "pw=[REDACTED]\n", `redacted result: ${JSON.stringify(result)}`);
      const ran = readFileSync(join(work, "ran.txt"), "utf8");
      expect(ran === "ana-souza|t7#Lq9!vRw2@pXz4|sa-east-1|ana-souza", `what the child saw: ${ran}`);
    });

    await test("real: an approval for something other than what was shown, and a denied request, do not run", async () => {
      if (!agent) throw new Error("no registered agent");
      const filed = await bridgeCall(bridge, "POST", "/agent/request", { token: agent.token, body: requestBody({ args: ["-c", "touch denied.txt"] }) });
      const id = filed.json.request_id;
      await page.locator(`[data-testid="agent-request-dialog"][data-request-id="${id}"]`).waitFor(WHEN);
      const mismatch = await invoke(base, "approve_agent_request_cmd", { requestId: id, trustAgent: false, approvalDigest: "0".repeat(64) }).then(
        () => "",
        (error) => error.message,
      );
      expect(mismatch === "request changed since it was shown; approve it again", `another digest refused: ${mismatch}`);
      await page.getByTestId("agent-request-deny").click();
      await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
      const status = await until(async () => {
        const answer = await bridgeCall(bridge, "GET", `/agent/request/${id}/status`, { token: agent.token });
        return answer.json?.status === "denied" ? answer.json : null;
      }, "the denied request");
      expect(status.result === null && !existsSync(join(work, "denied.txt")), "nothing ran");
    });

    await test("real: a request filed while locked runs only after approval in the dialog, not on the unlock", async () => {
      if (!agent) throw new Error("no registered agent");
      await page.getByTestId("sidebar-lock").click();
      await page.getByTestId("lock-screen").waitFor(WHEN);
      const filed = await bridgeCall(bridge, "POST", "/agent/request", {
        token: agent.token,
        body: requestBody({ args: ["-c", 'printf "%s" "$QUARN_USERNAME" > after-unlock.txt'] }),
      });
      expect(filed.status === 200, `filed while locked: ${filed.text}`);
      const id = filed.json.request_id;
      await unlock();
      await page.locator(`[data-testid="agent-request-dialog"][data-request-id="${id}"]`).waitFor(WHEN);
      await page.getByTestId("agent-request-waited").waitFor();
      await settled(page);
      const waiting = await bridgeCall(bridge, "GET", `/agent/request/${id}/status`, { token: agent.token });
      expect(waiting.json.status === "awaiting_unlock" && !existsSync(join(work, "after-unlock.txt")), `not run by the unlock: ${waiting.text}`);
      await shot(page, "real-agent-request-after-unlock-light-en");
      await page.getByTestId("agent-request-approve").click();
      await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
      await until(async () => {
        const answer = await bridgeCall(bridge, "GET", `/agent/request/${id}/status`, { token: agent.token });
        return answer.json?.status === "finished";
      }, "the request to finish");
      expect(readFileSync(join(work, "after-unlock.txt"), "utf8") === "ana-souza", "ran with the entry after approval");
      expect(page.errors.length === 0, `page errors: ${page.errors}`);
    });
    await page.context().close();
  } finally {
    stopChild(started.child);
  }
}

export default async function () {
  await mockFlows();
  await realFlows();
}
