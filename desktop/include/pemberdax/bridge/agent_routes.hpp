#pragma once

// The agent and MCP routes are served by the agent module; the bridge
// reads the path, the body and the bearer token and hands them over here.
// Without an implementation their rows answer the bare 404.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/bridge/auth.hpp"
#include "pemberdax/bridge/inputs.hpp"
#include "pemberdax/forms/bodies.hpp"

namespace pemberdax::bridge {

// Who is asking, as far as the routes need to know it.
struct AgentCaller {
  std::optional<BridgePrincipal> principal;
  // The bearer token as the request route reads it: the rest of an
  // "Authorization" value of printable ASCII starting exactly "Bearer ";
  // empty otherwise.
  std::string bearer_token;
  bool bridge_token = false;  // the bearer token is the bridge token
};

class AgentRoutes {
 public:
  virtual ~AgentRoutes() = default;
  virtual BridgeReply register_agent(const forms::AgentRegisterRequest& body) = 0;
  virtual BridgeReply registration_status(std::string_view register_id) = 0;
  virtual BridgeReply list_agents() = 0;
  virtual BridgeReply revoke_agent(std::string_view agent_id) = 0;
  virtual BridgeReply agent_request(const AgentCaller& caller, forms::AgentRequestPayload body) = 0;
  virtual BridgeReply mcp_request(const AgentCaller& caller, forms::McpRequestPayload body) = 0;
  virtual BridgeReply agent_request_status(const AgentCaller& caller, std::string_view request_id) = 0;
  virtual BridgeReply mcp_request_status(const AgentCaller& caller, std::string_view request_id) = 0;
};

}  // namespace pemberdax::bridge
