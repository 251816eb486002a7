/*
 * Builds the setup text that connects an MCP client to this program: a config block, the path it
 * belongs in and an install hint. The generator first decides whether a usable agent id was given,
 * which selects the native quarn-mcp command, or the npx package when there is none. It then picks
 * the format from the target, TOML for "codex" and JSON for every other target. The JSON builders
 * make only the server object and share one wrapper, while the TOML comes from literal templates
 * into which the agent id goes escaped.
 */
#include "pemberdax/agents/mcp_config.hpp"

#include <fmt/format.h>

#include "pemberdax/base/text.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/session/queries.hpp"

namespace pemberdax::agents {
namespace {

constexpr std::string_view kTimeoutVariable = "QUARN_MCP_HITL_TIMEOUT_MS";
constexpr std::string_view kTimeoutValue = "120000";
constexpr std::string_view kPackageInstallHint =
    "Requer Node.js 18+ (npx incluso). Autorize este dispositivo uma vez, cole o bloco no config MCP do cliente e "
    "reinicie. O token fica protegido no dispositivo; cada uso de credencial ainda exige aprovacao no desktop.";

// Nests the server two levels deep, as {"mcpServers": {"quarn": server}}, so both JSON builders
// give the same outer shape and differ only in the inner object.
std::string pretty(const json::Value& server) {
  json::Object quarn;
  quarn.insert_or_assign("quarn", server);
  json::Object root;
  root.insert_or_assign("mcpServers", json::Value(std::move(quarn)));
  std::string out;
  json::PrettyWriter w(out);
  w.value(json::Value(std::move(root)));
  return out;
}

}  // namespace

std::string package_mcp_json(bool with_timeout) {
  json::Object server;
  server.insert_or_assign("args", json::Value(json::Array{json::Value("-y"), json::Value("pemberdax-mcp-server")}));
  server.insert_or_assign("command", json::Value("npx"));
  // Without the timeout there is no "env" key at all, since this variant has no other variable to
  // pass.
  if (with_timeout) {
    json::Object env;
    env.insert_or_assign(std::string(kTimeoutVariable), json::Value(kTimeoutValue));
    server.insert_or_assign("env", json::Value(std::move(env)));
  }
  return pretty(json::Value(std::move(server)));
}

std::string native_mcp_json(std::string_view agent_id, bool with_timeout) {
  json::Object server;
  server.insert_or_assign("args", json::Value(json::Array{}));
  server.insert_or_assign("command", json::Value("quarn-mcp"));
  // Unlike the package variant, "env" is present here even without the timeout, because it carries
  // the agent id.
  json::Object env;
  env.insert_or_assign("QUARN_AGENT_ID", json::Value(agent_id));
  if (with_timeout) env.insert_or_assign(std::string(kTimeoutVariable), json::Value(kTimeoutValue));
  server.insert_or_assign("env", json::Value(std::move(env)));
  return pretty(json::Value(std::move(server)));
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  // The byte is read as unsigned so that UTF-8 bytes from 0x80 up do not compare as below 0x20;
  // they pass through unchanged.
  for (const unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

forms::McpConfigReply generate_mcp_config(std::string_view target, const std::optional<std::string>& agent_id,
                                          std::string_view releases_url) {
  // An id of blanks only counts as none and selects the package variant. The trimming serves this
  // test alone: the id is written as it was given.
  const bool native = agent_id && !trim_unicode(*agent_id).empty();
  const std::string t = session::unicode_lower(target);
  forms::McpConfigReply r;
  if (t == "codex") {
    r.path_hint = "%USERPROFILE%\\.codex\\config.toml";
    if (native)
      // The id is escaped: a hostile one must not end the string and add settings.
      r.config = fmt::format(
          "[mcp_servers.quarn]\ncommand = \"quarn-mcp\"\nargs = []\n\n[mcp_servers.quarn.env]\nQUARN_AGENT_ID = {}\n"
          "{} = \"{}\"\n",
          toml_basic_string(*agent_id), kTimeoutVariable, kTimeoutValue);
    else
      r.config = fmt::format(
          "[mcp_servers.quarn]\ncommand = \"npx\"\nargs = [\"-y\", \"pemberdax-mcp-server\"]\n\n"
          "[mcp_servers.quarn.env]\n{} = \"{}\"\n",
          kTimeoutVariable, kTimeoutValue);
  } else {
    // Of the JSON targets only "claude" gets the timeout variable; any other name falls through to
    // the .cursor path without it.
    const bool claude = t == "claude";
    r.path_hint = claude ? "%APPDATA%\\Claude\\claude_desktop_config.json" : "%USERPROFILE%\\.cursor\\mcp.json";
    r.config = native ? native_mcp_json(*agent_id, claude) : package_mcp_json(claude);
  }
  r.install_hint = native ? fmt::format(
                                "Baixe quarn-mcp-windows-x64.exe de {}, renomeie para quarn-mcp.exe e coloque "
                                "numa pasta no PATH (ex.: %USERPROFILE%\\.local\\bin).",
                                releases_url)
                          : std::string(kPackageInstallHint);
  r.releases_url = std::string(releases_url);
  return r;
}

}  // namespace pemberdax::agents
