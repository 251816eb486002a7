/*
 * Fixes the JSON shapes of what the agent code sends out: events for the window, the input of the
 * approval digest, audit lines and route answers. Each record has two halves that must change
 * together: a plain struct the caller fills, and a json::RecordTraits specialization further down
 * that pairs key texts with pointers to its members. A member left out of that tuple still
 * compiles but is not part of the record. Nothing here checks, looks up or redacts a value, so
 * that has to be done before a struct is filled. The records of one request are tied together by
 * request_id, those of one registration by register_id.
 */
#pragma once

// The JSON records of agent requests, each declared once with its fields.
// Keys are declared in byte order: these records were first written as
// key-sorted objects, and what the window, the digest and the audit log
// get stays byte for byte the same.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemberdax/forms/bodies.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/json/record.hpp"

namespace pemberdax::agents {

// Names the chosen vault entry to the person without any of its credentials. The name is optional,
// so a reader must be able to fall back on the id.
struct ShownEntryJson {
  std::string id;
  std::optional<std::string> name;
};

// The events "agent-request" and "agent-unlock-request": everything that
// will run, as the agent wrote it, and the digest to approve it by.
struct AgentRequestEventJson {
  std::string agent_fingerprint;
  std::string agent_id;
  std::string agent_name;
  std::optional<std::uint64_t> agent_registered_at;  // none for the MCP session
  // Must be the digest of the same request this event shows: the window hands it back on approval,
  // and it is compared again then.
  std::string approval_digest;
  std::vector<std::string> args;
  bool awaiting_unlock = false;
  std::string command;
  std::uint64_t created_at = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> domain;
  // None when there is no entry to show, which alone does not say why; entry_resolved travels
  // beside it as a separate flag and starts as false.
  std::optional<ShownEntryJson> entry;
  std::optional<std::string> entry_ref;
  bool entry_resolved = false;
  forms::ExtraEnv env;
  // Sent next to env for display; ApprovalDigestJson takes in env itself and not this list, so the
  // two must be filled from the same variables.
  std::vector<std::string> env_keys;
  std::optional<std::string> program;
  std::string request_id;
};

// What the approval digest is taken over.
struct ApprovalDigestJson {
  // Holds what decides the run and leaves out request_id, created_at and the display names. Two
  // requests of one agent with the same command, arguments, folder, domain, entry, variables and
  // program therefore give the same record, while a change in any of these gives another one.
  std::string agent_id;  // an approval shown for one agent runs nothing for another
  // Kept as a list and not joined into one text, so the single argument "a b" and the two
  // arguments "a" and "b" stay different in the digest.
  std::vector<std::string> args;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> domain;
  // The id alone stands for the entry: renaming the entry leaves the digest as it was, but a
  // reference that now leads to another entry changes it.
  std::optional<std::string> entry_id;
  std::optional<std::string> entry_ref;
  forms::ExtraEnv env;
  // Taken in beside command because the same command text can lead to another executable once the
  // PATH or the folder's contents change.
  std::optional<std::string> program;
};

// The audit lines of a request's creation and approval.
struct RequestAuditLine {
  std::string action;
  std::string agent_id;
  std::string agent_name;
  // Ties the line to the exact content that was shown, which request_id alone cannot do.
  std::string approval_digest;
  std::vector<std::string> args;
  std::string command;
  std::optional<std::string> cwd;
  std::string decision;
  std::optional<std::string> domain;
  std::optional<std::string> entry_id;
  std::optional<std::string> entry_ref;
  // The replacing happens before this member is set; whatever is put here goes into the line as it
  // stands.
  forms::ExtraEnv env;  // literal secrets already replaced
  std::optional<std::string> program;
  std::string request_id;
  std::uint64_t ts = 0;
};

// The short lines: denial and automatic approval.
struct ShortAuditLine {
  // Leaves out arguments, variables, folder and digest; a reader finds those in the
  // RequestAuditLine with the same request_id.
  std::string action;
  std::string agent_id;
  std::string agent_name;
  std::string command;
  std::string decision;
  std::string request_id;
  std::uint64_t ts = 0;
};

// The line of a finished run.
struct FinishAuditLine {
  std::string action;
  std::string agent_id;
  std::string agent_name;
  std::string command;
  std::optional<std::string> cwd;
  // One of the two texts in execution.hpp, "executed" or "not_executed", so a run that failed
  // before its child started can be told from one whose command ran.
  std::string decision;
  std::string execution_status;
  // Optional because not every run ends with an exit code: a child killed by a signal or never
  // started has none, and a 0 here would read as success.
  std::optional<std::int32_t> exit_code;
  std::string request_id;
  // Starts as false, so a caller has to set it once the result is really kept; the result is
  // stored only while the request is still running.
  bool result_stored = false;
  std::uint64_t ts = 0;
};

// ---- registration and the registry ----

// "agent-register-request", in the order the window reads it.
struct RegisterRequestEventJson {
  std::string agent_fingerprint;  // of the id the agent gets when approved
  std::string register_id;
  std::string agent_name;
  std::uint64_t created_at = 0;
};

// "agent-register-resolved": approved, with the new agent's id, or not.
struct RegisterApprovedEventJson {
  // Carries no token, though the agent has one by now; the token is found only in the registration
  // answers below.
  std::string agent_id;
  bool approved = true;
  std::string register_id;
};
// Shares the key "approved" with RegisterApprovedEventJson, so a listener can branch on that
// before it reads agent_id, which is absent here.
struct RegisterDeniedEventJson {
  bool approved = false;
  std::string register_id;
};

// The registration's status: pending and expired carry no token.
struct RegistrationWaitingJson {
  std::optional<std::string> agent_token;  // always null
  std::string status;
};
// Unlike the waiting form, the token is a plain string here, so an approved answer cannot be built
// with a null token. It is a credential: keep this record out of logs and events.
struct RegistrationApprovedJson {
  std::string agent_id;
  std::string agent_token;
  std::string status;
};

// The same pair as RegistrationApprovedJson but without a status. It holds the token as well, so
// the same care applies.
struct RegistrationApprovalJson {
  std::string agent_id;
  std::string agent_token;
};

// Rows for listing agents: ids and names but no tokens, so a list can be shown without giving
// credentials away.
struct AgentListRowJson {
  std::string agent_id;
  std::string agent_name;
  std::uint64_t created_at = 0;
};
struct TrustedAgentRowJson {
  std::string agent_id;
  std::string agent_name;
};

// Audit lines of registration, trust and revocation.
struct RegisterRequestedLine {
  // Has no agent_id, since no agent exists before approval; register_id links this line to the
  // approval or denial that follows.
  std::string action;
  std::string agent_name;
  std::string register_id;
  std::uint64_t ts = 0;
};
struct RegisterApprovedLine {
  std::string action;
  std::string agent_id;
  std::string agent_name;
  std::string register_id;
  std::uint64_t ts = 0;
};
// Gives no agent name; it is found through register_id in the RegisterRequestedLine.
struct RegisterDeniedLine {
  std::string action;
  std::string register_id;
  std::uint64_t ts = 0;
};
// One shape for several actions, so the action text alone tells them apart.
struct AgentAuditLine {
  std::string action;
  std::string agent_id;
  std::uint64_t ts = 0;
};

// ---- the bridge routes' answers ----

struct RequestCreatedJson {
  std::string request_id;
  std::string status;
};
struct RegisterIdJson {
  std::string register_id;
};
struct AgentListJson {
  // Takes ready-built JSON, so this record fixes only the wrapping key and whoever builds the
  // value answers for the shape of the rows.
  json::Value agents;
};
struct AgentRevokedJson {
  std::string agent_id;
  bool ok = true;
};
// The agent route's status, in the order its readers know.
struct AgentRequestStatusJson {
  std::string status;
  // None until there is a result to report, so a reader should look at status first.
  std::optional<forms::AgentExecutionResult> result;
  std::optional<std::string> approved_command;
};
// The MCP route's status, keys in byte order; the result's too.
struct McpRequestStatusJson {
  // A json::Value and not the typed AgentExecutionResult of the agent route, because the typed
  // record would bring its own declared key order; the builder of this value has to sort its keys.
  json::Value result;
  std::string status;
};
// The reply after an unlock: the outcome without the output.
struct ShortExecutionReplyJson {
  std::optional<std::int32_t> exit_code;
  std::string status;
};

}  // namespace pemberdax::agents

