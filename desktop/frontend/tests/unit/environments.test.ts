import { describe, expect, it } from "vitest";
import { afterFailure, chooseSelection, dialogTitle, planMutation, type EnvironmentDialog } from "../../src/screens/environments/model";
import { describeAgentRequest } from "../../src/screens/agents/describe";
import type { AgentRequestPayload } from "../../src/shared/types";

describe("environment mutations", () => {
  const id = "3f6c2a1e-9b7d-4c5e-8a21-6d0f4b9e7c13";
  const cases: Array<[string, EnvironmentDialog, string | null, ReturnType<typeof planMutation>]> = [
    ["create trims", { kind: "create", name: "  web  " }, null, { send: { operation: "create", name: "web" } }],
    ["blank create sends nothing", { kind: "create", name: "   " }, id, null],
    ["rename", { kind: "rename", name: " staging " }, id, { send: { operation: "rename", id, name: "staging" } }],
    ["rename needs a selection", { kind: "rename", name: "x" }, null, null],
    ["delete", { kind: "delete" }, id, { send: { operation: "delete", id } }],
    ["unset", { kind: "unset", variable: "API_KEY" }, id, { send: { operation: "unset", id, name: "API_KEY" } }],
    [
      "set keeps the value as typed",
      { kind: "variable", name: "_KEY2", value: " a\nb ", masked: false, existing: false },
      id,
      { send: { operation: "set", id, name: "_KEY2", value: " a\nb ", masked: false } },
    ],
    ["leading digit refused", { kind: "variable", name: "1KEY", value: "v", masked: true, existing: false }, id, { refuse: "environments.invalidVariable" }],
    ["hyphen refused", { kind: "variable", name: "MY-KEY", value: "v", masked: true, existing: false }, id, { refuse: "environments.invalidVariable" }],
    ["empty name refused", { kind: "variable", name: "", value: "v", masked: true, existing: false }, id, { refuse: "environments.invalidVariable" }],
    ["NUL in value refused", { kind: "variable", name: "K", value: "a\u0000b", masked: true, existing: true }, id, { refuse: "environments.invalidVariable" }],
  ];
  it.each(cases)("%s", (_name, dialog, selected, expected) => {
    expect(planMutation(dialog, selected)).toEqual(expected);
  });

  it("titles each dialog", () => {
    expect(dialogTitle({ kind: "variable", name: "", value: "", masked: true, existing: true })).toBe("environments.editVariable");
    expect(dialogTitle({ kind: "variable", name: "", value: "", masked: true, existing: false })).toBe("environments.addVariable");
    expect(dialogTitle({ kind: "unset", variable: "A" })).toBe("environments.removeVariable");
  });

  it("selects the preferred, else the current, else the first environment", () => {
    const list = [{ id: "a", name: "A", variables: [] }, { id: "b", name: "B", variables: [] }];
    expect(chooseSelection(list, "b", "a")).toBe("b");
    expect(chooseSelection(list, "gone", "a")).toBe("a");
    expect(chooseSelection(list, "gone", "deleted")).toBe("a");
    expect(chooseSelection([], null, "a")).toBeNull();
  });
});

describe("after a failed environment command", () => {
  const STALE = "Session changed; reload before continuing";
  const rejection = (message: string, kind: string) => ({ message, kind, status: 0, toString: () => message });
  it.each([
    // The kind decides: the list is read again rather than the error repeated.
    ["stale session", rejection(STALE, "stale_context"), { reload: true, notice: "environments.sessionRefreshed" }],
    ["the same text without the kind is only shown", STALE, { reload: false, error: STALE }],
    ["another kind is shown", rejection("Variable not found", "not_found"), { reload: false, error: "Variable not found" }],
    [
      "a locked vault in the person's words",
      rejection("vault is locked", "locked"),
      { reload: false, error: "The vault is locked. Unlock it before continuing." },
    ],
  ])("%s", (_name, failure, step) => {
    expect(afterFailure(failure)).toEqual(step);
  });
});

describe("what an agent request shows", () => {
  const base: AgentRequestPayload = {
    request_id: "r",
    agent_id: "a",
    agent_name: "Agent",
    command: "git",
    args: ["push", "origin main"],
    cwd: null,
    domain: "github.com",
    entry_ref: null,
    env_keys: ["TOKEN", "MODE"],
  };

  it("shows each variable with its value or reference, and marks references", () => {
    const view = describeAgentRequest({ ...base, env: { TOKEN: "quarn://personal/GitHub", MODE: "ci" }, program: "/usr/bin/git" });
    expect(view.env).toEqual([
      { name: "TOKEN", value: "quarn://personal/GitHub", reference: true },
      { name: "MODE", value: "ci", reference: false },
    ]);
    expect(view.program).toBe("/usr/bin/git");
    expect(view.args).toEqual(["push", "origin main"]);
    expect(view.commandLine).toBe("git push origin main");
    expect(view.item).toBe("github.com");
    expect(view.cwd).toBeNull();
  });

  it("falls back to the names when the event carries no values, and to no entry", () => {
    const view = describeAgentRequest({ ...base, entry_ref: "GitHub", entry: null, program: null });
    expect(view.env.map((v) => [v.name, v.value])).toEqual([["TOKEN", null], ["MODE", null]]);
    expect(view.item).toBe("GitHub");
    expect(view.entry).toBeNull();
    expect(view.program).toBeNull();
  });

  it("names the entry whose credentials go in", () => {
    expect(describeAgentRequest({ ...base, entry: { id: "e1", name: "GitHub" } }).entry).toEqual({ id: "e1", name: "GitHub" });
    expect(describeAgentRequest({ ...base, entry: { id: "e1", name: null } }).entry).toEqual({ id: "e1", name: "e1" });
  });
});
