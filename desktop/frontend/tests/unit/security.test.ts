import { describe, expect, it } from "vitest";
import { findingLabelKey, healthCards, readAudit, readFindings, severityOf } from "../../src/model/security";
import { vaultHealthSummary } from "../../src/model/strength";
import type { VaultEntry } from "../../src/shared/types";

const entry = (id: string, category: string, extra: Partial<VaultEntry> = {}): VaultEntry =>
  ({ id, name: id, category, updated_at: new Date().toISOString(), ...extra }) as VaultEntry;

describe("healthCards", () => {
  it("notes and cards count in no password or two-factor figure", () => {
    const cards = healthCards(
      vaultHealthSummary([
        entry("n1", "Note"),
        entry("n2", "Note"),
        entry("c1", "Card", { password: "5162 9100 4432 1187" }),
        entry("l1", "Login", { password: "Strong-Passw0rd-here" }),
        entry("l2", "Login", { password: "Other-Strong-Passw0rd", totp_secret: "JBSWY3DPEHPK3PXP" }),
      ]),
    );
    expect(cards).toMatchObject({ total: 5, logins: 2, withTotp: 1, withoutTotp: 1, strong: 2, strongPct: 100, weak: 0 });
  });

  it("a login weak, reused and old at once counts once against the strong number", () => {
    const old = new Date(Date.now() - 400 * 86_400_000).toISOString();
    const cards = healthCards(
      vaultHealthSummary([
        entry("a", "Login", { password: "short", updated_at: old }),
        entry("b", "Login", { password: "short", totp_secret: "JBSW" }),
        entry("c", "Login", { password: "Another-Strong-Pass1" }),
        entry("gone", "Login", { password: "short", deleted_at: old }),
      ]),
    );
    expect(cards).toMatchObject({ total: 3, logins: 3, weak: 2, reused: 2, old: 1, strong: 1, strongPct: 33, withTotp: 1, withoutTotp: 2 });
  });

  it("a login with no password is weak but not among the rated passwords", () => {
    const cards = healthCards(vaultHealthSummary([entry("empty", "Login"), entry("ok", "Login", { password: "Strong-Passw0rd-here" })]));
    expect(cards).toMatchObject({ logins: 2, weak: 1, strong: 1, strongPct: 100 });
  });

  it("the Recovery Kit login counts in no password or two-factor figure", () => {
    // As a new account keeps it: the account's e-mail, the server and no password unless asked for.
    const kit = entry("recovery-kit", "Login", { username: "ana@example.com", url: "https://cloud.example", password: "" });
    const kitWithPassword = { ...kit, password: "Harbor lantern 2026 quiet!" };
    for (const kept of [kit, kitWithPassword]) {
      const cards = healthCards(vaultHealthSummary([kept, entry("l1", "Login", { password: kitWithPassword.password })]));
      expect(cards).toMatchObject({ total: 2, logins: 1, weak: 0, reused: 0, withTotp: 0, withoutTotp: 1, strong: 1, strongPct: 100 });
    }
  });

  it("an empty vault has no percentage", () => {
    expect(healthCards(vaultHealthSummary([]))).toMatchObject({ total: 0, strong: 0, strongPct: null, withTotp: 0 });
  });
});

describe("findings and audit as the page reads them", () => {
  it("labels the five known types and leaves others as they are", () => {
    expect(["WeakPassword", "ReusedPassword", "BreachedPassword", "StalePassword", "MissingTotp"].map(findingLabelKey)).toEqual([
      "security.finding.weak",
      "security.finding.reused",
      "security.finding.breached",
      "security.finding.stale",
      "security.finding.missingTotp",
    ]);
    expect(findingLabelKey("PasskeyAvailable")).toBeNull();
    expect(findingLabelKey("toString")).toBeNull();
    expect(["Critical", "High", "Medium", "Low", "Other"].map(severityOf)).toEqual(["Critical", "High", "Medium", "Low", "Low"]);
  });

  it("skips records without an id and reads the dismissed flag strictly", () => {
    const read = readFindings([null, 3, { entry_id: "x" }, { id: "f1", finding_type: "WeakPassword", dismissed: "yes" }, { id: "f2", dismissed: true }]);
    expect(read.map((f) => [f.id, f.dismissed, f.finding_type])).toEqual([
      ["f1", false, "WeakPassword"],
      ["f2", true, ""],
    ]);
  });

  it("reads an audit with missing parts as empty", () => {
    expect(readAudit(null)).toBeNull();
    expect(readAudit({ score: 71, priorities: [{ priority_rank: 1, finding_type: "WeakPassword" }], groups: "x" })).toEqual({
      score: 71,
      priorities: [{ priority_rank: 1, entry_id: "", finding_type: "WeakPassword", risk_score: 0, reason: "" }],
      groups: [],
      reuse_clusters: [],
      passkey_opportunities_available: false,
    });
  });
});
