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

using Verdict = std::function<std::string(json::Value)>;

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

const std::map<std::string, Verdict>& readers() {
  static const std::map<std::string, Verdict> table = {
      {"Vault", verdict<model::Vault>},
      {"VaultEntry", verdict<model::VaultEntry>},
      {"EntrySnapshot", verdict<model::EntrySnapshot>},
      {"IdentityFields", verdict<model::IdentityFields>},
      {"StoredPasskey", verdict<model::StoredPasskey>},
      {"AttachmentRef", verdict<model::AttachmentRef>},
      {"SecurityFinding", verdict<model::SecurityFinding>},
      {"VaultInfo", verdict<model::VaultInfo>},
      {"CausalStamp", verdict<model::CausalStamp>},
      {"SharePermissions", verdict<model::SharePermissions>},
      {"InboxItem", verdict<model::InboxItem>},
      {"RecipientKeyPin", verdict<model::RecipientKeyPin>},
      {"RecipientTrustDecision", verdict<model::RecipientTrustDecision>},
      {"UserKeyPair", verdict<model::UserKeyPair>},
      {"RetiredShareKey", verdict<model::RetiredShareKey>},
      {"Environment", verdict<model::Environment>},
      {"EnvironmentVariable", verdict<model::EnvironmentVariable>},
      {"EnvironmentValue", verdict<model::EnvironmentValue>},
      {"StoredPasskeyList", verdict<std::vector<model::StoredPasskey>>},
      {"SessionContext", verdict<SessionContext>},
      {"EnvironmentMutation", mutation_verdict},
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
    const std::string got = it->second(std::move(*parsed));
    const std::string& want = c.expected[0];
    if (want == "ok") {
      EXPECT_TRUE(got.starts_with("ok")) << "page_values.txt:" << c.line_no << ": " << got;
    } else {
      EXPECT_EQ(got, want) << "page_values.txt:" << c.line_no;
    }
  }
}

// The typed reading of the same texts (`read_page_text`): wherever it
// gives a record, the value rules give the same one; where it refuses, the
// caller falls back on them.
template <class T>
std::string text_verdict(const std::string& input) {
  json::Reader r(input);
  auto v = read_page_text<T>(r);
  if (!v || !r.end_document()) return "refused";
  return "ok " + json::to_json(*v);
}

const std::map<std::string, std::function<std::string(const std::string&)>>& text_readers() {
  static const std::map<std::string, std::function<std::string(const std::string&)>> table = {
      {"Vault", text_verdict<model::Vault>},
      {"VaultEntry", text_verdict<model::VaultEntry>},
      {"EntrySnapshot", text_verdict<model::EntrySnapshot>},
      {"IdentityFields", text_verdict<model::IdentityFields>},
      {"StoredPasskey", text_verdict<model::StoredPasskey>},
      {"AttachmentRef", text_verdict<model::AttachmentRef>},
      {"SecurityFinding", text_verdict<model::SecurityFinding>},
      {"VaultInfo", text_verdict<model::VaultInfo>},
      {"CausalStamp", text_verdict<model::CausalStamp>},
      {"SharePermissions", text_verdict<model::SharePermissions>},
      {"InboxItem", text_verdict<model::InboxItem>},
      {"RecipientKeyPin", text_verdict<model::RecipientKeyPin>},
      {"RecipientTrustDecision", text_verdict<model::RecipientTrustDecision>},
      {"UserKeyPair", text_verdict<model::UserKeyPair>},
      {"RetiredShareKey", text_verdict<model::RetiredShareKey>},
      {"Environment", text_verdict<model::Environment>},
      {"EnvironmentVariable", text_verdict<model::EnvironmentVariable>},
      {"EnvironmentValue", text_verdict<model::EnvironmentValue>},
      {"StoredPasskeyList", text_verdict<std::vector<model::StoredPasskey>>},
      {"SessionContext", text_verdict<SessionContext>},
  };
  return table;
}

TEST(PageValues, TextReadingGivesWhatTheValueRulesGive) {
  for (const auto& c : testing::load_table("page_values.txt")) {
    const auto it = text_readers().find(c.record);
    if (it == text_readers().end()) continue;  // no text reader: always read from the value
    const std::string typed = it->second(c.input);
    if (typed == "refused") continue;
    auto parsed = json::json_value_from_slice(c.input);
    ASSERT_TRUE(parsed);
    std::string by_value = readers().at(c.record)(std::move(*parsed));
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
