#pragma once

// The agent registry ("agents-registry.json"), the trust list
// ("trusted-agents.json"), the local agent identity ("agent-id",
// "agent-token") and the token check. Both lists are written atomically
// (temporary file, fsync, rename) as 0600 files in the 0700 data folder.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kMcpCannotBeTrusted =
    "the MCP session cannot be marked as trusted; approve each credential request";
inline constexpr std::string_view kInvalidAgentToken = "invalid agent token";
inline constexpr std::string_view kAgentIdMismatch = "agent_id does not match bearer token";
inline constexpr std::string_view kUnknownAgentId = "unknown agent_id; register first";
inline constexpr std::string_view kAgentNotFoundPrefix = "agent not found: ";

bool is_trusted_agent(const TrustedAgents& trusted, std::string_view agent_id);
// Adds or removes, saves the list and writes the audit line (also when
// nothing changed). Trusting "mcp-session" is refused.
Result<void> set_agent_trust(const AgentEnvironment& env, TrustedAgents& trusted, std::string_view agent_id,
                             bool trusted_flag);

// What the commands and approvals trust through: an id that is not an
// approved agent of the registry (revoked, or never one) is refused
// (kind not_found); removing trust is always allowed.
Result<void> trust_registered_agent(const AgentContext& ctx, std::string_view agent_id, bool trusted_flag);

// The caller holds the set's mutex. Failures are reported on diagnostics only.
void save_trusted_agents(const AgentEnvironment& env, const std::set<std::string, std::less<>>& ids);
// Snapshot and write under the map's save lock; failures on diagnostics only.
void save_agent_registry(const AgentEnvironment& env, AgentMap& agents);

// [{"agent_id","agent_name","created_at"}] of the approved agents.
Result<json::Value> list_agent_records(const AgentContext& ctx);
// [{"agent_id","agent_name"}] of the trusted ids, in byte order.
Result<json::Value> list_trusted_agents(const AgentContext& ctx);
Result<void> revoke_agent(const AgentContext& ctx, std::string_view agent_id);

// The name of the approved agent that holds `token`, when its id is `agent_id`.
Result<std::string> verify_agent_token(const AgentMap& agents, std::string_view token, std::string_view agent_id);

struct AgentIdentity {
  std::string agent_id;
  std::string agent_name;
};
// The approved agent holding exactly this token (constant-time compare).
std::optional<AgentIdentity> agent_for_token(const AgentMap& agents, std::string_view token);

// When the person approved the agent (seconds since 1970); none for an id
// the registry does not hold.
std::optional<std::uint64_t> agent_registered_at(const AgentMap& agents, std::string_view agent_id);

Result<void> write_text_file(const AgentEnvironment& env, const std::filesystem::path& path, std::string_view text);
Result<void> write_local_agent_identity(const AgentEnvironment& env, std::string_view agent_id, std::string_view token);
std::optional<std::string> read_local_agent_id(const AgentEnvironment& env);
void delete_local_agent_identity(const AgentEnvironment& env);

}  // namespace pemberdax::agents
