import { describe, expect, it } from "vitest";
import { findingLabelKey, healthCards, readAudit, readFindings, severityOf } from "../../src/model/security";
import { vaultHealthSummary } from "../../src/model/strength";
import type { VaultEntry } from "../../src/shared/types";

const entry = (id: string, category: string, extra: Partial<VaultEntry> = {}): VaultEntry =>
  ({ id, name: id, category, updated_at: new Date().toISOString(), ...extra }) as VaultEntry;

describe("healthCards", () => {
  it("two notes and a login without TOTP: 2 with an authenticator of 3", () => {
    const cards = healthCards(vaultHealthSummary([entry("n1", "Note"), entry("n2", "Note"), entry("l1", "Login", { password: "Strong-Passw0rd-here" })]));
    expect(cards).toMatchObject({ total: 3, withTotp: 2, withoutTotp: 1, strong: 3, strongPct: 100, weak: 0 });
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
    expect(cards).toMatchObject({ total: 3, weak: 2, reused: 2, old: 1, strong: 1, strongPct: 33, withTotp: 1, withoutTotp: 2 });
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