namespace pemberdax::json {

// The specializations stand in pemberdax::json because C++ wants them in a namespace that encloses
// the primary template. The member pointers are checked by the compiler, the key texts are not: a
// misspelt key builds and changes the output.
template <>
struct RecordTraits<agents::ShownEntryJson> {
  using R = agents::ShownEntryJson;
  static constexpr std::string_view name = "ShownEntry";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name)};
};

template <>
struct RecordTraits<agents::AgentRequestEventJson> {
  using R = agents::AgentRequestEventJson;
  static constexpr std::string_view name = "AgentRequestEvent";
  // New keys go in at their byte-order place, not at the end. "entry" comes before "entry_ref" as
  // its prefix, and "entry_ref" before "entry_resolved" because 'f' sorts before 's'.
  static constexpr auto fields = std::tuple{field("agent_fingerprint", &R::agent_fingerprint),
                                            field("agent_id", &R::agent_id),
                                            field("agent_name", &R::agent_name),
                                            field("agent_registered_at", &R::agent_registered_at),
                                            field("approval_digest", &R::approval_digest),
                                            field("args", &R::args),
                                            field("awaiting_unlock", &R::awaiting_unlock),
                                            field("command", &R::command),
                                            field("created_at", &R::created_at),
                                            field("cwd", &R::cwd),
                                            field("domain", &R::domain),
                                            field("entry", &R::entry),
                                            field("entry_ref", &R::entry_ref),
                                            field("entry_resolved", &R::entry_resolved),
                                            field("env", &R::env),
                                            field("env_keys", &R::env_keys),
                                            field("program", &R::program),
                                            field("request_id", &R::request_id)};
};

