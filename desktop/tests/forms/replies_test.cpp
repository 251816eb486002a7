// The written form of the command replies.

#include "pemberdax/forms/replies.hpp"

#include <gtest/gtest.h>

#include "pemberdax/model/json.hpp"

namespace pemberdax::forms {
namespace {

// The tests build replies and records by hand, turn them into JSON text and compare that text,
// whole or by its tail, with a literal. This pins key order, null handling and escaping together:
// a field moved in a serializer fails here even though the parsed JSON would be equal. reply_json
// returns its text, while serialize_inbox_item and write_agent_execution_result write into a
// string the caller hands them. Dates come from one fixed second, with the fraction given apart in
// nanoseconds.
DateTime at(std::int64_t seconds, std::uint32_t nanos) { return DateTime{seconds, nanos}; }
// Midnight of that day is 1735776000, and 3 * 3600 + 4 * 60 + 5 = 11045 makes up the rest.
constexpr std::int64_t k20250102 = 1735787045;  // 2025-01-02T03:04:05Z

// The fraction has no digits, or three, six or nine: 120'000'000 ns gives ".120", not ".12", and 1
// ns needs all nine. Both spellings of UTC must choose the same length. Only json::to_json puts
// quotes around its text.
TEST(Replies, DateTimesCarryTheShortestOfThreeFractions) {
  struct Case {
    std::uint32_t nanos;
    const char* z;
    const char* offset;
  };
  const Case cases[] = {
      {0, "2025-01-02T03:04:05Z", "2025-01-02T03:04:05+00:00"},
      {120'000'000, "2025-01-02T03:04:05.120Z", "2025-01-02T03:04:05.120+00:00"},
      {123'456'000, "2025-01-02T03:04:05.123456Z", "2025-01-02T03:04:05.123456+00:00"},
      {1, "2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(at(k20250102, c.nanos)), std::string("\"") + c.z + "\"");
    EXPECT_EQ(rfc3339_with_utc_offset(at(k20250102, c.nanos)), c.offset);
  }
}

TEST(Replies, RecordsWriteEveryKeyInDeclaredOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  audit::SecurityAuditSummary summary;
  summary.score = 87;
  summary.total_active_logins = 3;
  summary.priorities.push_back(
      {1, "e", model::FindingType::MissingTotp, model::FindingSeverity::High, 40, "totp", "no totp", "add one"});
  summary.groups.push_back({"totp", "TOTP", 1, model::FindingSeverity::High, 40});
  summary.reuse_clusters.push_back({"c1", "Reused", {"e1", "e2"}, {"a", "b"}, 2, 255});
  // The permissions alternate between true and false, so two neighbouring flags written in each
  // other's place would show.
  model::InboxItem item{
      "i", "s@x", "p", "k", "n", "e", {true, false, true, false}, model::SharedItemType::VaultKey, -5, std::nullopt};
  std::string inbox;
  serialize_inbox_item(item, inbox);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would print
  // ...992.
  model::RecipientKeyPin pin{-9, "e", "k", "f", true, 9007199254740993ULL, false, {}};
  const Case cases[] = {
      {reply_json(crypto::TotpCode{"000123", 30, 30}), R"({"code":"000123","period":30,"seconds_remaining":30})"},
      {reply_json(summary),
       R"({"score":87,"total_active_logins":3,"priorities":[{"priority_rank":1,"entry_id":"e","finding_type":"MissingTotp",)"
       R"("severity":"High","risk_score":40,"group_key":"totp","reason":"no totp","recommended_action":"add one"}],)"
       R"("groups":[{"key":"totp","label":"TOTP","finding_count":1,"highest_severity":"High","risk_score":40}],)"
       R"("reuse_clusters":[{"cluster_id":"c1","cluster_label":"Reused","entry_ids":["e1","e2"],"entry_names":["a","b"],)"
       R"("exposure_count":2,"risk_score":255}],"passkey_opportunities_available":false})"},
      {reply_json(std::vector<cloud::ShareLinkInfo>{}), "[]"},
      {reply_json(std::vector<cloud::ShareLinkInfo>{{"l", -1, std::nullopt, 4294967295u, 0, true}}),
       R"([{"id":"l","created_at":-1,"expires_at":null,"max_claims":4294967295,"claim_count":0,"revoked":true}])"},
      {reply_json(EnvironmentMutationReply{"env-1"}), R"({"environment_id":"env-1"})"},
      {reply_json(EnvironmentMutationReply{}), R"({"environment_id":null})"},
      {reply_json(McpConfigReply{"{\n}", "~/.x", "npm i", "https://r"}),
       R"({"config":"{\n}","path_hint":"~/.x","install_hint":"npm i","releases_url":"https://r"})"},
      {inbox,
       R"({"id":"i","sender_email":"s@x","encrypted_payload":"p","wrapped_key":"k","wrapped_key_nonce":"n",)"
       R"("ephemeral_pub":"e","permissions":{"can_view":true,"can_edit":false,"can_reshare":true,"show_password":false},)"
       R"("item_type":"VaultKey","created_at":-5,"expires_at":null})"},
      {reply_json(pin),
       R"({"user_id":-9,"email":"e","public_key":"k","fingerprint":"f","active":true,"trust_revision":9007199254740993,)"
       R"("conflicted":false,"trust_decisions":[]})"},
      {reply_json(std::string("a\nb\tc\"d\\e\x01/\xc3\xa9\x7f\b\f\r")),
       "\"a\\nb\\tc\\\"d\\\\e\\u0001/\xc3\xa9\x7f\\b\\f\\r\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Replies, EnvironmentListingNeverCarriesValues) {
  model::Environment env;
  env.id = "x";
  env.name = "prod";
  env.updated_at = at(k20250102, 0);
  // One variable is masked and one is not, since masked must decide nothing about the value:
  // neither may appear in the listing.
  env.variables.push_back({"TOKEN", {SecretString("very-secret")}, true});
  env.variables.push_back({"HOST", {SecretString("db.internal")}, false});
  const ProjectEnvironmentsReply reply{{"3", "12", "a@b", "https://s"}, {project_environment_summary(env)}};
  // Comparing the whole text means a value under any key would fail. The date here takes the
  // +00:00 form, not Z.
  EXPECT_EQ(
      reply_json(reply),
      R"({"session_context":{"auth_generation":"3","plaintext_generation":"12","email":"a@b","server_url":"https://s"},)"
      R"("environments":[{"id":"x","name":"prod","updated_at":"2025-01-02T03:04:05+00:00",)"
      R"("variables":[{"name":"TOKEN","masked":true},{"name":"HOST","masked":false}]}]})");
}

TEST(Replies, AgentExecutionResultInKeyOrder) {
  std::string out;
  // The initializer gives stdout before stderr and the status last, but the keys are written
  // alphabetically. Different texts for the two streams expose a swap.
  write_agent_execution_result({std::nullopt, "out", "err", AgentExecutionStatus::timed_out}, out);
  EXPECT_EQ(out, R"({"exit_code":null,"status":"timed_out","stderr":"err","stdout":"out"})");
  // Emptied so that the second result is compared by itself.
  out.clear();
  write_agent_execution_result({-1, "", "", AgentExecutionStatus::output_truncated}, out);
  EXPECT_EQ(out, R"({"exit_code":-1,"status":"output_truncated","stderr":"","stdout":""})");
}

TEST(Replies, PasskeyExtraKeysFollowTheNamedOnes) {
  model::StoredPasskey p;
  p.id = "p";
  p.created_at = p.updated_at = at(k20250102, 0);
  // Inserted as zeta, then alpha, yet expected as alpha, then zeta: the extra keys come out
  // sorted, not in insertion order.
  p.extra_fields.insert_or_assign("zeta", json::Value::i64(-2));
  p.extra_fields.insert_or_assign("alpha", json::Value::f64(0.5));
  const std::string text = reply_json(p);
  EXPECT_TRUE(text.ends_with(R"("deleted_at":null,"alpha":0.5,"zeta":-2})")) << text;
  // Without extra keys, deleted_at is the last key and no comma may follow it.
  p.extra_fields = {};
  EXPECT_TRUE(reply_json(p).ends_with(R"("deleted_at":null})"));
}

}  // namespace
}  // namespace pemberdax::forms
