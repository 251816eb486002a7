/*
 * Answers the bridge's agent routes by translating between request forms and the agent registry
 * and request functions. A route first works out who is calling where that matters, then calls the
 * matching function with the shared context ctx_, and wraps the result as JSON or an error with an
 * HTTP status. Filing a request returns an id with the status "pending"; the caller later passes
 * that id to a status route to learn the outcome.
 */
#include "pemberdax/agents/bridge_routes.hpp"

#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/agents/registration.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/agents/requests.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

template <class R>
bridge::BridgeReply record_reply(const R& record) {
  std::string out;
  json::Codec<R>::write(out, record);
  return bridge::json_reply(std::move(out));
}

bridge::BridgeReply created(const std::string& request_id) {
  return record_reply(RequestCreatedJson{request_id, "pending"});
}

// A caller with the bridge token is not looked up as an agent. An unknown bearer token leaves
// agent_id unset, and the status routes still pass such a reader on to agent_request_status,
// without a 401 of their own.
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
  return record_reply(RegisterIdJson{*id});
}

bridge::BridgeReply AgentBridge::registration_status(std::string_view register_id) {
  return bridge::json_reply(json::to_json_string(agent_registration_status(ctx_, register_id)));
}

bridge::BridgeReply AgentBridge::list_agents() {
  auto list = list_agent_records(ctx_);
  // A failed listing is answered as an empty list, so the client cannot tell it from having no
  // agents.
  return record_reply(AgentListJson{list ? std::move(*list) : json::Value(json::Array{})});
}

bridge::BridgeReply AgentBridge::revoke_agent(std::string_view agent_id) {
  // The namespace is spelled out because the member of the same name would hide the free function.
  if (auto r = agents::revoke_agent(ctx_, agent_id); !r) return bridge::error_reply(r.error(), 400);
  return record_reply(AgentRevokedJson{std::string(agent_id), true});
}

bridge::BridgeReply AgentBridge::agent_request(const bridge::AgentCaller& caller, forms::AgentRequestPayload body) {
  // The token is checked together with the agent_id claimed in the body, and the name filed comes
  // from that check, not from the request.
  auto name = verify_agent_token(*ctx_.agents, caller.bearer_token, body.agent_id);
  if (!name) return bridge::error_reply(name.error(), 401);
  RequestFiler filer{body.agent_id, std::move(*name), "agent_request_created", body.agent_id, true};
  auto id = create_agent_request(ctx_, filer, std::move(body.request));
  if (!id) return bridge::error_reply(id.error(), 500);
  return created(*id);
}

bridge::BridgeReply AgentBridge::mcp_request(const bridge::AgentCaller& caller, forms::McpRequestPayload body) {
  // These defaults stand for a caller with the bridge token: the shared MCP session identity and
  // no filing agent. The branch below replaces all three identity fields together, so a request
  // does not mix the two.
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
  AgentRequestStatusView v = agents::agent_request_status(ctx_, request_id, reader_of(ctx_, caller));
  // The result in its declared order (the MCP route sorts).
  return record_reply(AgentRequestStatusJson{std::move(v.status), std::move(v.result), std::move(v.approved_command)});
}

bridge::BridgeReply AgentBridge::mcp_request_status(const bridge::AgentCaller& caller, std::string_view request_id) {
  AgentRequestStatusView v = agents::agent_request_status(ctx_, request_id, reader_of(ctx_, caller));
  // Braced initializers run left to right, so the result is converted before the status is moved
  // out. Without a result the field is an explicit null.
  return record_reply(McpRequestStatusJson{
      v.result ? forms::agent_execution_result_value(*v.result) : json::Value(nullptr), std::move(v.status)});
}

bool AgentBridge::is_known_agent_token(std::string_view token) const {
  return agent_for_token(*ctx_.agents, token).has_value();
}

bool AgentBridge::is_own_agent_token(std::string_view token, std::string_view agent_id) const {
  const auto who = agent_for_token(*ctx_.agents, token);
  // A valid token is not enough: it must belong to this agent_id, and an unknown token gives
  // false.
  return who && who->agent_id == agent_id;
}

}  // namespace pemberdax::agents