template <>
struct RecordTraits<agents::ApprovalDigestJson> {
  using R = agents::ApprovalDigestJson;
  static constexpr std::string_view name = "ApprovalDigest";
  // Any change to a key, its place or the set of fields changes the text the digest is taken over,
  // so a digest made before the change no longer matches one made after it.
  static constexpr auto fields = std::tuple{field("agent_id", &R::agent_id),   field("args", &R::args),
                                            field("command", &R::command),     field("cwd", &R::cwd),
                                            field("domain", &R::domain),       field("entry_id", &R::entry_id),
                                            field("entry_ref", &R::entry_ref), field("env", &R::env),
                                            field("program", &R::program)};
};

template <>
struct RecordTraits<agents::RequestAuditLine> {
  using R = agents::RequestAuditLine;
  static constexpr std::string_view name = "RequestAuditLine";
  static constexpr auto fields = std::tuple{field("action", &R::action),
                                            field("agent_id", &R::agent_id),
                                            field("agent_name", &R::agent_name),
                                            field("approval_digest", &R::approval_digest),
                                            field("args", &R::args),
                                            field("command", &R::command),
                                            field("cwd", &R::cwd),
                                            field("decision", &R::decision),
                                            field("domain", &R::domain),
                                            field("entry_id", &R::entry_id),
                                            field("entry_ref", &R::entry_ref),
                                            field("env", &R::env),
                                            field("program", &R::program),
                                            field("request_id", &R::request_id),
                                            field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::ShortAuditLine> {
  using R = agents::ShortAuditLine;
  static constexpr std::string_view name = "ShortAuditLine";
  static constexpr auto fields = std::tuple{field("action", &R::action),
                                            field("agent_id", &R::agent_id),
                                            field("agent_name", &R::agent_name),
                                            field("command", &R::command),
                                            field("decision", &R::decision),
                                            field("request_id", &R::request_id),
                                            field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::FinishAuditLine> {
  using R = agents::FinishAuditLine;
  static constexpr std::string_view name = "FinishAuditLine";
  // "execution_status" stands before "exit_code" because the third letters differ, 'e' before 'i'.
  static constexpr auto fields = std::tuple{field("action", &R::action),
                                            field("agent_id", &R::agent_id),
                                            field("agent_name", &R::agent_name),
                                            field("command", &R::command),
                                            field("cwd", &R::cwd),
                                            field("decision", &R::decision),
                                            field("execution_status", &R::execution_status),
                                            field("exit_code", &R::exit_code),
                                            field("request_id", &R::request_id),
                                            field("result_stored", &R::result_stored),
                                            field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::RegisterRequestEventJson> {
  using R = agents::RegisterRequestEventJson;
  static constexpr std::string_view name = "RegisterRequestEvent";
  // Not in byte order: "register_id" precedes "agent_name". Sorting this tuple would change the
  // event's bytes.
  static constexpr auto fields =
      std::tuple{field("agent_fingerprint", &R::agent_fingerprint), field("register_id", &R::register_id),
                 field("agent_name", &R::agent_name), field("created_at", &R::created_at)};
};

template <>
struct RecordTraits<agents::RegisterApprovedEventJson> {
  using R = agents::RegisterApprovedEventJson;
  static constexpr std::string_view name = "RegisterApprovedEvent";
  static constexpr auto fields = std::tuple{field("agent_id", &R::agent_id), field("approved", &R::approved),
                                            field("register_id", &R::register_id)};
};

template <>
struct RecordTraits<agents::RegisterDeniedEventJson> {
  using R = agents::RegisterDeniedEventJson;
  static constexpr std::string_view name = "RegisterDeniedEvent";
  static constexpr auto fields = std::tuple{field("approved", &R::approved), field("register_id", &R::register_id)};
};

template <>
struct RecordTraits<agents::RegistrationWaitingJson> {
  using R = agents::RegistrationWaitingJson;
  static constexpr std::string_view name = "RegistrationWaiting";
  // "agent_token" stays listed although it is never filled, so the key is present with null and
  // readers need not handle a missing one.
  static constexpr auto fields = std::tuple{field("agent_token", &R::agent_token), field("status", &R::status)};
};

template <>
struct RecordTraits<agents::RegistrationApprovedJson> {
  using R = agents::RegistrationApprovedJson;
  static constexpr std::string_view name = "RegistrationApproved";
  static constexpr auto fields =
      std::tuple{field("agent_id", &R::agent_id), field("agent_token", &R::agent_token), field("status", &R::status)};
};

template <>
struct RecordTraits<agents::RegistrationApprovalJson> {
  using R = agents::RegistrationApprovalJson;
  static constexpr std::string_view name = "RegistrationApproval";
  static constexpr auto fields = std::tuple{field("agent_id", &R::agent_id), field("agent_token", &R::agent_token)};
};

template <>
struct RecordTraits<agents::AgentListRowJson> {
  using R = agents::AgentListRowJson;
  static constexpr std::string_view name = "AgentListRow";
  static constexpr auto fields = std::tuple{field("agent_id", &R::agent_id), field("agent_name", &R::agent_name),
                                            field("created_at", &R::created_at)};
};

template <>
struct RecordTraits<agents::TrustedAgentRowJson> {
  using R = agents::TrustedAgentRowJson;
  static constexpr std::string_view name = "TrustedAgentRow";
  static constexpr auto fields = std::tuple{field("agent_id", &R::agent_id), field("agent_name", &R::agent_name)};
};

template <>
struct RecordTraits<agents::RegisterRequestedLine> {
  using R = agents::RegisterRequestedLine;
  static constexpr std::string_view name = "RegisterRequestedLine";
  static constexpr auto fields = std::tuple{field("action", &R::action), field("agent_name", &R::agent_name),
                                            field("register_id", &R::register_id), field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::RegisterApprovedLine> {
  using R = agents::RegisterApprovedLine;
  static constexpr std::string_view name = "RegisterApprovedLine";
  static constexpr auto fields =
      std::tuple{field("action", &R::action), field("agent_id", &R::agent_id), field("agent_name", &R::agent_name),
                 field("register_id", &R::register_id), field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::RegisterDeniedLine> {
  using R = agents::RegisterDeniedLine;
  static constexpr std::string_view name = "RegisterDeniedLine";
  static constexpr auto fields =
      std::tuple{field("action", &R::action), field("register_id", &R::register_id), field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::AgentAuditLine> {
  using R = agents::AgentAuditLine;
  static constexpr std::string_view name = "AgentAuditLine";
  static constexpr auto fields =
      std::tuple{field("action", &R::action), field("agent_id", &R::agent_id), field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::RequestCreatedJson> {
  using R = agents::RequestCreatedJson;
  static constexpr std::string_view name = "RequestCreated";
  static constexpr auto fields = std::tuple{field("request_id", &R::request_id), field("status", &R::status)};
};

template <>
struct RecordTraits<agents::RegisterIdJson> {
  using R = agents::RegisterIdJson;
  static constexpr std::string_view name = "RegisterId";
  static constexpr auto fields = std::tuple{field("register_id", &R::register_id)};
};

template <>
struct RecordTraits<agents::AgentListJson> {
  using R = agents::AgentListJson;
  static constexpr std::string_view name = "AgentList";
  static constexpr auto fields = std::tuple{field("agents", &R::agents)};
};

template <>
struct RecordTraits<agents::AgentRevokedJson> {
  using R = agents::AgentRevokedJson;
  static constexpr std::string_view name = "AgentRevoked";
  static constexpr auto fields = std::tuple{field("agent_id", &R::agent_id), field("ok", &R::ok)};
};

template <>
struct RecordTraits<agents::AgentRequestStatusJson> {
  using R = agents::AgentRequestStatusJson;
  static constexpr std::string_view name = "AgentRequestStatus";
  // The other record outside byte order, with "status" first and "approved_command" last;
  // McpRequestStatusJson is the sorted counterpart, so do not bring the two into line.
  static constexpr auto fields = std::tuple{field("status", &R::status), field("result", &R::result),
                                            field("approved_command", &R::approved_command)};
};

template <>
struct RecordTraits<agents::McpRequestStatusJson> {
  using R = agents::McpRequestStatusJson;
  static constexpr std::string_view name = "McpRequestStatus";
  static constexpr auto fields = std::tuple{field("result", &R::result), field("status", &R::status)};
};

template <>
struct RecordTraits<agents::ShortExecutionReplyJson> {
  using R = agents::ShortExecutionReplyJson;
  static constexpr std::string_view name = "ShortExecutionReply";
  static constexpr auto fields = std::tuple{field("exit_code", &R::exit_code), field("status", &R::status)};
};

}  // namespace pemberdax::json
