// Audit items built from findings, the ordered sets over trust decisions,
// and the selection helpers that several callers must apply alike.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/audit_items.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/selection.hpp"
#include "samples.hpp"

namespace pemberdax::model {
namespace {

using testing::at;

TEST(AuditItems, RiskGrid) {
  // Rows: finding types in declaration order; columns: Critical, High,
  // Medium, Low. The score is the larger of the two weights.
  struct Row {
    FindingType type;
    const char* group;
    int scores[4];
  };
  // A type's weight acts as a floor under the severity's. WeakPassword lifts the 55 and 35 seen in
  // the StalePassword row to 75, but Critical's 95 and High's 80 are larger and stay.
  const Row grid[] = {
      {FindingType::WeakPassword, "password-strength", {95, 80, 75, 75}},
      {FindingType::ReusedPassword, "password-reuse", {95, 85, 85, 85}},
      {FindingType::BreachedPassword, "known-exposure", {100, 100, 100, 100}},
      {FindingType::StalePassword, "maintenance", {95, 80, 55, 35}},
      {FindingType::MissingTotp, "account-hardening", {95, 80, 55, 55}},
  };
  std::vector<SecurityFinding> findings;
  for (const Row& row : grid) {
    for (int s = 0; s < 4; ++s) {
      SecurityFinding f = testing::samples::finding_full();
      // The texts number the findings 0 to 19 in grid order, so an item built from the wrong
      // finding or placed out of order is noticed.
      f.entry_id = "e" + std::to_string(findings.size());
      f.reason = "reason " + std::to_string(findings.size());
      f.finding_type = row.type;
      // The column index is cast to the severity, so the score columns fit only while the
      // enumerators run from 0 in the order Critical, High, Medium, Low.
      f.severity = static_cast<FindingSeverity>(s);
      findings.push_back(f);
    }
  }
  std::vector<AuditPriority> items = {AuditPriority{}};  // appended to, not replaced
  build_audit_items(findings, items);
  ASSERT_EQ(items.size(), findings.size() + 1);
  // Starts at 1 because the placeholder keeps slot 0; item i therefore belongs to finding i - 1.
  std::size_t i = 1;
  for (const Row& row : grid) {
    for (int s = 0; s < 4; ++s, ++i) {
      const AuditPriority& item = items[i];
      const SecurityFinding& f = findings[i - 1];
      EXPECT_EQ(item.risk_score, row.scores[s]) << row.group << " severity " << s;
      EXPECT_EQ(item.group_key, row.group);
      // Building the items leaves the rank at 0, whatever the score.
      EXPECT_EQ(item.priority_rank, 0u);
      EXPECT_EQ(item.entry_id, f.entry_id);
      EXPECT_EQ(item.reason, f.reason);
      EXPECT_EQ(item.recommended_action, "enable TOTP");
      EXPECT_EQ(item.finding_type, row.type);
      EXPECT_EQ(item.severity, static_cast<FindingSeverity>(s));
    }
  }
  std::vector<AuditPriority> none;
  build_audit_items({}, none);
  EXPECT_TRUE(none.empty());
}

// Builds a decision with just the fields these tests look at. The default key lets several
// decisions share one, which shows duplicates collapsing.
RecipientTrustDecision decision(std::string id, std::vector<std::string> observed, std::string key = "k") {
  RecipientTrustDecision d;
  d.decision_id = std::move(id);
  d.observed_decisions = std::move(observed);
  d.public_key = std::move(key);
  return d;
}

// Copies the views into owned strings, keeping the set's order, so that they compare directly with
// the expected lists.
std::vector<std::string> texts(const std::set<std::string_view>& s) { return {s.begin(), s.end()}; }

TEST(TrustDecisions, StringSets) {
  struct Case {
    std::vector<RecipientTrustDecision> decisions;
    std::vector<std::string> ids, keys, observed;
  };
  // The sets drop duplicates and sort by byte value, so "B" comes before "a" and "a" before "ab".
  // The order of the decisions in the list has no influence.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{decision("d", {}), decision("d", {})}, {"d"}, {"k"}, {}},
      {{decision("x", {"b", "a"}, "k2"), decision("y", {"b"}, "k1")}, {"x", "y"}, {"k1", "k2"}, {"a", "b"}},
      {{decision("a", {"a", "B"}, "kb"), decision("B", {"ab"}, "ka")}, {"B", "a"}, {"ka", "kb"}, {"B", "a", "ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(string_set_from_trust_decisions(c.decisions)), c.ids);
    EXPECT_EQ(texts(string_set_from_trust_decisions_b(c.decisions)), c.keys);
    EXPECT_EQ(texts(string_set_from_iter(c.decisions)), c.observed);
  }
  // The sets borrow the decisions' texts.
  const std::vector<RecipientTrustDecision> ds = {decision("only", {"seen"})};
  // Equal addresses, not just equal texts, show that the view points into the decision. A set must
  // therefore not outlive the decisions it was built from.
  EXPECT_EQ(string_set_from_trust_decisions(ds).begin()->data(), ds[0].decision_id.data());
  EXPECT_EQ(string_set_from_iter(ds).begin()->data(), ds[0].observed_decisions[0].data());
}

TEST(TrustDecisions, HeadsAndCollections) {
  struct Case {
    const char* what;
    std::vector<RecipientTrustDecision> decisions;
    std::vector<std::string> heads;
  };
  // A head is a decision whose id is observed by no decision in the list, itself included. In the
  // first row the observed set is {A}, so A is dropped and B remains. An observed id that belongs
  // to no decision removes nothing.
  const Case cases[] = {
      {"B observes A", {decision("A", {}), decision("B", {"A"})}, {"B"}},
      {"a cycle has no head", {decision("A", {"B"}), decision("B", {"A"})}, {}},
      {"observing oneself", {decision("A", {"A"})}, {}},
      {"observing an unknown id", {decision("A", {"ghost"})}, {"A"}},
      {"two heads, in list order", {decision("Z", {"M"}), decision("M", {}), decision("A", {})}, {"Z", "A"}},
  };
  for (const Case& c : cases) {
    // Kept in a named variable because the next step filters the same decisions against it.
    const auto observed = string_set_from_iter(c.decisions);
    std::vector<std::string> heads;
    for (const auto* d : collect_refs_missing_from_key_set(c.decisions, observed)) heads.push_back(d->decision_id);
    EXPECT_EQ(heads, c.heads) << c.what;
  }
  const std::vector<RecipientTrustDecision> ds = {decision("b", {"x", "y"}), decision("a", {"x"})};
  // The ids keep list order here, "b" before "a", unlike in the sets above.
  EXPECT_EQ(collect_trust_decision_strings(ds), (std::vector<std::string>{"b", "a"}));
  // Flattening keeps repeats: x and y from the first decision, then x again from the second.
  const auto refs = collect_flattened_str_refs(ds);
  EXPECT_EQ(std::vector<std::string>(refs.begin(), refs.end()), (std::vector<std::string>{"x", "y", "x"}));
  std::map<std::string, RecipientTrustDecision> by_key = {
      {"b", decision("2", {})}, {"a", decision("1", {})}, {"B", decision("0", {})}};
  // The values come out in key order, "B", "a", "b", which gives the ids 0, 1, 2 whatever the
  // order of insertion. The map is given up by the move and is not read again.
  const auto drained = collect_map_values(std::move(by_key));
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0].decision_id, "0");
  EXPECT_EQ(drained[1].decision_id, "1");
  EXPECT_EQ(drained[2].decision_id, "2");
}

VaultEntry entry(std::string id, std::string category, bool deleted = false) {
  VaultEntry e;
  // Copied, not moved, because the next line still needs the id to build the name.
  e.id = id;
  e.name = "name of " + id;
  e.category = std::move(category);
  if (deleted) e.deleted_at = at("2024-01-01T00:00:00Z");
  return e;
}

TEST(Selection, LiveLoginEntries) {
  // Entry 2 is deleted and leaves the live list. Entries 3 and 4 are live, but differ from "Login"
  // by case and by a trailing space, so the category match, which is exact, rejects them.
  const std::vector<VaultEntry> entries = {entry("1", "Login"),  entry("2", "Login", true), entry("3", "login"),
                                           entry("4", "Login "), entry("5", "Note"),        entry("6", "Login")};
  const auto live = collect_live_entries(entries);
  std::vector<std::string> live_ids, login_ids;
  for (const auto* e : live) live_ids.push_back(e->id);
  EXPECT_EQ(live_ids, (std::vector<std::string>{"1", "3", "4", "5", "6"}));
  // Works on the pointers of the first filter, so the deleted login has already gone and only
  // entries 1 and 6 are left.
  const auto logins = collect_login_entries(live);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0], &entries[0]);  // references, not copies
  EXPECT_EQ(logins[1], &entries[5]);
  EXPECT_EQ(collect_entry_ids_of_refs(logins), (std::vector<std::string>{"1", "6"}));
  EXPECT_EQ(collect_entry_names_of_refs(logins), (std::vector<std::string>{"name of 1", "name of 6"}));
}

