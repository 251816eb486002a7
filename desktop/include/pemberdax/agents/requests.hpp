#pragma once

// An agent's request to run a command with a credential, from its creation
// to the person's answer: the checks on what may be asked, the absolute
// program it will run, the digest of everything shown for approval, the
// events, automatic approval for trusted agents, approval, denial and the
// approval after an unlock. Running is execution.hpp's; the checks both
// share are request_checks.hpp's.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/agents/environment_rules.hpp"
#include "pemberdax/agents/request_checks.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/bodies.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kUnlockRequestPending = "another credential unlock request is pending";
inline constexpr std::string_view kRequestAlreadyDenied = "request already denied";
inline constexpr std::string_view kRequestExpired = "request expired";
inline constexpr std::string_view kNotAwaitingUnlock = "request is not awaiting unlock";
inline constexpr std::string_view kRequestChangedSinceShown = "request changed since it was shown; approve it again";
inline constexpr std::string_view kRequestAlreadyApproved =
    "request was already approved: an approval runs its command once";
inline constexpr std::string_view kApprovalDigestRequired =
    "approval digest is required: approve the request as it was shown";

// A trusted agent's request runs on the thread that filed it, a bridge
// connection, which it holds until the run ends (at most the time limit).
// So that runs cannot take the places the extension and the status route
// need (the bridge holds 256 connections), at most this many run so at
// once, per agent and in all; one more is refused (HTTP 429, kind busy),
// and nothing of it is kept or run.
inline constexpr std::size_t kFilerRunsPerAgent = 4;
inline constexpr std::size_t kFilerRunsInAll = 16;
inline constexpr std::string_view kAgentRunsBusy =
    "this agent already has 4 commands running; try again when one has finished";
inline constexpr std::string_view kAllRunsBusy =
    "16 agent commands are already running; try again when one has finished";

// An agent that files requests faster than a person can answer them
// would raise dialog after dialog: like registrations, filings are
// limited, per agent, to this many a minute, and only a few of an agent's
// may wait for the person at once. One more is refused (HTTP 429, kind
// busy) and nothing of it is kept, shown or audited.
inline constexpr std::size_t kRequestsPerAgentPerMinute = 30;
inline constexpr std::size_t kPendingRequestsPerAgent = 3;
inline constexpr std::string_view kAgentRequestsTooFast =
    "this agent has filed too many requests in the last minute; try again later";
inline constexpr std::string_view kAgentRequestsWaiting =
    "this agent already has 3 requests waiting for approval; try again when they are answered";
// A denial comes too late once the command runs or has run.
inline constexpr std::string_view kRequestFinished = "request is finished: its command has already run";
// What revoking an agent leaves of its requests: nothing to approve.
inline constexpr std::string_view kRequestOfRevokedAgent = "the agent that filed this request was revoked";

// Who files a request, and how it is audited.
struct RequestFiler {
  std::string agent_id;
  std::string agent_name;
  std::string action;                   // "agent_request_created" or "mcp_request_created"
  std::optional<std::string> filed_by;  // the token's agent; none for the bridge token
  bool may_auto_approve = true;         // false on the MCP route
  // Held to the per-agent limits on filing (kRequestsPerAgentPerMinute,
  // kPendingRequestsPerAgent); only a caller that is no agent goes without.
  bool limited = true;
};

// The event the window shows: everything that will run, and the digest.
std::string agent_request_event_payload(const AgentRequest& r, std::uint64_t now);

// The request id, or an error whose status is the HTTP status to answer
// (400 refused payload, 409 an unlock request already waits, 429 too many
// automatic runs under way).
Result<std::string> create_agent_request(const AgentContext& ctx, const RequestFiler& filer,
                                         forms::McpRequestPayload payload);

// Pending to running in one step under the map's lock: of any number of
// approvals of one request exactly one gets the copy to run, and only it
// may run the command (run_claimed_agent_request). Every other one, and
// any later one, is refused and runs nothing. The copy says whether the
// approval's audit line was written.
enum class AgentApprovalError : std::uint8_t {
  AlreadyDenied,
  NotFound,
  Expired,
  VaultLocked,
  AlreadyApproved,
  Running,
  Revoked
};
std::expected<AgentRequest, AgentApprovalError> approve_agent_request_record(const AgentContext& ctx, bool unlocked,
                                                                             std::string_view request_id);

// The approvals. `shown_digest` is the "approval_digest" of the event the
// window showed; missing or different, nothing runs (kind invalid_input).
Result<forms::AgentExecutionResult> approve_agent_request(const AgentContext& ctx, std::string_view request_id,
                                                          bool trust_agent, std::string_view shown_digest);
Result<forms::AgentExecutionResult> approve_agent_request_after_unlock(const AgentContext& ctx,
                                                                       std::string_view request_id,
                                                                       std::string_view shown_digest);
// After an unlock, a request that waited for it is asked like any other:
// its entry is looked up in the open vault, the digest made over it, and
// the event "agent-request" (with "awaiting_unlock" true) sent to the main
// window, which is shown. Replies with that payload.
Result<std::string> present_agent_request_after_unlock(const AgentContext& ctx, std::string_view request_id);
Result<forms::AgentExecutionResult> execute_approved_agent_request(const AgentContext& ctx,
                                                                   std::string_view request_id);
// Refused while the command runs (kRequestRunning) and once it has run
// (kRequestFinished), so the record never says "denied" of a command that ran.
Result<void> deny_agent_request(const AgentContext& ctx, std::string_view request_id);

// The execution result as the commands answer it (keys in byte order);
// the short form after an unlock has only "exit_code" and "status".
std::string execution_result_reply(const forms::AgentExecutionResult& r);
std::string execution_result_short_reply(const forms::AgentExecutionResult& r);

// ---- the status the agent polls ----

// Who asks: the bridge token reads every request, an agent only its own.
struct RequestReader {
  bool bridge_token = false;
  std::optional<std::string> agent_id;
};

struct AgentRequestStatusView {
  std::string status;  // pending, awaiting_unlock, approved, denied, expired, finished
  std::optional<forms::AgentExecutionResult> result;
  std::optional<std::string> approved_command;
};
// An unknown id, a request of another agent, and a pending one over its
// time all read "expired" alike, so ids of others cannot be probed.
AgentRequestStatusView agent_request_status(const AgentContext& ctx, std::string_view request_id,
                                            const RequestReader& reader);

}  // namespace pemberdax::agents
