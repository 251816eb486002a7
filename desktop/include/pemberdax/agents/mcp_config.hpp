#pragma once

// The MCP client configuration the person pastes into an AI client: a
// native server ("quarn-mcp" with this device's agent id) or the published
// package through npx, as JSON (Claude desktop, Cursor and the rest) or
// TOML (Codex). Nothing is written anywhere.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/forms/replies.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kMcpReleasesUrl = "https://pemberdax.app/downloads/mcp/latest";

forms::McpConfigReply generate_mcp_config(std::string_view target, const std::optional<std::string>& agent_id,
                                          std::string_view releases_url = kMcpReleasesUrl);

// The two JSON snippets; `with_timeout` adds QUARN_MCP_HITL_TIMEOUT_MS.
std::string package_mcp_json(bool with_timeout);
std::string native_mcp_json(std::string_view agent_id, bool with_timeout);
// A TOML basic string, quotes included, every character that could end it
// or start a new line escaped.
std::string toml_basic_string(std::string_view text);

}  // namespace pemberdax::agents
