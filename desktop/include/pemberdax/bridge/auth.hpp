#pragma once

// The second check: which paths are open, which bearer token the others
// need (the bridge token, or an approved agent's token on the paths agents
// may use), and who may revoke an agent. Tokens are compared as SHA-256
// digests in constant time, so neither their length nor their bytes leak
// through timing.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge/request.hpp"

namespace pemberdax::bridge {

// Who passed the token check; carries no agent identity.
enum class BridgePrincipal : std::uint8_t { extension = 0, agent = 1 };

inline constexpr PlainRefusal kMissingBearerToken{401, "missing bearer token"};
inline constexpr PlainRefusal kAgentTokenNotAllowed{401, "agent token not allowed for this route"};
inline constexpr PlainRefusal kInvalidBridgeToken{401, "invalid bridge token"};
inline constexpr PlainRefusal kCannotRevokeAgent{403, "cannot revoke this agent"};

bool is_open_path(std::string_view path) noexcept;
bool agent_token_allowed_on_path(std::string_view path) noexcept;

// A token kept only as its digest.
class TokenDigest {
 public:
  explicit TokenDigest(std::string_view token);
  bool matches(std::string_view presented) const noexcept;

 private:
  std::array<std::uint8_t, 32> digest_{};  // SHA-256
};

// What the agent registry answers for the authentication layer. The agent
// module implements it; until then no token is an agent's.
class AgentTokenCheck {
 public:
  virtual ~AgentTokenCheck() = default;
  // An approved agent holds exactly this token.
  virtual bool is_known_agent_token(std::string_view token) const = 0;
  // The token is the approved agent's own, whose id is `agent_id`.
  virtual bool is_own_agent_token(std::string_view token, std::string_view agent_id) const = 0;
};

class NoAgents final : public AgentTokenCheck {
 public:
  bool is_known_agent_token(std::string_view) const override { return false; }
  bool is_own_agent_token(std::string_view, std::string_view) const override { return false; }
};

struct AuthOutcome {
  std::optional<PlainRefusal> refusal;
  std::optional<BridgePrincipal> principal;  // set for non-open, non-revoke paths that passed
};

AuthOutcome authenticate_request(const RequestView& request, const TokenDigest& bridge_token,
                                 const AgentTokenCheck& agents);

bool can_revoke_agent(std::string_view token, std::string_view agent_id, const TokenDigest& bridge_token,
                      const AgentTokenCheck& agents);

}  // namespace pemberdax::bridge
