/*
 * Pins the full audit of a vault: score, ranked priorities, groups by theme and clusters of logins
 * sharing a password. Each vault is built in memory and goes through the audit helper, whose fixed
 * clock and seed make the results repeatable. Findings feed the priorities, groups and score,
 * while clusters are compared separately because they match passwords after trimming. Texts,
 * weights and cluster ids are compared literally, so changing any of them in the audit breaks
 * these tests.
 */
#include "pemberdax/audit/security_audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::audit {
namespace {

using model::AuditPriority;
using model::FindingSeverity;
using model::FindingType;
using model::Vault;
using testing::FixedClock;
using testing::kDay;
using testing::kNow;
using testing::login;
using testing::SeededRandom;

// Ages are measured from kNow, so an entry's updated_at must be set relative to it. A new clock
// and random source for each call keep one audit from affecting the next.
SecurityAuditSummary audit(const Vault& v) {
  FixedClock clock(kNow);
  SeededRandom random(5);
  return run_security_audit(v, clock, random);
}

constexpr std::string_view kWeakAction =
    "Use uma senha mais longa (minimo 12 caracteres) com letras maiusculas, minusculas, numeros e simbolos.";
constexpr std::string_view kReusedAction =
    "Use uma senha unica para cada login. Uma violacao em um servico nao deve comprometer os outros.";
constexpr std::string_view kStaleAction =
    "Considere trocar a senha periodicamente para reduzir o risco de violacoes nao detectadas.";
constexpr std::string_view kTotpAction =
    "Configure TOTP nas configuracoes do servico e adicione a chave secreta ao Pemberdax.";

TEST(SecurityAudit, GoldenSummaryOfASmallVault) {
  Vault v;
  // Has both an address and a second-factor secret, so its only finding is the reuse with b2.
  v.entries.push_back(login("a1", "Email", "Shared-Pass-2024", "https://mail.example", "JBSWY3DPEHPK3PXP"));
  v.entries.push_back(login("b2", "Bank", "Shared-Pass-2024", "https://bank.example"));
  // The empty address keeps this login from being reported for a missing second factor, even
  // though it has no secret. It is both weak and, at 400 days, stale.
  auto forum = login("c3", "Forum", "short", "");
  forum.updated_at = DateTime{kNow.seconds - 400 * kDay, 0};
  v.entries.push_back(forum);
  // Same password as c3, but the category takes it out of the audit, so c3 is not reported as
  // reused.
  auto note = login("d4", "Notes", "short", "https://n.example");
  note.category = "Secure Note";
  v.entries.push_back(note);
  // Being deleted, this entry must not raise the "1 outro(s)" count of a1 and b2 or join their
  // cluster.
  auto gone = login("e5", "Old", "Shared-Pass-2024", "https://old.example");
  gone.deleted_at = kNow;
  v.entries.push_back(gone);
  // Same password once trimmed: in the cluster, but not a reused finding.
  v.entries.push_back(login("f6", "Work", "  Shared-Pass-2024 ", "https://work.example", "JBSWY3DPEHPK3PXP"));
  // A stored finding must not leak into the audit.
  model::SecurityFinding stored;
  stored.entry_id = "a1";
  stored.finding_type = FindingType::BreachedPassword;
  stored.severity = FindingSeverity::Critical;
  v.security_findings.push_back(stored);

  SecurityAuditSummary want;
  // The weights are 18 for each reused password, 14 for a weak one, 8 for a missing second factor
  // and 6 for a stale password.
  want.score = 36;  // 100 - (18 + 18 + 14 + 8 + 6)
  // Counts a1, b2, c3 and f6; the note and the deleted login are left out.
  want.total_active_logins = 4;
  // Higher risk comes first, and the tie at 85 is settled by entry id, a1 before b2. One login can
  // appear more than once: b2 holds ranks 2 and 4.
  want.priorities = {
      {1, "a1", FindingType::ReusedPassword, FindingSeverity::High, 85, "password-reuse",
       "Senha de 'Email' e igual a de 1 outro(s) login(s)", std::string(kReusedAction)},
      {2, "b2", FindingType::ReusedPassword, FindingSeverity::High, 85, "password-reuse",
       "Senha de 'Bank' e igual a de 1 outro(s) login(s)", std::string(kReusedAction)},
      {3, "c3", FindingType::WeakPassword, FindingSeverity::Medium, 75, "password-strength",
       "Senha de 'Forum' e muito curta ou nao tem variedade suficiente", std::string(kWeakAction)},
      {4, "b2", FindingType::MissingTotp, FindingSeverity::Medium, 55, "account-hardening",
       "'Bank' nao tem autenticacao de dois fatores (TOTP) configurada", std::string(kTotpAction)},
      {5, "c3", FindingType::StalePassword, FindingSeverity::Low, 35, "maintenance",
       "Senha de 'Forum' nao e atualizada ha mais de 1 ano", std::string(kStaleAction)},
  };
  want.groups = {
      {"password-reuse", "Reutilizacao de senhas", 2, FindingSeverity::High, 85},
      {"password-strength", "Forca das senhas", 1, FindingSeverity::Medium, 75},
      {"account-hardening", "Protecao da conta", 1, FindingSeverity::Medium, 55},
      {"maintenance", "Manutencao", 1, FindingSeverity::Low, 35},
  };
  // The id is SHA-1 over "b2\0a1\0f6\0" (names Bank, Email, Work), checked
  // with Python's hashlib.
  want.reuse_clusters = {
      {"reuse-b52f0d70000b1e69",
       "3 logins reutilizam a mesma senha",
       {"b2", "a1", "f6"},
       {"Bank", "Email", "Work"},
       3,
       85},
  };
  want.passkey_opportunities_available = false;

  const SecurityAuditSummary got = audit(v);
  // The three partial comparisons show which list differs; the last one also covers the score, the
  // login count and the passkey flag.
  EXPECT_EQ(got.priorities, want.priorities);
  EXPECT_EQ(got.groups, want.groups);
  EXPECT_EQ(got.reuse_clusters, want.reuse_clusters);
  EXPECT_EQ(got, want);
}

TEST(SecurityAudit, EmptyAndCleanVaultsScoreFull) {
  const SecurityAuditSummary empty = audit(Vault{});
  // A default-built summary already carries the full score of 100, so an empty vault needs no
  // special values.
  EXPECT_EQ(empty, SecurityAuditSummary{});
  EXPECT_EQ(empty.score, 100);

  Vault v;
  // Long, varied, recently updated and with a second factor: no rule applies, yet the login is
  // still counted.
  v.entries.push_back(login("a", "A", "Unique-Strong-42", "https://a.example", "JBSWY3DPEHPK3PXP"));
  const SecurityAuditSummary clean = audit(v);
  EXPECT_EQ(clean.score, 100);
  EXPECT_EQ(clean.total_active_logins, 1u);
  EXPECT_TRUE(clean.priorities.empty());
  EXPECT_TRUE(clean.groups.empty());
  EXPECT_TRUE(clean.reuse_clusters.empty());
  EXPECT_FALSE(clean.passkey_opportunities_available);
}

TEST(SecurityAudit, ScoreSubtractsTypeWeightsAndFloorsAtZero) {
  Vault one_weak;
  one_weak.entries.push_back(login("a", "A", "short"));
  // Without an address the login gets no second-factor finding, so only the weak weight counts:
  // 100 - 14 = 86.
  EXPECT_EQ(audit(one_weak).score, 86);

  Vault pair;
  pair.entries.push_back(login("a", "A", "Shared-Pass-2024"));
  pair.entries.push_back(login("b", "B", "Shared-Pass-2024"));
  const auto s = audit(pair);
  // Both members of the pair are charged, 100 - 2 * 18 = 64. The cluster itself takes nothing
  // further off.
  EXPECT_EQ(s.score, 64);
  ASSERT_EQ(s.priorities.size(), 2u);
  EXPECT_EQ(s.priorities[0].entry_id, "a");
  EXPECT_EQ(s.priorities[1].entry_id, "b");
  ASSERT_EQ(s.groups.size(), 1u);
  EXPECT_EQ(s.groups[0], (AuditGroup{"password-reuse", "Reutilizacao de senhas", 2, FindingSeverity::High, 85}));
  ASSERT_EQ(s.reuse_clusters.size(), 1u);
  EXPECT_EQ(s.reuse_clusters[0].cluster_label, "2 logins reutilizam a mesma senha");
  EXPECT_EQ(s.reuse_clusters[0].risk_score, 80);

  // Weak + reused + stale + no TOTP = 46 per login; three logins pass 100.
  Vault bad;
  for (std::string id : {"x", "y", "z"}) {
    auto e = login(id, id, "abc", "https://a.example");
    e.updated_at = DateTime{0, 0};
    bad.entries.push_back(e);
  }
  // Three times 46 is 138, which would give -38 without the floor.
  EXPECT_EQ(audit(bad).score, 0);
}

TEST(SecurityAudit, RanksByEntryIdBytesWithinEqualRisk) {
  // Each password contains its entry's id, so none is shared, and all are short. Each login
  // therefore yields exactly one weak finding, and only the id can decide the order.
  Vault v;
  // Same risk and severity; ids order by bytes, a prefix first.
  for (std::string id : {"ab", "a", "B", "\xC3\xA9", "b"}) v.entries.push_back(login(id, "N", "weak-" + id));
  const auto s = audit(v);
  std::vector<std::string> order;
  for (const AuditPriority& p : s.priorities) order.push_back(p.entry_id);
  // Bytes compare as unsigned: B is 0x42, a is 0x61, b is 0x62 and the accented letter starts with
  // 0xC3. Ignoring case would move B, and signed bytes would put the accented id first.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
  for (std::size_t i = 0; i < s.priorities.size(); ++i) EXPECT_EQ(s.priorities[i].priority_rank, i + 1);
}

TEST(SecurityAudit, ClusterIdDependsOnMembersNotOnPasswordOrOrder) {
  auto cluster_of = [](std::vector<model::VaultEntry> entries) {
    Vault v;
    v.entries = std::move(entries);
    const auto s = audit(v);
    EXPECT_EQ(s.reuse_clusters.size(), 1u);
    // The check above doesn't stop the lambda, so an empty cluster stands in rather than indexing
    // an empty list. An ASSERT can't be used here, as it returns no value.
    return s.reuse_clusters.empty() ? ReuseCluster{} : s.reuse_clusters[0];
  };
  const auto base = cluster_of({login("x", "Alpha", "Shared-Pass-2024"), login("y", "Beta", "Shared-Pass-2024")});
  EXPECT_EQ(base.cluster_id, "reuse-287f3918404958bf");  // SHA-1 of "x\0y\0", by hashlib
  const auto reordered = cluster_of({login("y", "Beta", "Other-Pass-1999"), login("x", "Alpha", "Other-Pass-1999")});
  // The whole cluster matches although the password and the vault order changed, so neither
  // reaches the id or any other field.
  EXPECT_EQ(reordered, base);
  const auto renamed = cluster_of({login("x", "Zulu", "Shared-Pass-2024"), login("y", "Beta", "Shared-Pass-2024")});
  EXPECT_NE(renamed.cluster_id, base.cluster_id);
  // Members are listed by name, and the id is hashed in that order. Renaming Alpha to Zulu moves x
  // behind y, so the hash input changes although the member ids are the same.
  EXPECT_EQ(renamed.entry_ids, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(renamed.entry_names, (std::vector<std::string>{"Beta", "Zulu"}));
}

TEST(SecurityAudit, ClustersRankByRiskThenId) {
  // The group of six is added between the two pairs, so vault order can't pass for the ranking by
  // risk.
  Vault v;
  for (std::string id : {"p1", "p2"}) v.entries.push_back(login(id, id, "Pair-Password-1"));
  for (std::string id : {"t1", "t2", "t3", "t4", "t5", "t6"}) v.entries.push_back(login(id, id, "Six-Password-22"));
  for (std::string id : {"q1", "q2"}) v.entries.push_back(login(id, id, "Pair-Password-2"));
  // Shares a password with p1 and p2 but isn't a login. If it were counted, that cluster would
  // have three members and a risk of 85, not 80.
  v.entries.push_back(login("skip", "Skip", "Pair-Password-1"));
  v.entries.back().category = "Password";
  const auto s = audit(v);
  ASSERT_EQ(s.reuse_clusters.size(), 3u);
  EXPECT_EQ(s.reuse_clusters[0].exposure_count, 6u);
  // Two members give 80 and three give 85; at that rate six would reach 100, so the limit of 95
  // applies.
  EXPECT_EQ(s.reuse_clusters[0].risk_score, 95);  // capped
  EXPECT_EQ(s.reuse_clusters[1].risk_score, 80);
  EXPECT_EQ(s.reuse_clusters[2].risk_score, 80);
  // The ids are hashes, so the test asks only that equal risks are in ascending id order, not
  // which pair comes first.
  EXPECT_LT(s.reuse_clusters[1].cluster_id, s.reuse_clusters[2].cluster_id);
  EXPECT_EQ(s.total_active_logins, 10u);
}

}  // namespace
}  // namespace pemberdax::audit