TEST(Selection, NonPersonalVaults) {
  VaultInfo personal = default_vault_info(), Personal = testing::samples::vault_info_full(), work = Personal;
  Personal.id = "Personal";
  work.id = "work";
  // Only the default vault is left out. An id of "Personal" does not count as the personal vault,
  // and the other two keep their order.
  const auto values = collect_non_personal_vaults_json(std::vector{personal, Personal, work});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], vault_info_to_value(Personal));
  EXPECT_EQ(values[1], vault_info_to_value(work));
  EXPECT_TRUE(collect_non_personal_vaults_json(std::vector{personal}).empty());
}

TEST(Selection, CharsClonesAndJoins) {
  // UTF-8 sequences of one, two, three and four bytes give one code point each.
  EXPECT_EQ(collect_chars("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
            (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_TRUE(collect_chars("").empty());
  // A byte that starts no well-formed sequence (a cut-off one included) is one U+FFFD.
  EXPECT_EQ(collect_chars("a\xff\xe2\x82"), (std::vector<char32_t>{U'a', 0xFFFD, 0xFFFD, 0xFFFD}));
  const std::vector<VaultEntry> entries = {testing::samples::entry_full(), entry("2", "Note")};
  const auto copy = clone_vault_entries(entries);
  EXPECT_EQ(copy, entries);
  const std::vector<std::string> parts = {"a", "", "b"};
  // An empty part still gets its separators, hence the two commas in a row; an empty list gives an
  // empty text.
  EXPECT_EQ(join_strings(parts, ", "), "a, , b");
  EXPECT_EQ(join_strings({}, ","), "");
}

}  // namespace
}  // namespace pemberdax::model
