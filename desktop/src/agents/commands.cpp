/*
 * Wraps the agent operations as commands that answer in text, mostly JSON. A command calls one
 * operation, then turns its outcome into a reply through a small shared helper or a form writer.
 * Errors in a Result go back to the caller unchanged, so reply text is built only on success. The
 * code here keeps no state: what lasts is reached through the context or environment passed in.
 */
#include "pemberdax/agents/commands.hpp"

#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/mcp_config.hpp"
#include "pemberdax/agents/registration.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/agents/requests.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

// Success without a value still needs a JSON reply, so it becomes the bare word null, without
// quotes.
Result<std::string> null_or(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

Result<std::string> value_text(Result<json::Value> v) {
  if (!v) return std::unexpected(v.error());
  return json::to_json_string(*v);
}

// A run that failed is not an error here: execute_agent_request reports it as a value with status
// failed, which takes the reply branch. Only an error in the Result itself skips the reply.
Result<std::string> result_text(Result<forms::AgentExecutionResult> r, bool short_form) {
  if (!r) return std::unexpected(r.error());
  return short_form ? execution_result_short_reply(*r) : execution_result_reply(*r);
}

}  // namespace

Result<std::string> start_agent_register_cmd(const AgentContext& ctx, std::string_view agent_name) {
  auto id = request_agent_registration(ctx, agent_name);
  if (!id) return std::unexpected(id.error());
  // Going through json::Value quotes and escapes the id, so an id abc is returned as "abc" with
  // its quotes.
  return json::to_json_string(json::Value(*id));
}

Result<std::string> approve_agent_register_cmd(const AgentContext& ctx, std::string_view register_id) {
  auto a = approve_agent_register(ctx, register_id);
  if (!a) return std::unexpected(a.error());
  return registration_approval_json(*a);
}

Result<std::string> deny_agent_register_cmd(const AgentContext& ctx, std::string_view register_id) {
  return null_or(deny_agent_register(ctx, register_id));
}

Result<std::string> list_agents_cmd(const AgentContext& ctx) { return value_text(list_agent_records(ctx)); }
Result<std::string> list_trusted_agents_cmd(const AgentContext& ctx) { return value_text(list_trusted_agents(ctx)); }

Result<std::string> set_agent_trusted_cmd(const AgentContext& ctx, std::string_view agent_id, bool trusted) {
  return null_or(trust_registered_agent(ctx, agent_id, trusted));
}

Result<std::string> revoke_agent_cmd(const AgentContext& ctx, std::string_view agent_id) {
  return null_or(revoke_agent(ctx, agent_id));
}

Result<std::string> approve_agent_request_cmd(const AgentContext& ctx, std::string_view request_id,
                                              std::optional<bool> trust_agent, std::string_view approval_digest) {
  // An absent trust_agent counts as false, so trust is passed on only when the caller states it.
  // The digest is handed on as given, not compared here.
  return result_text(approve_agent_request(ctx, request_id, trust_agent.value_or(false), approval_digest), false);
}

Result<std::string> approve_agent_request_after_unlock_cmd(const AgentContext& ctx, std::string_view request_id,
                                                           std::string_view approval_digest) {
  // Unlike the other commands that return a run's result, this one asks for the short reply.
  return result_text(approve_agent_request_after_unlock(ctx, request_id, approval_digest), true);
}

Result<std::string> present_agent_request_after_unlock_cmd(const AgentContext& ctx, std::string_view request_id) {
  // Already text, so it is returned as it stands; value_text's serializer would not fit here.
  return present_agent_request_after_unlock(ctx, request_id);
}

Result<std::string> execute_approved_agent_request_cmd(const AgentContext& ctx, std::string_view request_id) {
  return result_text(execute_approved_agent_request(ctx, request_id), false);
}

Result<std::string> deny_agent_request_cmd(const AgentContext& ctx, std::string_view request_id) {
  return null_or(deny_agent_request(ctx, request_id));
}

std::string read_agent_audit_log_cmd(const AgentEnvironment& env, std::optional<std::uint64_t> limit) {
  return json::to_json_string(read_agent_audit_log(env.data_dir, limit));
}

std::string generate_mcp_config_cmd(std::string_view target, const std::optional<std::string>& native_agent_id) {
  return forms::reply_json(generate_mcp_config(target, native_agent_id));
}

std::string read_local_agent_id_cmd(const AgentEnvironment& env) {
  const auto id = read_local_agent_id(env);
  // A missing id gives bare null, while an id spelled null would come back in quotes, so the two
  // stay distinct.
  return id ? json::to_json_string(json::Value(*id)) : std::string("null");
}

}  // namespace pemberdax::agents
