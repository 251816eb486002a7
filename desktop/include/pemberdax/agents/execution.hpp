#pragma once

// Running an approved request: the entry it names, its credentials and
// extra variables in the child's environment, the child in its sandbox
// (sandbox.hpp) started and read by capture.hpp, redaction and the
// 8192-byte cut, the stored result and the audit line. The approval
// (requests.hpp) calls this, never the other way round.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/agents/capture.hpp"
#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kVaultIsLocked = "vault is locked";
inline constexpr std::string_view kRequestNotFound = "request not found";

// ---- choosing the entry ----

// The entry the request's entry_ref, else its domain, names; none when
// nothing matched; an error text when the choice is ambiguous.
Result<const model::VaultEntry*> choose_entry(const model::Vault& vault, const std::optional<std::string>& entry_ref,
                                              const std::optional<std::string>& domain);

// ---- the run ----

// Claims an approved request (approved to running, one caller wins) and
// runs it; a request already running or in any other state runs nothing.
Result<forms::AgentExecutionResult> execute_agent_request(const AgentContext& ctx, std::string_view request_id);
// Runs the copy that approve_agent_request_record or execute_agent_request
// claimed; finish_agent_request stores the result while it is still running.
Result<forms::AgentExecutionResult> run_claimed_agent_request(const AgentContext& ctx, std::string_view request_id,
                                                              AgentRequest copy);

// The finish line's "decision": the command ran, or the run failed
// before its child started (refused, locked, not startable).
inline constexpr std::string_view kDecisionExecuted = "executed";
inline constexpr std::string_view kDecisionNotExecuted = "not_executed";
void finish_agent_request(const AgentContext& ctx, std::string_view request_id, const AgentRequest& copy,
                          const forms::AgentExecutionResult& result, bool started);

// The Some("...")/None form the "no entry matched" text shows values in.
std::string debug_optional(const std::optional<std::string>& v);

}  // namespace pemberdax::agents
