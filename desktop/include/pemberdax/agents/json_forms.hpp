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
#include "pemberdax/json/record.hpp"

namespace pemberdax::agents {

struct ShownEntryJson {
  std::string id;
  std::optional<std::string> name;
};

// The events "agent-request" and "agent-unlock-request": everything that
// will run, as the agent wrote it, and the digest to approve it by.
struct AgentRequestEventJson {
  std::string agent_id;
  std::string agent_name;
  std::string approval_digest;
  std::vector<std::string> args;
  bool awaiting_unlock = false;
  std::string command;
  std::uint64_t created_at = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> domain;
  std::optional<ShownEntryJson> entry;
  std::optional<std::string> entry_ref;
  bool entry_resolved = false;
  forms::ExtraEnv env;
  std::vector<std::string> env_keys;
  std::optional<std::string> program;
  std::string request_id;
};

// What the approval digest is taken over.
struct ApprovalDigestJson {
  std::vector<std::string> args;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> domain;
  std::optional<std::string> entry_id;
  std::optional<std::string> entry_ref;
  forms::ExtraEnv env;
  std::optional<std::string> program;
};

// The audit lines of a request's creation and approval.
struct RequestAuditLine {
  std::string action;
  std::string agent_id;
  std::string agent_name;
  std::string approval_digest;
  std::vector<std::string> args;
  std::string command;
  std::optional<std::string> cwd;
  std::string decision;
  std::optional<std::string> domain;
  std::optional<std::string> entry_id;
  std::optional<std::string> entry_ref;
  forms::ExtraEnv env;  // literal secrets already replaced
  std::optional<std::string> program;
  std::string request_id;
  std::uint64_t ts = 0;
};

// The short lines: denial and automatic approval.
struct ShortAuditLine {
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
  std::string decision;
  std::string execution_status;
  std::optional<std::int32_t> exit_code;
  std::string request_id;
  bool result_stored = false;
  std::uint64_t ts = 0;
};

}  // namespace pemberdax::agents

namespace pemberdax::json {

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
  static constexpr auto fields = std::tuple{
      field("agent_id", &R::agent_id),       field("agent_name", &R::agent_name),
      field("approval_digest", &R::approval_digest), field("args", &R::args),
      field("awaiting_unlock", &R::awaiting_unlock), field("command", &R::command),
      field("created_at", &R::created_at),   field("cwd", &R::cwd),
      field("domain", &R::domain),           field("entry", &R::entry),
      field("entry_ref", &R::entry_ref),     field("entry_resolved", &R::entry_resolved),
      field("env", &R::env),                 field("env_keys", &R::env_keys),
      field("program", &R::program),         field("request_id", &R::request_id)};
};

template <>
struct RecordTraits<agents::ApprovalDigestJson> {
  using R = agents::ApprovalDigestJson;
  static constexpr std::string_view name = "ApprovalDigest";
  static constexpr auto fields =
      std::tuple{field("args", &R::args),           field("command", &R::command),     field("cwd", &R::cwd),
                 field("domain", &R::domain),       field("entry_id", &R::entry_id),   field("entry_ref", &R::entry_ref),
                 field("env", &R::env),             field("program", &R::program)};
};

template <>
struct RecordTraits<agents::RequestAuditLine> {
  using R = agents::RequestAuditLine;
  static constexpr std::string_view name = "RequestAuditLine";
  static constexpr auto fields = std::tuple{
      field("action", &R::action),         field("agent_id", &R::agent_id),   field("agent_name", &R::agent_name),
      field("approval_digest", &R::approval_digest), field("args", &R::args), field("command", &R::command),
      field("cwd", &R::cwd),               field("decision", &R::decision),   field("domain", &R::domain),
      field("entry_id", &R::entry_id),     field("entry_ref", &R::entry_ref), field("env", &R::env),
      field("program", &R::program),       field("request_id", &R::request_id), field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::ShortAuditLine> {
  using R = agents::ShortAuditLine;
  static constexpr std::string_view name = "ShortAuditLine";
  static constexpr auto fields =
      std::tuple{field("action", &R::action),     field("agent_id", &R::agent_id), field("agent_name", &R::agent_name),
                 field("command", &R::command),   field("decision", &R::decision), field("request_id", &R::request_id),
                 field("ts", &R::ts)};
};

template <>
struct RecordTraits<agents::FinishAuditLine> {
  using R = agents::FinishAuditLine;
  static constexpr std::string_view name = "FinishAuditLine";
  static constexpr auto fields = std::tuple{
      field("action", &R::action),       field("agent_id", &R::agent_id),
      field("agent_name", &R::agent_name), field("command", &R::command),
      field("cwd", &R::cwd),             field("decision", &R::decision),
      field("execution_status", &R::execution_status), field("exit_code", &R::exit_code),
      field("request_id", &R::request_id), field("result_stored", &R::result_stored),
      field("ts", &R::ts)};
};

}  // namespace pemberdax::json
