#pragma once

// Agent access behind the loopback bridge: the eight agent and MCP routes
// and the token check of the authentication layer. The shell puts one of
// these into BridgeDeps::agent_routes and BridgeDeps::agents.

#include "pemberdax/agents/state.hpp"
#include "pemberdax/bridge/agent_routes.hpp"
#include "pemberdax/bridge/auth.hpp"

namespace pemberdax::agents {

class AgentBridge final : public bridge::AgentRoutes, public bridge::AgentTokenCheck {
 public:
  // `ctx.app` is what events and windows go to; the rest are the shared objects.
  explicit AgentBridge(AgentContext ctx) : ctx_(std::move(ctx)) {}

  bridge::BridgeReply register_agent(const forms::AgentRegisterRequest& body) override;
  bridge::BridgeReply registration_status(std::string_view register_id) override;
  bridge::BridgeReply list_agents() override;
  bridge::BridgeReply revoke_agent(std::string_view agent_id) override;
  bridge::BridgeReply agent_request(const bridge::AgentCaller& caller, forms::AgentRequestPayload body) override;
  bridge::BridgeReply mcp_request(const bridge::AgentCaller& caller, forms::McpRequestPayload body) override;
  bridge::BridgeReply agent_request_status(const bridge::AgentCaller& caller, std::string_view request_id) override;
  bridge::BridgeReply mcp_request_status(const bridge::AgentCaller& caller, std::string_view request_id) override;

  bool is_known_agent_token(std::string_view token) const override;
  bool is_own_agent_token(std::string_view token, std::string_view agent_id) const override;

 private:
  AgentContext ctx_;
};

}  // namespace pemberdax::agents
