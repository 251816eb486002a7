/*
 * Checks the queries that pick entries, attachments and findings out of a vault, plus a Unicode
 * lower-casing helper. Each query test hands records built in memory to a function and compares
 * the names or ids that come back, so both the filtering and the kept input order are pinned. Site
 * matching is passed in as a callback. The lower-casing test runs a Python process and compares
 * its output line by line.
 */
#include "pemberdax/session/queries.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pemberdax/testing/json.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::session::testing {
namespace {

std::vector<std::string> names(const std::vector<const model::VaultEntry*>& v) {
  std::vector<std::string> out;
  for (const model::VaultEntry* e : v) out.push_back(e->name);
  return out;
}

model::VaultEntry entry(std::string name, std::string category, std::optional<std::string> password,
                        std::optional<std::string> url = {}, bool deleted = false) {
  model::VaultEntry e =
      storage::new_vault_entry(std::move(name), {}, std::move(password), std::move(url), {}, std::move(category));
  if (deleted) e.deleted_at = from_unix_seconds(1);
  return e;
}

TEST(QueriesTest, BridgeLogins) {
  const std::vector<model::VaultEntry> entries = {
      entry("a", "Login", "p", "https://mail.example.com"),
      entry("lower", "login", "p", "https://example.com"),  // category compared exactly
      entry("gone", "Login", "p", "https://example.com", true),
      entry("no url", "Login", "p"),
      entry("other", "Login", "p", "https://other.org"),
      entry("b", "Login", "p", "https://example.com/x"),
  };
  int calls_on_deleted = 0;
  const SiteMatch same = [&](std::string_view url, std::string_view origin) {
    if (url == "https://example.com" && origin.empty()) ++calls_on_deleted;
    return url.find("example.com") != std::string_view::npos && origin == "https://example.com";
  };
  // With no origin the URL is not considered: "no url" and "other" both come back, while "lower"
  // fails on its category and "gone" on its deletion.
  EXPECT_EQ(names(collect_bridge_login_entries(entries, std::nullopt, same)),
            (std::vector<std::string>{"a", "no url", "other", "b"}));
  // With an origin, an entry lacking a URL cannot match and "other" is turned down by the matcher,
  // which leaves "a" and "b" in input order.
  EXPECT_EQ(names(collect_bridge_login_entries(entries, "https://example.com", same)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls_on_deleted, 0);
}

TEST(QueriesTest, AttachmentsAndFindings) {
  std::vector<model::AttachmentRef> refs(4);
  refs[0].id = "r0", refs[0].entry_id = "e1";
  refs[1].id = "r1", refs[1].entry_id = "e1", refs[1].deleted_at = from_unix_seconds(5);
  refs[2].id = "r2", refs[2].entry_id = "e2";
  refs[3].id = "r3", refs[3].entry_id = "e1";
  std::vector<std::string> ids;
  for (const auto& r : collect_entry_attachments(refs, "e1")) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r0", "r3"}));

  std::vector<model::SecurityFinding> f(4);
  f[0].id = "f0", f[0].entry_id = "e1";
  f[1].id = "f1", f[1].entry_id = "e2", f[1].dismissed = true, f[1].finding_type = model::FindingType::BreachedPassword;
  f[2].id = "f2", f[2].entry_id = "e2";
  f[3].id = "f3", f[3].entry_id = "e3", f[3].dismissed = true, f[3].finding_type = model::FindingType::WeakPassword;
  auto active_ids = [&](const std::set<std::string, std::less<>>* set) {
    std::vector<std::string> out;
    for (const auto& x : collect_active_findings(f, set)) out.push_back(x.id);
    return out;
  };
  // A null set means no filter, while an empty set lets no entry through. The two must not be
  // confused, or a caller with nothing selected would see all active findings.
  const std::set<std::string, std::less<>> only_e2{"e2"}, empty{};
  EXPECT_EQ(active_ids(nullptr), (std::vector<std::string>{"f0", "f2"}));
  EXPECT_EQ(active_ids(&only_e2), (std::vector<std::string>{"f2"}));
  EXPECT_TRUE(active_ids(&empty).empty());
  // Both f1 and f3 are dismissed, but f3 is a weak-password finding, so just e2 is reported.
  EXPECT_EQ(collect_dismissed_breach_entry_ids(f), std::vector<std::string>{"e2"});
}

TEST(QueriesTest, AgentLookupsNeedALivePassword) {
  const std::vector<model::VaultEntry> entries = {
      entry("  GitHub ", "Login", "pw"),      entry("github", "Login", "   "),  // blank password: invisible
      entry("GITHUB", "Login", std::nullopt), entry("GitHub", "Login", "pw", {}, true), entry("ÇA VA", "Note", "pw"),
  };
  // Names are compared trimmed and lower-cased, yet the entry comes back with its stored spelling,
  // spaces included.
  EXPECT_EQ(names(collect_entries_by_name(entries, "github")), std::vector<std::string>{"  GitHub "});
  EXPECT_EQ(names(collect_entries_by_name(entries, "ça va")), std::vector<std::string>{"ÇA VA"});
  // This matcher accepts anything, so whatever is missing from the result was removed by the
  // query's own password and deletion checks.
  const DomainMatch any = [](std::string_view, const model::VaultEntry&) { return true; };
  EXPECT_EQ(names(collect_entries_by_domain(entries, "github.com", any)),
            (std::vector<std::string>{"  GitHub ", "ÇA VA"}));
}

// Lower-casing against Python's str.lower (full Unicode case mapping).
TEST(QueriesTest, UnicodeLowerMatchesPython) {
  // The hard cases are here: a capital sigma lowers differently at a word's end than alone, and İ
  // becomes two code points, so mapping one character to one character is not enough.
  const std::vector<std::string> samples = {
      "ÀÉÎÕÜ Ÿ", "İstanbul", "ΟΔΟΣ", "ΣΑΣ ΣΑΣ.",     "Σ",     "ǅungla", "ẞ STRASSE",
      "ＡＢＣ",  "Ⅻ",        "ΆΈΉ",  "КИРИЛЛИЦА Ёж", "ΩMEGA", "ԱՐԵՎ",   "MIXed 123 ß",
  };
  // The script must hold no single quote, because the command line below wraps it in them.
  std::string script =
      "import json,sys\nfor s in json.load(sys.stdin):\n print(json.dumps(s.lower(), ensure_ascii=False))\n";
  std::string input = "[";
  for (std::size_t i = 0; i < samples.size(); ++i) input += (i ? "," : "") + pemberdax::testing::json_text(samples[i]);
  input += "]";
  const auto lines =
      pemberdax::testing::run_filter(std::string(pemberdax::testing::kDebianPython) + " -c '" + script + "'", input);
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(pemberdax::testing::json_text(unicode_lower(samples[i])), lines[i]) << samples[i];
  }
}

}  // namespace
}  // namespace pemberdax::session::testing
