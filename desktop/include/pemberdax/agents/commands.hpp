#pragma once

// The agent commands of the front end, each one call with its reply as JSON
// text (or the error's exact text), for the dispatcher's rows. Build the
// context from the shared objects; an object a command is not given may be
// a fresh empty one. Approving and running block until the child ends (up
// to the time limit): call them off the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"

namespace pemberdax::agents {

Result<std::string> start_agent_register_cmd(const AgentContext& ctx, std::string_view agent_name);
Result<std::string> approve_agent_register_cmd(const AgentContext& ctx, std::string_view register_id);
Result<std::string> deny_agent_register_cmd(const AgentContext& ctx, std::string_view register_id);
Result<std::string> list_agents_cmd(const AgentContext& ctx);
Result<std::string> list_trusted_agents_cmd(const AgentContext& ctx);
Result<std::string> set_agent_trusted_cmd(const AgentContext& ctx, std::string_view agent_id, bool trusted);
Result<std::string> revoke_agent_cmd(const AgentContext& ctx, std::string_view agent_id);
// `approval_digest`: the "approval_digest" of the event the window showed;
// required, and it must still match.
Result<std::string> approve_agent_request_cmd(const AgentContext& ctx, std::string_view request_id,
                                              std::optional<bool> trust_agent, std::string_view approval_digest);
Result<std::string> approve_agent_request_after_unlock_cmd(const AgentContext& ctx, std::string_view request_id,
                                                           std::string_view approval_digest);
// The unlock window's step after its unlock: the waiting request goes to
// the main window's consent dialog. Replies with the event's payload.
Result<std::string> present_agent_request_after_unlock_cmd(const AgentContext& ctx, std::string_view request_id);
Result<std::string> execute_approved_agent_request_cmd(const AgentContext& ctx, std::string_view request_id);
Result<std::string> deny_agent_request_cmd(const AgentContext& ctx, std::string_view request_id);
std::string read_agent_audit_log_cmd(const AgentEnvironment& env, std::optional<std::uint64_t> limit);
std::string generate_mcp_config_cmd(std::string_view target, const std::optional<std::string>& native_agent_id);
std::string read_local_agent_id_cmd(const AgentEnvironment& env);

}  // namespace pemberdax::agents
