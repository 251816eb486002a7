/*
 * Checks how authenticate_request turns a path and an Authorization header into a refusal, a
 * principal or neither. The table runs every row against the same bridge token digest and the same
 * two agents, so rows differ only in path and header. Rows expecting neither are requests let
 * through without a principal: open paths and permitted revocations. Two smaller tests cover a
 * bridge without agents and the digest comparison on its own.
 */
#include "pemberdax/bridge/auth.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pemberdax::bridge {
namespace {

const std::string kBridge = "bridge-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kAgentA = std::string(64, 'a');
const std::string kAgentB = std::string(64, 'b');

// Two approved agents, "id-a" and "id-b".
class TwoAgents final : public AgentTokenCheck {
 public:
  bool is_known_agent_token(std::string_view t) const override { return t == kAgentA || t == kAgentB; }
  // Token and id must match as a pair: kAgentA with "id-b" is false although both are known, and
  // the /agent/revoke/id-b row depends on that.
  bool is_own_agent_token(std::string_view t, std::string_view id) const override {
    return (t == kAgentA && id == "id-a") || (t == kAgentB && id == "id-b");
  }
};

struct Case {
  const char* path;
  // No value sends no header at all, while an empty string sends a header with an empty value; the
  // table expects the same refusal for both on /entries.
  std::optional<std::string> authorization;
  std::optional<PlainRefusal> refusal;
  std::optional<BridgePrincipal> principal;
};

TEST(Authentication, Table) {
  const auto ext = BridgePrincipal::extension;
  const auto agent = BridgePrincipal::agent;
  const std::string bearer = "Bearer " + kBridge;
  const std::string agent_a = "Bearer " + kAgentA;
  // In the form rows, two spaces after the scheme leave a token that starts with a space, so it
  // counts as present but invalid, whereas a lower-case scheme or a 0x7f byte counts as no token.
  // On a revoke path an unknown token gets kCannotRevokeAgent rather than kInvalidBridgeToken.
  const Case cases[] = {
      // Open paths: no token looked at, no principal.
      {"/status", std::nullopt, {}, {}},
      {"/status", "Bearer wrong", {}, {}},
      {"/pairing/start", "garbage", {}, {}},
      {"/agent/register", std::nullopt, {}, {}},
      {"/extension/focus", std::nullopt, {}, {}},
      {"/pairing/status/", std::nullopt, {}, {}},
      {"/pairing/status/x/../../entries", std::nullopt, {}, {}},
      {"/agent/register/abc/status", std::nullopt, {}, {}},
      // Near misses of open paths need a token.
      {"/status/", std::nullopt, kMissingBearerToken, {}},
      {"/statusx", std::nullopt, kMissingBearerToken, {}},
      {"/pairing/status", std::nullopt, kMissingBearerToken, {}},
      {"/Status", std::nullopt, kMissingBearerToken, {}},
      // The header's form.
      {"/entries", std::nullopt, kMissingBearerToken, {}},
      {"/entries", "", kMissingBearerToken, {}},
      {"/entries", "Bearer", kMissingBearerToken, {}},
      {"/entries", "Bearer ", kMissingBearerToken, {}},
      {"/entries", "bearer " + kBridge, kMissingBearerToken, {}},
      {"/entries", "BEARER " + kBridge, kMissingBearerToken, {}},
      {"/entries", "Basic " + kBridge, kMissingBearerToken, {}},
      {"/entries", "Bearer " + kBridge + "\x7f", kMissingBearerToken, {}},
      {"/entries", "Bearer  " + kBridge, kInvalidBridgeToken, {}},
      {"/entries", bearer + " ", kInvalidBridgeToken, {}},
      {"/entries", "Bearer " + kBridge.substr(0, kBridge.size() - 1), kInvalidBridgeToken, {}},
      {"/entries", bearer, {}, ext},
      {"/entries", agent_a, {}, agent},
      // Agent tokens only on their paths.
      {"/save", agent_a, kAgentTokenNotAllowed, {}},
      {"/unlock", agent_a, kAgentTokenNotAllowed, {}},
      {"/lock", agent_a, kAgentTokenNotAllowed, {}},
      {"/extension/register", agent_a, kAgentTokenNotAllowed, {}},
      {"/mcp/request/abc/status", agent_a, kAgentTokenNotAllowed, {}},
      {"/mcp/request/abc/status", bearer, {}, ext},
      {"/agent/request/abc/status", agent_a, {}, agent},
      {"/agent/list", agent_a, {}, agent},
      {"/generate-password", agent_a, {}, agent},
      {"/mcp/generate-password", agent_a, {}, agent},
      {"/nowhere", agent_a, kAgentTokenNotAllowed, {}},
      // The bridge token passes every non-open path.
      {"/save", bearer, {}, ext},
      {"/nowhere", bearer, {}, ext},
      {"/nowhere", std::nullopt, kMissingBearerToken, {}},
      {"/agent/request", bearer, {}, ext},
      // Revoking: the bridge token for anyone, an agent for itself; no principal.
      {"/agent/revoke/id-a", bearer, {}, {}},
      {"/agent/revoke/", bearer, {}, {}},
      {"/agent/revoke/id-a", agent_a, {}, {}},
      {"/agent/revoke/id-b", agent_a, kCannotRevokeAgent, {}},
      {"/agent/revoke/", agent_a, kCannotRevokeAgent, {}},
      {"/agent/revoke/id-a", "Bearer unknown", kCannotRevokeAgent, {}},
      {"/agent/revoke/id-a", std::nullopt, kMissingBearerToken, {}},
  };
  const TokenDigest digest(kBridge);
  const TwoAgents agents;
  for (const auto& c : cases) {
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    // The pair holds views into the table's strings, which outlive the call.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const RequestView req{"GET", c.path, {}, headers};
    const auto out = authenticate_request(req, digest, agents);
    // All rows share this one check, so the message carries the path and header to tell which row
    // failed; "-" stands for no header.
    EXPECT_EQ(out.refusal, c.refusal) << c.path << " | " << c.authorization.value_or("-");
    EXPECT_EQ(out.principal, c.principal) << c.path << " | " << c.authorization.value_or("-");
  }
}

TEST(Authentication, WithoutAgentsAnAgentLookingTokenIsJustWrong) {
  const TokenDigest digest(kBridge);
  const NoAgents none;
  const std::string value = "Bearer " + kAgentA;
  // The header name is lower-case here and capitalised in the table, so the lookup has to find
  // both spellings.
  std::vector<std::pair<std::string_view, std::string_view>> headers{{"authorization", value}};
  const RequestView req{"GET", "/entries", {}, headers};
  // The table accepts this same token on /entries; only the agent check passed in differs.
  EXPECT_EQ(authenticate_request(req, digest, none).refusal, kInvalidBridgeToken);
}

TEST(TokenDigest, MatchesOnlyTheSameBytes) {
  const TokenDigest d("abc");
  EXPECT_TRUE(d.matches("abc"));
  // Covers empty, a prefix, an extension, another case and a trailing space, so neither a partial
  // nor a normalised comparison would pass.
  for (auto t : {"", "ab", "abcd", "ABC", "abc "}) EXPECT_FALSE(d.matches(t)) << t;
}

}  // namespace
}  // namespace pemberdax::bridge
