#include "pemberdax/agents/bridge_routes.hpp"

#include "pemberdax/agents/registration.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/agents/requests.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

bridge::BridgeReply created(const std::string& request_id) {
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "request_id", request_id);
  json::write_field_str(out, first, "status", "pending");
  out += '}';
  return bridge::json_reply(std::move(out));
}

RequestReader reader_of(const AgentContext& ctx, const bridge::AgentCaller& caller) {
  RequestReader r;
  r.bridge_token = caller.bridge_token;
  if (!caller.bridge_token)
    if (auto who = agent_for_token(*ctx.agents, caller.bearer_token)) r.agent_id = who->agent_id;
  return r;
}

}  // namespace

bridge::BridgeReply AgentBridge::register_agent(const forms::AgentRegisterRequest& body) {
  auto id = request_agent_registration(ctx_, body.agent_name);
  if (!id) return bridge::error_reply(id.error(), 403);
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "register_id", *id);
  out += '}';
  return bridge::json_reply(std::move(out));
}

bridge::BridgeReply AgentBridge::registration_status(std::string_view register_id) {
  return bridge::json_reply(json::to_json_string(agent_registration_status(ctx_, register_id)));
}

bridge::BridgeReply AgentBridge::list_agents() {
  auto list = list_agent_records(ctx_);
  json::Object o;
  o.insert_or_assign("agents", list ? std::move(*list) : json::Value(json::Array{}));
  return bridge::json_reply(json::to_json_string(json::Value(std::move(o))));
}

bridge::BridgeReply AgentBridge::revoke_agent(std::string_view agent_id) {
  if (auto r = agents::revoke_agent(ctx_, agent_id); !r) return bridge::error_reply(r.error(), 400);
  json::Object o;
  o.insert_or_assign("agent_id", json::Value(agent_id));
  o.insert_or_assign("ok", json::Value(true));
  return bridge::json_reply(json::to_json_string(json::Value(std::move(o))));
}

bridge::BridgeReply AgentBridge::agent_request(const bridge::AgentCaller& caller, forms::AgentRequestPayload body) {
  auto name = verify_agent_token(*ctx_.agents, caller.bearer_token, body.agent_id);
  if (!name) return bridge::error_reply(name.error(), 401);
  RequestFiler filer{body.agent_id, std::move(*name), "agent_request_created", body.agent_id, true};
  auto id = create_agent_request(ctx_, filer, std::move(body.request));
  if (!id) return bridge::error_reply(id.error(), 500);
  return created(*id);
}

bridge::BridgeReply AgentBridge::mcp_request(const bridge::AgentCaller& caller, forms::McpRequestPayload body) {
  RequestFiler filer{std::string(kMcpSessionId), std::string(kMcpSessionName), "mcp_request_created", std::nullopt,
                     false};
  if (!caller.bridge_token) {
    // An agent's token files under that agent, so the person sees who asks
    // and only that agent reads the outcome.
    auto who = agent_for_token(*ctx_.agents, caller.bearer_token);
    if (!who) return bridge::error_reply(401, kInvalidAgentToken);
    filer.agent_id = who->agent_id;
    filer.agent_name = who->agent_name;
    filer.filed_by = who->agent_id;
  }
  auto id = create_agent_request(ctx_, filer, std::move(body));
  if (!id) return bridge::error_reply(id.error(), 500);
  return created(*id);
}

bridge::BridgeReply AgentBridge::agent_request_status(const bridge::AgentCaller& caller, std::string_view request_id) {
  const AgentRequestStatusView v = agents::agent_request_status(ctx_, request_id, reader_of(ctx_, caller));
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "status", v.status);
  json::write_member_key(out, first, "result");
  // Written field by field here, so in declared order (the MCP route sorts).
  if (v.result)
    json::Codec<forms::AgentExecutionResult>::write(out, *v.result);
  else
    out += "null";
  json::write_field_opt_str(out, first, "approved_command", v.approved_command);
  out += '}';
  return bridge::json_reply(std::move(out));
}

bridge::BridgeReply AgentBridge::mcp_request_status(const bridge::AgentCaller& caller, std::string_view request_id) {
  const AgentRequestStatusView v = agents::agent_request_status(ctx_, request_id, reader_of(ctx_, caller));
  json::Object o;
  o.insert_or_assign("status", json::Value(v.status));
  o.insert_or_assign("result", v.result ? forms::agent_execution_result_value(*v.result) : json::Value(nullptr));
  return bridge::json_reply(json::to_json_string(json::Value(std::move(o))));
}

bool AgentBridge::is_known_agent_token(std::string_view token) const {
  return agent_for_token(*ctx_.agents, token).has_value();
}

bool AgentBridge::is_own_agent_token(std::string_view token, std::string_view agent_id) const {
  const auto who = agent_for_token(*ctx_.agents, token);
  return who && who->agent_id == agent_id;
}

}  // namespace pemberdax::agents
