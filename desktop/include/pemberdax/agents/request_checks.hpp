#pragma once

// What the approval and the run both check of a request: what an agent may
// ask at all, and the digest of what was shown. Apart from requests.hpp so
// that the run (execution.hpp) need not reach back into the approval.

#include <string>
#include <string_view>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/bodies.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kRequestRunning = "request is running: an approval runs its command once";
inline constexpr std::string_view kApprovalNotAudited =
    "the approval could not be written to the agent audit log; the command did not run";

// Texts and names an agent may not send: NUL anywhere; an extra variable
// that the environment rules refuse (environment_rules.hpp), its plain
// value looked up in the request's folder and on `own_env`'s PATH. The
// error (HTTP 400) names the variable.
Result<void> validate_request_payload(const forms::McpRequestPayload& payload, const EnvironmentList& own_env);

// SHA-256 (hex) over the program, each argument, the folder, every extra
// variable with its literal value or its reference, and the shown entry.
std::string approval_digest(const AgentRequest& r);

}  // namespace pemberdax::agents
