import { describe, expect, it } from "vitest";
import {
  activeDevices,
  auditRow,
  configAgentId,
  readAgents,
  readAuditEvents,
  readTrusted,
  shortId,
  splitAround,
} from "../../src/screens/settings/agentsModel";
import { dictionaries, type TextKey } from "../../src/shared/i18n";

const at = (seconds: number) => `t${seconds}`;

describe("auditRow", () => {
  const words = (key: TextKey) => dictionaries.en[key];
  it.each([
    [
      { ts: 1700000000, action: "agent_revoked", agent_name: "Cursor", agent_id: "abc", command: "git push" },
      ["t1700000000", "Agent revoked", "Cursor", "git push"],
    ],
    [{ action: "agent_request_denied", agent_id: "abc", decision: "denied" }, ["—", "Request denied", "abc", "denied"]],
    [{ ts: "1700000000", entry_ref: "fw://personal/github" }, ["—", "—", "—", "fw://personal/github"]],
    [{ ts: 5, domain: "github.com" }, ["t5", "—", "—", "github.com"]],
    [{ ts: 5, command: "", decision: "approved", agent_name: "", agent_id: "id-1" }, ["t5", "—", "id-1", "approved"]],
    [{}, ["—", "—", "—", "—"]],
  ])("%j", (event, [when, action, agent, detail]) => {
    expect(auditRow(event, at, words)).toEqual({ when, action, actionKnown: action !== "—", agent, detail });
  });

  it("takes the first present detail in the order command, decision, entry, domain", () => {
    const row = auditRow({ domain: "d", entry_ref: "e", decision: "x" }, at, words);
    expect(row.detail).toBe("x");
  });

  // Every action the back end writes, in both languages; anything else as written.
  it.each([
    ["agent_register_requested", "Registration requested", "Registro solicitado", true],
    ["agent_register_approved", "Registration approved", "Registro aprovado", true],
    ["agent_register_denied", "Registration denied", "Registro negado", true],
    ["agent_request_created", "Credential requested", "Credencial pedida", true],
    ["mcp_request_created", "Credential requested over MCP", "Credencial pedida via MCP", true],
    ["agent_request_auto_trusted", "Approved automatically", "Aprovado automaticamente", true],
    ["agent_request_approved", "Request approved", "Pedido aprovado", true],
    ["agent_request_denied", "Request denied", "Pedido negado", true],
    ["agent_request_finished", "Command finished", "Comando concluído", true],
    ["agent_revoked", "Agent revoked", "Agente revogado", true],
    ["agent_trust_enabled", "Auto-approval turned on", "Aprovação automática ativada", true],
    ["agent_trust_revoked", "Auto-approval removed", "Aprovação automática removida", true],
    ["agent_vault_exported", "agent_vault_exported", "agent_vault_exported", false],
    ["toString", "toString", "toString", false],
    ["__proto__", "__proto__", "__proto__", false],
    ["", "—", "—", false],
    [undefined, "—", "—", false],
    [7, "7", "7", false],
  ])("action %j", (action, english, portuguese, known) => {
    const event = action === undefined ? {} : { action };
    for (const [locale, shown] of [["en", english], ["pt", portuguese]] as const) {
      const row = auditRow(event, at, (key) => dictionaries[locale][key]);
      expect(row).toMatchObject({ action: shown, actionKnown: known });
    }
  });
});

describe("configAgentId", () => {
  const agents = readAgents([{ agent_id: "first", agent_name: "A" }, { agent_id: "second", agent_name: "B" }]);
  it.each([
    ["local", agents, "local"],
    [null, agents, "first"],
    ["", agents, "first"],
    [null, [], null],
  ])("local %j", (local, list, expected) => {
    expect(configAgentId(local, list)).toBe(expected);
  });
});

describe("reading the list replies", () => {
  it("keeps agents with an id and names unnamed ones by id", () => {
    expect(readAgents([{ agent_id: "a1", agent_name: "Cursor", created_at: 3 }, { agent_name: "no id" }, null, "x", { agent_id: "a2" }])).toEqual([
      { agent_id: "a1", agent_name: "Cursor", created_at: 3 },
      { agent_id: "a2", agent_name: "a2", created_at: undefined },
    ]);
    expect(readAgents(null)).toEqual([]);
    expect(readTrusted({ agent_id: "a1" })).toEqual([]);
  });

  it("keeps audit events that are objects", () => {
    expect(readAuditEvents([{ action: "x" }, 3, null, [1]])).toEqual([{ action: "x" }]);
    expect(readAuditEvents("nope")).toEqual([]);
  });

  it("lists only devices that are not revoked, in the order received", () => {
    const devices = [
      { id: "d2", name: "Laptop", trusted_at: "2026-01-01T00:00:00Z", revoked_at: null },
      { id: "d1", name: "Old", trusted_at: "2025-01-01T00:00:00Z", revoked_at: "2026-02-01T00:00:00Z" },
      { id: "d3", name: "Desk", trusted_at: "2026-03-01T00:00:00Z", revoked_at: "" },
      { name: "no id" },
    ];
    expect(activeDevices(devices).map((d) => d.id)).toEqual(["d2", "d3"]);
    expect(activeDevices([devices[1]])).toEqual([]);
    expect(activeDevices(undefined)).toEqual([]);
  });
});

describe("shortId and splitAround", () => {
  it("abbreviates ids", () => {
    expect(shortId("0123456789abcdef", 8, "...")).toBe("01234567...");
    expect(shortId("0123456789abcdef", 12, "…")).toBe("0123456789ab…");
    expect(shortId("abc", 8, "")).toBe("abc");
  });

  it.each([
    ["Reach it at H now.", [["Reach it at ", false], ["H", true], [" now.", false]]],
    ["H and H", [["H", true], [" and ", false], ["H", true]]],
    ["no host here", [["no host here", false]]],
    ["HH", [["H", true], ["H", true]]],
  ])("%s", (sentence, parts) => {
    expect(splitAround(sentence, "H")).toEqual(parts.map(([text, match]) => ({ text, match })));
  });
});
