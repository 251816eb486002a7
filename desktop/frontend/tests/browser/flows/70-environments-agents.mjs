// Project environments and the agent approval dialogs: on the real back end
// (harness with its bridge, fake cloud) when it is built, and a tour of both
// on the in-page mock in every theme and language.
import { join } from "node:path";
import { expect, findHarness, mockBackEnd, mockCalls, newPage, realBackEnd, shot, startChild, stopChild, test, VARIANTS } from "../support.mjs";

const WHEN = { timeout: 20_000 };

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

async function mockFlows() {
  await test("mock: environments list, reveal one value at a time, and the run command", async () => {
    const page = await openMockWorkspace();
    await page.getByTestId("nav-environments").click();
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

  await test("mock: bad variable names are refused in the page; a multi-line value stays hidden", async () => {
    const page = await openMockWorkspace();
    await page.getByTestId("nav-environments").click();
    await page.getByTestId("environment-add-variable").click();
    for (const name of ["1ST", "MY-VAR"]) {
      await page.getByTestId("environment-variable-name-input").fill(name);
      await page.getByTestId("environment-variable-value-input").fill("x");
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-form").getByTestId("environment-error").filter({ hasText: "Use letters, numbers" }).waitFor();
    }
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
    expect(sent.args.input.operation === "set" && sent.args.input.value === "line one\nline two" && sent.args.input.masked === true, `set sent: ${JSON.stringify(sent.args.input)}`);
    await page.getByTestId("environment-variable-row").filter({ hasText: "PRIVATE_KEY" }).waitFor();
    await page.context().close();
  });

  await test("mock: an agent request shows what runs and approves with what was shown", async () => {
    const page = await openMockWorkspace();
    await page.evaluate((request) => window.__pemberdaxMock.emit("agent-request", request), MOCK_REQUEST);
    await page.getByTestId("agent-request-dialog").waitFor();
    expect((await page.getByTestId("agent-request-program").textContent()) === "/usr/bin/npm", "program shown");
    expect((await page.getByTestId("agent-request-arg").allTextContents()).join("|") === "run|deploy|--|--env=staging", "each argument shown");
    expect((await page.getByTestId("agent-request-cwd").textContent()) === MOCK_REQUEST.cwd, "folder shown");
    const env = await page.getByTestId("agent-request-env-row").allTextContents();
    expect(env.length === 2 && env[0].includes("quarn://personal/GitHub/password") && env[1].includes("sa-east-1"), `variables shown: ${env}`);
    expect((await page.getByTestId("agent-request-entry").textContent()).includes("GitHub"), "entry shown");
    await page.getByTestId("agent-request-trust").check();
    // A second request replaces the first and clears the trust box.
    await page.evaluate((request) => window.__pemberdaxMock.emit("agent-request", { ...request, request_id: "req-2" }), MOCK_REQUEST);
    await page.locator('[data-testid="agent-request-dialog"][data-request-id="req-2"]').waitFor();
    expect(!(await page.getByTestId("agent-request-trust").isChecked()), "trust box cleared");
    await page.getByTestId("agent-request-approve").click();
    await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
    const approvals = (await mockCalls(page)).filter((c) => c.name === "approve_agent_request_cmd");
    expect(approvals.length === 1 && approvals[0].args.requestId === "req-2" && approvals[0].args.trustAgent === false && approvals[0].args.approvalDigest === MOCK_REQUEST.approval_digest, `approval: ${JSON.stringify(approvals)}`);
    // The MCP session gets no trust box and no "always".
    await page.evaluate((request) => window.__pemberdaxMock.emit("agent-request", { ...request, request_id: "req-3", agent_id: "mcp-session", agent_name: "AI Agent (MCP)" }), MOCK_REQUEST);
    await page.getByTestId("agent-request-no-trust").waitFor();
    expect((await page.getByTestId("agent-request-trust").count()) === 0 && (await page.getByTestId("agent-request-approve-always").count()) === 0, "no trust for MCP");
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
    await page.waitForTimeout(200);
    let calls = await mockCalls(page);
    expect(!calls.some((c) => c.name.startsWith("approve_agent_request")), "the unlock alone ran nothing");
    await page.getByTestId("agent-request-approve").click();
    await page.getByTestId("agent-request-dialog").waitFor({ state: "detached" });
    calls = (await mockCalls(page)).filter((c) => c.name.startsWith("approve_agent_request"));
    expect(calls.length === 1 && calls[0].name === "approve_agent_request_after_unlock_cmd" && calls[0].args.requestId === "req-locked", `approval: ${JSON.stringify(calls)}`);
    await page.context().close();
  });

  await test("mock: registration consent with trust calls the trust command for the new agent", async () => {
    const page = await openMockWorkspace();
    await page.evaluate(() => window.__pemberdaxMock.emit("agent-register-request", { register_id: "r1", agent_name: "Cursor" }));
    await page.getByTestId("agent-register-dialog").waitFor();
    expect((await page.getByTestId("agent-register-name").textContent()) === "Cursor", "agent named");
    await page.getByTestId("agent-register-trust").check();
    await page.getByTestId("agent-register-approve").click();
    await page.getByTestId("agent-register-dialog").waitFor({ state: "detached" });
    await page.waitForTimeout(150);
    const calls = await mockCalls(page);
    const trusted = calls.filter((c) => c.name === "set_agent_trusted_cmd");
    expect(calls.some((c) => c.name === "approve_agent_register_cmd" && c.args.registerId === "r1"), "approved");
    expect(trusted.length === 1 && trusted[0].args.agentId === "7f3a9c2e".repeat(8) && trusted[0].args.trusted === true, `trusted: ${JSON.stringify(trusted)}`);
    await page.context().close();
  });

  for (const [theme, locale] of VARIANTS) {
    await test(`mock: environments and agent dialogs tour (${theme}, ${locale})`, async () => {
      const page = await openMockWorkspace({ theme, locale });
      await page.getByTestId("nav-environments").click();
      await page.getByTestId("environment-variable-row").first().waitFor();
      await page.getByTestId("environment-variable-row").nth(2).getByTestId("environment-reveal-variable").click();
      await page.getByTestId("environment-variable-value").nth(2).filter({ hasText: "debug" }).waitFor();
      await shot(page, `environments-${theme}-${locale}`);
      await page.getByTestId("environment-variable-row").first().getByTestId("environment-edit-variable").click();
      await page.getByTestId("environment-form").waitFor();
      await shot(page, `environments-edit-variable-${theme}-${locale}`);
      await page.getByTestId("environment-cancel").click();
      await page.getByTestId("environment-form").waitFor({ state: "detached" });
      await page.getByTestId("environment-row").nth(1).click();
      await page.getByTestId("environment-delete").click();
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-status").waitFor();
      await page.getByTestId("environment-row").first().click();
      await page.getByTestId("environment-delete").click();
      await page.getByTestId("environment-save").click();
      await page.getByTestId("environment-empty-state").waitFor();
      await shot(page, `environments-empty-${theme}-${locale}`);
      await page.evaluate(() => window.__pemberdaxMock.emit("agent-register-request", { register_id: "r1", agent_name: "Cursor" }));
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

export default async function () {
  await mockFlows();
}
