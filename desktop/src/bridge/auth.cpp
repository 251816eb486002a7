/*
 * Decides whether a request may go on, and as whom. Open paths pass without a token; the others
 * need a bearer token, which is tried for revocation, then as an agent's, then as the bridge's. An
 * outcome holds an error, a principal, or neither when an open path or a revocation is let
 * through.
 */
#include "pemberdax/bridge/auth.hpp"

#include "pemberdax/crypto/hash.hpp"

namespace pemberdax::bridge {

bool is_open_path(std::string_view path) noexcept {
  // The prefixes end in a slash, so /agent/register/x is open and /agent/registerx is not.
  return path == "/status" || path == "/pairing/start" || path == "/agent/register" || path == "/extension/focus" ||
         path.starts_with("/pairing/status/") || path.starts_with("/agent/register/");
}

bool agent_token_allowed_on_path(std::string_view path) noexcept {
  return path == "/entries" || path == "/generate-password" || path == "/agent/request" ||
         path.starts_with("/agent/request/") || path == "/agent/list" || path == "/mcp/request" ||
         path == "/mcp/entries" || path == "/mcp/generate-password";
}

TokenDigest::TokenDigest(std::string_view token) {
  const auto d = crypto::sha256(token);
  static_assert(sizeof(d) == 32);
  std::copy(d.begin(), d.end(), digest_.begin());
}

bool TokenDigest::matches(std::string_view presented) const noexcept {
  // Hashing what was presented makes both sides 32 bytes, so the comparison does not depend on the
  // token's length.
  const auto d = crypto::sha256(presented);
  return constant_time_equal(std::string_view(reinterpret_cast<const char*>(digest_.data()), digest_.size()),
                             std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool can_revoke_agent(std::string_view token, std::string_view agent_id, const TokenDigest& bridge_token,
                      const AgentTokenCheck& agents) {
  return bridge_token.matches(token) || agents.is_own_agent_token(token, agent_id);
}

AuthOutcome authenticate_request(const RequestView& request, const TokenDigest& bridge_token,
                                 const AgentTokenCheck& agents) {
  if (is_open_path(request.path)) return {};
  const auto header = request.first_header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !is_header_text(*header) || !header->starts_with(kScheme) || header->size() == kScheme.size())
    return {kMissingBearerToken, std::nullopt};
  const std::string_view token = header->substr(kScheme.size());
  constexpr std::string_view kRevoke = "/agent/revoke/";
  // Must come before the agent check: agent_token_allowed_on_path does not list this path, so an
  // agent revoking itself would be refused there.
  if (request.path.starts_with(kRevoke)) {
    if (can_revoke_agent(token, request.path.substr(kRevoke.size()), bridge_token, agents)) return {};
    return {kCannotRevokeAgent, std::nullopt};
  }
  // A known agent token is settled here, even on a refused path, and never reaches the bridge
  // comparison.
  if (agents.is_known_agent_token(token)) {
    if (agent_token_allowed_on_path(request.path)) return {std::nullopt, BridgePrincipal::agent};
    return {kAgentTokenNotAllowed, std::nullopt};
  }
  if (bridge_token.matches(token)) return {std::nullopt, BridgePrincipal::extension};
  return {kInvalidBridgeToken, std::nullopt};
}

}  // namespace pemberdax::bridge
