/*
 * Checks which vault entries have their passwords looked up for breaches, and how the resulting
 * ids become findings. A fake query service replaces the network: it answers from a table and
 * keeps the passwords in the order asked, so a test can check both the ids returned and what would
 * have been sent. The findings tests use a fixed clock and counted random bytes, which makes times
 * comparable and ids reproducible.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pemberdax/breach/breach_check.hpp"
#include "test_support.hpp"

namespace pemberdax::breach {
namespace {

using model::FindingSeverity;
using model::FindingType;
using testing::CountingRandom;
using testing::FixedClock;
using testing::kNow;
using testing::login;

// Answers from a table and records every password it was asked about.
class FakeService final : public BreachRangeQuery {
 public:
  // The transparent comparator lets find() take the string_view directly, without building a
  // std::string key.
  std::map<std::string, Result<bool>, std::less<>> answers;
  std::vector<std::string> asked;
  Result<bool> query_breach_range(std::string_view password) override {
    asked.emplace_back(password);
    const auto it = answers.find(password);
    // A password without a table entry counts as not breached, so tests list just the hits and
    // errors they need.
    return it == answers.end() ? Result<bool>(false) : it->second;
  }
};

using Ids = std::vector<std::string>;

// Each entry between "a" and "b" breaks one condition for being sent, and most of them carry the
// breached password, so a wrongly sent entry shows up in both the ids and the log.
TEST(BreachWalk, SendsOnlyLiveLoginsWithPasswordsAndKeepsVaultOrder) {
  model::Vault v;
  v.entries.push_back(login("a", "A", "  hunter2 \n"));  // sent trimmed
  v.entries.push_back(login("blank", "Blank", " \t "));
  v.entries.push_back(login("none", "None", std::nullopt));
  auto deleted = login("deleted", "Deleted", "hunter2");
  // A deletion time alone takes the entry out of the walk; its category and password would
  // otherwise qualify.
  deleted.deleted_at = kNow;
  v.entries.push_back(deleted);
  auto note = login("note", "Note", "hunter2");
  note.category = "Secure Note";
  v.entries.push_back(note);
  auto lower = login("lower", "Lower", "hunter2");
  // The category is matched with its exact case, so "login" is left out while "Login" is sent.
  lower.category = "login";
  v.entries.push_back(lower);
  // Has the right category and a password, yet is left out because of its id: the master password
  // must not be sent.
  v.entries.push_back(login("recovery-kit", "Kit", "master password"));
  v.entries.push_back(login("skipped", "Skipped", "hunter2"));
  v.entries.push_back(login("b", "B", "safe one"));
  v.entries.push_back(login("c", "C", "hunter2"));  // same password: asked again

  FakeService service;
  service.answers.emplace("hunter2", true);
  // "not-there" matches no entry and has to be ignored, not reported as an error.
  const std::vector<std::string> skip = {"skipped", "not-there"};
  const auto r = check_breached_passwords(v, skip, service);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (Ids{"a", "c"}));
  // "hunter2" is asked for twice, once for "a" after trimming and once for "c": answers are not
  // reused between entries.
  EXPECT_EQ(service.asked, (Ids{"hunter2", "safe one", "hunter2"}));
}

// An error ends the walk in both halves. What differs is the result: with a hit already found the
// ids so far are returned as a success, without one the error itself comes back.
TEST(BreachWalk, StopsAtTheFirstErrorAndKeepsEarlierHits) {
  const Error down("Falha ao consultar Have I Been Pwned: down", ErrorKind::transport);
  model::Vault v;
  v.entries = {login("a", "A", "p1"), login("b", "B", "p2"), login("c", "C", "p3")};

  FakeService hit_then_error;
  hit_then_error.answers.emplace("p1", true);
  hit_then_error.answers.emplace("p2", std::unexpected(down));
  // The third password is a hit as well, so walking on past the error would add "c" to the result.
  hit_then_error.answers.emplace("p3", true);
  const auto partial = check_breached_passwords(v, {}, hit_then_error);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (Ids{"a"}));
  EXPECT_EQ(hit_then_error.asked, (Ids{"p1", "p2"}));

  FakeService miss_then_error;
  miss_then_error.answers.emplace("p2", std::unexpected(down));
  miss_then_error.answers.emplace("p3", true);
  const auto failed = check_breached_passwords(v, {}, miss_then_error);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), down);
  EXPECT_EQ(miss_then_error.asked, (Ids{"p1", "p2"}));
}

// Findings follow the order of the breached ids, not that of the entries. Ids without an entry and
// entries that are not logins give none, while a deleted login still gets one.
TEST(BreachFindings, OnePerBreachedLoginInGivenOrder) {
  std::vector<model::VaultEntry> entries;
  entries.push_back(login("x", "First X", "p"));
  entries.push_back(login("y", "Site Y", "p"));
  auto gone = login("z", "Gone Z", "p");
  gone.deleted_at = kNow;
  entries.push_back(gone);
  auto note = login("n", "Note", "p");
  note.category = "Secure Note";
  entries.push_back(note);
  // Repeats the id "x", so the finding's text must name "Second X".
  entries.push_back(login("x", "Second X", "p"));  // the later one wins

  std::vector<model::SecurityFinding> findings(1);  // existing findings stay
  FixedClock clock(kNow);
  CountingRandom random;
  // Of these five ids "missing" has no entry and "n" is a note, which leaves y, z and x.
  const std::vector<std::string> breached = {"y", "missing", "n", "z", "x"};
  build_breach_findings(findings, entries, breached, clock, random);

  // One finding that was there before plus three new ones.
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0], model::SecurityFinding{});
  const std::pair<std::string_view, std::string_view> want[] = {
      {"y", "Senha de 'Site Y' encontrada em vazamentos de dados conhecidos"},
      {"z", "Senha de 'Gone Z' encontrada em vazamentos de dados conhecidos"},
      {"x", "Senha de 'Second X' encontrada em vazamentos de dados conhecidos"},
  };
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    // Index 0 holds the earlier finding, so the new ones start at 1.
    const auto& f = findings[i + 1];
    EXPECT_EQ(f.entry_id, want[i].first);
    EXPECT_EQ(f.reason, want[i].second);
    EXPECT_EQ(f.recommended_action, "Troque esta senha imediatamente. Nao reuse esta senha em outros servicos.");
    EXPECT_EQ(f.finding_type, FindingType::BreachedPassword);
    EXPECT_EQ(f.severity, FindingSeverity::Critical);
    EXPECT_EQ(f.created_at, kNow);
    EXPECT_EQ(f.updated_at, kNow);
    EXPECT_EQ(f.version, model::CausalStamp{});
    EXPECT_FALSE(f.dismissed);
    EXPECT_EQ(f.id.size(), 36u);
    ids.insert(f.id);
  }
  // A set drops duplicates, so a size of 3 shows that no two findings share an id.
  EXPECT_EQ(ids.size(), 3u);
}

// Covers two ways to have nothing to add: no breached ids at all, and an id that belongs to no
// entry.
TEST(BreachFindings, NothingToAddLeavesTheListAlone) {
  std::vector<model::SecurityFinding> findings;
  FixedClock clock(kNow);
  CountingRandom random;
  const std::vector<model::VaultEntry> entries = {login("a", "A", "p")};
  build_breach_findings(findings, entries, {}, clock, random);
  const std::vector<std::string> unknown = {"b"};
  build_breach_findings(findings, entries, unknown, clock, random);
  EXPECT_TRUE(findings.empty());
}

}  // namespace
}  // namespace pemberdax::breach
