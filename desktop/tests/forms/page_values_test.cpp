// The page's record arguments, read from parsed values: one table of cases
// (data/page_values.txt) for every record the page sends back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "case_table.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/forms/page_rules.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::forms {
namespace {

using ValueVerdict = std::function<std::string(json::Value)>;

// "ok " and the compact text of what was read, or the reader's message.
template <class T>
std::string verdict(json::Value v) {
  auto r = read_page_value<T>(std::move(v));
  if (!r) return r.error().message();
  return "ok " + json::to_json(*r);
}

std::string mutation_verdict(json::Value v) {
  auto r = environment_mutation_from_json_value(std::move(v));
  if (!r) return r.error().message();
  return std::visit([&](const auto& m) { return fmt::format("ok {} {}", r->index(), json::to_json(m)); }, *r);
}

// The typed reading of the same text (`read_page_text`), or "refused".
template <class T>
std::string text_verdict(const std::string& input) {
  json::Reader r(input);
  auto v = read_page_text<T>(r);
  if (!v || !r.end_document()) return "refused";
  return "ok " + json::to_json(*v);
}

// Each record's two readings: from the parsed value and, where the page's
// text is read straight into records, from the text.
struct Readers {
  ValueVerdict from_value;
  std::function<std::string(const std::string&)> from_text;
};
template <class T>
Readers both() {
  return {verdict<T>, text_verdict<T>};
}

const std::map<std::string, Readers>& readers() {
  static const std::map<std::string, Readers> table = {
      {"Vault", both<model::Vault>()},
      {"VaultEntry", both<model::VaultEntry>()},
      {"EntrySnapshot", both<model::EntrySnapshot>()},
      {"IdentityFields", both<model::IdentityFields>()},
      {"StoredPasskey", both<model::StoredPasskey>()},
      {"AttachmentRef", both<model::AttachmentRef>()},
      {"SecurityFinding", both<model::SecurityFinding>()},
      {"VaultInfo", both<model::VaultInfo>()},
      {"CausalStamp", both<model::CausalStamp>()},
      {"SharePermissions", both<model::SharePermissions>()},
      {"InboxItem", both<model::InboxItem>()},
      {"RecipientKeyPin", both<model::RecipientKeyPin>()},
      {"RecipientTrustDecision", both<model::RecipientTrustDecision>()},
      {"UserKeyPair", both<model::UserKeyPair>()},
      {"RetiredShareKey", both<model::RetiredShareKey>()},
      {"Environment", both<model::Environment>()},
      {"EnvironmentVariable", both<model::EnvironmentVariable>()},
      {"EnvironmentValue", both<model::EnvironmentValue>()},
      {"StoredPasskeyList", both<std::vector<model::StoredPasskey>>()},
      {"SessionContext", both<SessionContext>()},
      {"EnvironmentMutation", {mutation_verdict, nullptr}},
  };
  return table;
}

TEST(PageValues, CaseTable) {
  const auto cases = testing::load_table("page_values.txt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto it = readers().find(c.record);
    ASSERT_NE(it, readers().end()) << c.record << " page_values.txt:" << c.line_no;
    auto parsed = json::json_value_from_slice(c.input);
    ASSERT_TRUE(parsed) << "page_values.txt:" << c.line_no << ": " << parsed.error().text();
    const std::string got = it->second.from_value(std::move(*parsed));
    const std::string& want = c.expected[0];
    if (want == "ok") {
      EXPECT_TRUE(got.starts_with("ok")) << "page_values.txt:" << c.line_no << ": " << got;
    } else {
      EXPECT_EQ(got, want) << "page_values.txt:" << c.line_no;
    }
  }
}

// Wherever the typed reading gives a record, the value rules give the same
// one; where it refuses, the caller falls back on them.
TEST(PageValues, TextReadingGivesWhatTheValueRulesGive) {
  for (const auto& c : testing::load_table("page_values.txt")) {
    const Readers& both = readers().at(c.record);
    if (!both.from_text) continue;  // no text reader: always read from the value
    const std::string typed = both.from_text(c.input);
    if (typed == "refused") continue;
    auto parsed = json::json_value_from_slice(c.input);
    ASSERT_TRUE(parsed);
    std::string by_value = both.from_value(std::move(*parsed));
    // A vault list left out is stamped with the time it was read at.
    if (c.record == "Vault" && !c.input.contains("\"vaults\"")) {
      by_value = by_value.substr(0, by_value.find("\"updated_at\""));
      EXPECT_EQ(typed.substr(0, typed.find("\"updated_at\"")), by_value) << "page_values.txt:" << c.line_no;
      continue;
    }
    EXPECT_EQ(typed, by_value) << "page_values.txt:" << c.line_no;
  }
}

}  // namespace
}  // namespace pemberdax::forms
