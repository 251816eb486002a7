/*
 * Checks a filed request before it is kept and computes the digest that ties an approval to what
 * was shown. validate_request_payload stops at the first problem and returns it as a refusal;
 * approval_digest hashes a JSON form of the fields that decide what will run.
 */
#include "pemberdax/agents/request_checks.hpp"

#include "pemberdax/agents/environment_rules.hpp"
#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"

namespace pemberdax::agents {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<void> validate_request_payload(const forms::McpRequestPayload& p, const EnvironmentList& own_env) {
  ValueSurroundings where{p.cwd, {}};
  // Our own PATH and the request's cwd go along to check_extra_variable, which judges each
  // variable in these surroundings.
  for (const auto& [n, v] : own_env)
    if (n == "PATH") where.path = v;
  if (trim_unicode(p.command).empty()) return std::unexpected(refused("command is required"));
  // System calls read a C string up to its first NUL, so text after it would be shown to the
  // person but not take effect. The same holds for the NUL checks below.
  if (has_nul(p.command)) return std::unexpected(refused("command must not contain NUL"));
  for (std::size_t i = 0; i < p.args.size(); ++i)
    if (has_nul(p.args[i]))
      return std::unexpected(refused("argument " + std::to_string(i + 1) + " must not contain NUL"));
  if (p.cwd && has_nul(*p.cwd)) return std::unexpected(refused("cwd must not contain NUL"));
  if (p.entry_ref && has_nul(*p.entry_ref)) return std::unexpected(refused("entry_ref must not contain NUL"));
  if (p.domain && has_nul(*p.domain)) return std::unexpected(refused("domain must not contain NUL"));
  for (const auto& [name, value] : p.extra_env) {
    if (name.empty()) return std::unexpected(refused("extra_env has a variable without a name"));
    if (has_nul(name)) return std::unexpected(refused("extra_env variable name must not contain NUL"));
    // An environment entry is NAME=value, split at the first '='. A name "A=B" with the value "c"
    // would arrive as A set to "B=c".
    if (name.find('=') != std::string::npos)
      return std::unexpected(refused("extra_env variable '" + name + "' must not contain '='"));
    if (has_nul(value)) return std::unexpected(refused("extra_env variable '" + name + "' must not contain NUL"));
    PDX_TRY_VOID(check_extra_variable(name, value, where));
  }
  return {};
}

std::string approval_digest(const AgentRequest& r) {
  // A change to any of these fields gives another digest, so it must be computed again when the
  // shown entry changes. The request id is not in it: the same request filed twice by one agent
  // has the same digest.
  const ApprovalDigestJson shown{r.agent_id,       r.args,      r.command,   r.cwd,    r.domain,
                                 r.shown_entry_id, r.entry_ref, r.extra_env, r.program};
  std::string text;
  json::Codec<ApprovalDigestJson>::write(text, shown);
  const auto d = crypto::sha256(text);
  // The text can hold literal values of the extra variables, so it is wiped once hashed.
  zeroize_string(text);
  return crypto::hex_lower(d);
}

}  // namespace pemberdax::agents
