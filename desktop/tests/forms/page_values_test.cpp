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

}  // namespace
}  // namespace pemberdax::forms
