/*
 * Covers the scan that turns a vault into a list of findings, along with the single-password
 * strength rule beneath it. The scan helper fixes the time and the random source, and summary
 * reduces the findings to short "type:entry" lines, so most tests compare type, entry and order in
 * one step. Findings come out rule by rule (weak, reused, stale, missing second factor) and in
 * vault order within a rule. Many tests use long, distinct passwords so that only the rule under
 * test fires.
 */
#include "pemberdax/audit/weak_scan.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pemberdax/audit/recovery_kit.hpp"
#include "pemberdax/audit/security_audit.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::audit {
namespace {

using model::FindingSeverity;
using model::FindingType;
using model::SecurityFinding;
using model::Vault;
using testing::FixedClock;
using testing::kDay;
using testing::kNow;
using testing::login;
using testing::SeededRandom;

// The random source supplies the findings' ids; the clock supplies their timestamps and the moment
// from which staleness is measured.
std::vector<SecurityFinding> scan(const Vault& v) {
  FixedClock clock(kNow);
  SeededRandom random(99);
  return scan_weak_passwords(v, clock, random);
}

// "type:entry" per finding, in result order.
std::vector<std::string> summary(const std::vector<SecurityFinding>& fs) {
  // Indexed by the numeric value of FindingType, so the names must stay in the enum's order, and a
  // new type needs a name here before a scan may return it.
  static constexpr const char* kNames[] = {"weak", "reused", "breached", "stale", "totp"};
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(std::string(kNames[static_cast<int>(f.finding_type)]) + ":" + f.entry_id);
  return out;
}

using Lines = std::vector<std::string>;

TEST(WeakPassword, FollowsLengthAndClassRules) {
  struct Case {
    std::string_view password;
    bool weak;
  };
  // A password passes with at least 12 code points after trimming and at least two of lower case,
  // upper case and digits. Symbols add length but don't count as a class: "abcdefghijk!" has 12
  // characters and is still weak.
  const Case cases[] = {
      {"", true},
      {"Abcdefgh123", true},    // 11 characters, three classes
      {"abcdefgh1234", false},  // 12, lower + digit
      {"ABCDEFGHIJK1", false},  // upper + digit
      {"abcdefghijk!", true},   // lower + symbol: one class
      {"!@#$%^&*()_+", true},
      {"abcdefghijklmnopqrstuvwxyz", true},
      {"  abcdefgh12  ", true},  // spaces do not count towards the length
      {"\u00A0abcdefgh1234\u3000", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a1", true},         // 11 code points, 20 bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a1", false},  // 12 code points
      {"ABCDEFGHIJKLmnop", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_weak_password(c.password), c.weak) << c.password;
}

TEST(WeakScan, IgnoresEverythingButLiveLogins) {
  EXPECT_TRUE(scan(Vault{}).empty());

  Vault v;
  // Weak, from the epoch and without a second factor: three rules would fire if the deletion were
  // ignored.
  auto deleted = login("d", "Deleted", "x", "https://a.example");
  deleted.deleted_at = kNow;
  deleted.updated_at = DateTime{0, 0};
  v.entries.push_back(deleted);
  auto note = login("n", "Note", "x", "https://a.example");
  note.category = "Secure Note";
  v.entries.push_back(note);
  auto lower = login("l", "Lower", "x", "https://a.example");
  // The category is matched with its exact case, so "login" is not "Login".
  lower.category = "login";
  v.entries.push_back(lower);
  EXPECT_TRUE(scan(v).empty());
}

// The kit holds the account's keys, not a site's password: it is neither
// weak, reused nor short of a second factor, with or without the master
// password in it, and the audit's reuse clusters leave it out too.
TEST(WeakScan, LeavesTheRecoveryKitOut) {
  FixedClock clock(kNow);
  const std::string master = "Harbor lantern 2026 quiet!";
  // The first pass has no master password in the kit; the second stores one and gives login a the
  // same password.
  for (const std::optional<std::string_view> kept :
       {std::optional<std::string_view>(), std::optional<std::string_view>(master)}) {
    SCOPED_TRACE(kept ? "with the master password" : "without it");
    Vault v;
    // The kit's category is Login, so the category filter alone would let it through to the rules.
    v.entries.push_back(recovery_kit_entry("ana@example.com", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH",
                                           "https://cloud.example", kept, clock));
    // In the second pass the shared password is itself strong, so a "reused:a" line could come
    // only from the kit being compared with it.
    v.entries.push_back(login("a", "A", kept ? master : std::string("short"), "https://a.example"));
    // Sharing the master password with the kit is no reuse.
    EXPECT_EQ(summary(scan(v)), kept ? (Lines{"totp:a"}) : (Lines{"weak:a", "totp:a"}));
    SeededRandom random(7);
    const SecurityAuditSummary audit = run_security_audit(v, clock, random);
    // The audit is checked as well as the scan, since its clusters group passwords separately from
    // the findings.
    for (const auto& p : audit.priorities) EXPECT_NE(p.entry_id, kRecoveryKitEntryId) << p.group_key;
    EXPECT_TRUE(audit.reuse_clusters.empty());
  }
}

// Two missing passwords aren't treated as equal to each other, and neither an empty nor an absent
// address asks for a second factor.
TEST(WeakScan, LoginWithoutPasswordIsOnlyWeak) {
  Vault v;
  v.entries.push_back(login("a", "A", std::nullopt, ""));
  v.entries.push_back(login("b", "B", std::nullopt));
  EXPECT_EQ(summary(scan(v)), (Lines{"weak:a", "weak:b"}));
}

TEST(WeakScan, ReuseGroupsExactTextAndCountsOthers) {
  Vault v;
  v.entries.push_back(login("a", "A", "Correct-Horse-9"));
  v.entries.push_back(login("b", "B", "Correct-Horse-9"));
  v.entries.push_back(login("c", "C", "Correct-Horse-9"));
  // Here the surrounding space separates two passwords, whereas the audit's reuse clusters compare
  // them trimmed.
  v.entries.push_back(login("d", "D", "Correct-Horse-9 "));  // trailing space: its own text
  v.entries.push_back(login("e", "E", "correct-horse-9"));   // case differs
  v.entries.push_back(login("s1", "S1", "   "));             // blank passwords are never grouped
  v.entries.push_back(login("s2", "S2", "   "));
  const auto fs = scan(v);
  EXPECT_EQ(summary(fs), (Lines{"weak:s1", "weak:s2", "reused:a", "reused:b", "reused:c"}));
  // The text counts the other logins, not the group: three share the password, so it says 2.
  EXPECT_EQ(fs[2].reason, "Senha de 'A' e igual a de 2 outro(s) login(s)");
}

TEST(WeakScan, StaleCutoffIsStrict) {
  Vault v;
  // Exactly at the cutoff is not yet stale; an entry has to be older than that.
  auto at_cutoff = login("eq", "Eq", "Correct-Horse-9");
  at_cutoff.updated_at = DateTime{kNow.seconds - kStaleAfterSeconds, 0};
  auto older = login("old", "Old", "Correct-Horse-8");
  older.updated_at = DateTime{kNow.seconds - kStaleAfterSeconds - 1, 0};
  auto just_older = login("ns", "Ns", "Correct-Horse-7");
  // One second less plus 999,999,999 nanoseconds is one nanosecond before the cutoff. An age cut
  // down to whole seconds would miss it.
  just_older.updated_at = DateTime{kNow.seconds - kStaleAfterSeconds - 1, 999'999'999};
  // Staleness looks only at the update time, so a login without a password is reported too.
  auto nopass = login("np", "Np", std::nullopt);
  nopass.updated_at = DateTime{0, 0};
  v.entries = {at_cutoff, older, just_older, nopass};
  EXPECT_EQ(summary(scan(v)), (Lines{"weak:np", "stale:old", "stale:ns", "stale:np"}));
}

TEST(WeakScan, TotpCountsFromTenTrimmedBytes) {
  Vault v;
  // Ten bytes remain once the spaces are trimmed, just enough to count as a configured secret.
  v.entries.push_back(login("ten", "Ten", "Correct-Horse-1", "https://x.example", "  ABCDEFGHIJ  "));
  v.entries.push_back(login("nine", "Nine", "Correct-Horse-2", "https://x.example", "ABCDEFGHI"));
  // Twelve spaces would pass on raw length; trimmed, nothing is left.
  v.entries.push_back(login("blank", "Blank", "Correct-Horse-3", "https://x.example", "            "));
  v.entries.push_back(login("none", "None", "Correct-Horse-4", "https://x.example"));
  // An address made only of blanks counts as none, so the missing secret isn't reported.
  v.entries.push_back(login("nourl", "NoUrl", "Correct-Horse-5", " \t"));
  EXPECT_EQ(summary(scan(v)), (Lines{"totp:nine", "totp:blank", "totp:none"}));
}

TEST(WeakScan, OneLoginCanCollectFourFindingsWithTheirTexts) {
  Vault v;
  // The braces in the name must reach the texts unchanged, which fails if the finished name is
  // read as a format pattern.
  auto a = login("a", "Site {x}", "abc", "https://a.example");
  a.updated_at = DateTime{0, 0};
  auto b = login("b", "Other", "abc");
  v.entries = {a, b};
  const auto fs = scan(v);
  // Stops the test on a mismatch, because the indexes in the table below rely on this exact order
  // and on there being six findings.
  ASSERT_EQ(summary(fs), (Lines{"weak:a", "weak:b", "reused:a", "reused:b", "stale:a", "totp:a"}));

  struct Expect {
    std::size_t index;
    FindingSeverity severity;
    std::string_view reason, action;
  };
  // The indexes 0, 2, 4 and 5 pick the findings of login a; 1 and 3 belong to b.
  const Expect expect[] = {
      {0, FindingSeverity::Medium, "Senha de 'Site {x}' e muito curta ou nao tem variedade suficiente",
       "Use uma senha mais longa (minimo 12 caracteres) com letras maiusculas, minusculas, numeros e simbolos."},
      {2, FindingSeverity::High, "Senha de 'Site {x}' e igual a de 1 outro(s) login(s)",
       "Use uma senha unica para cada login. Uma violacao em um servico nao deve comprometer os outros."},
      {4, FindingSeverity::Low, "Senha de 'Site {x}' nao e atualizada ha mais de 1 ano",
       "Considere trocar a senha periodicamente para reduzir o risco de violacoes nao detectadas."},
      {5, FindingSeverity::Medium, "'Site {x}' nao tem autenticacao de dois fatores (TOTP) configurada",
       "Configure TOTP nas configuracoes do servico e adicione a chave secreta ao Pemberdax."},
  };
  for (const Expect& e : expect) {
    EXPECT_EQ(fs[e.index].severity, e.severity);
    EXPECT_EQ(fs[e.index].reason, e.reason);
    EXPECT_EQ(fs[e.index].recommended_action, e.action);
  }

  std::set<std::string> ids;
  for (const auto& f : fs) {
    ids.insert(f.id);
    // The length of a hyphenated UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(f.id.size(), 36u);
    EXPECT_EQ(f.created_at, kNow);
    EXPECT_EQ(f.updated_at, kNow);
    EXPECT_EQ(f.version, model::CausalStamp{});
    EXPECT_FALSE(f.dismissed);
  }
  // A set drops duplicates, so equal sizes mean that no two findings share an id.
  EXPECT_EQ(ids.size(), fs.size());
}

TEST(WeakScan, DuplicateIdsReportOncePerRule) {
  Vault v;
  auto first = login("same", "First", "abc", "https://a.example");
  // Weak and without a second factor as well, but its id has already been reported under both
  // rules, so it adds nothing.
  auto second = login("same", "Second", "xyz", "https://b.example");
  auto third = login("other", "Third", "abc");
  v.entries = {first, second, third};
  const auto fs = scan(v);
  EXPECT_EQ(summary(fs), (Lines{"weak:same", "weak:other", "reused:same", "reused:other", "totp:same"}));
  // The first entry in vault order supplies the name in the text.
  EXPECT_EQ(fs[0].reason, "Senha de 'First' e muito curta ou nao tem variedade suficiente");
}

TEST(WeakScan, LeavesTheVaultAlone) {
  Vault v;
  // Breaks two rules, so the scan has findings it could have written into the vault; they must
  // appear only in the returned list.
  v.entries.push_back(login("a", "A", "abc", "https://a.example"));
  const Vault before = v;
  (void)scan(v);
  EXPECT_EQ(v, before);
}

}  // namespace
}  // namespace pemberdax::audit
