#pragma once

// The records that commands answer with, declared once each in the record
// scheme: compact text, keys in declared order, every key written, an absent
// value as null, date-times in RFC 3339 UTC with "Z". A reply is written
// with `json::Codec<T>::write(out, value)` (or `reply_json(value)`); lists
// of records are `std::vector<T>`. The model records (entries, findings,
// attachment references, inbox items, ...) are declared in
// model/json_forms.hpp and written the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/audit/security_audit.hpp"
#include "pemberdax/base/datetime.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/json/enum.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::forms {

struct ProjectVariableSummary {
  std::string name;
  bool masked = true;  // never the value
  friend bool operator==(const ProjectVariableSummary&, const ProjectVariableSummary&) = default;
};

struct ProjectEnvironmentSummary {
  std::string id;
  std::string name;
  std::string updated_at;  // rfc3339_with_utc_offset(...)
  std::vector<ProjectVariableSummary> variables;
  friend bool operator==(const ProjectEnvironmentSummary&, const ProjectEnvironmentSummary&) = default;
};

struct ProjectEnvironmentsReply {
  SessionContext session_context;
  std::vector<ProjectEnvironmentSummary> environments;
  friend bool operator==(const ProjectEnvironmentsReply&, const ProjectEnvironmentsReply&) = default;
};

struct EnvironmentMutationReply {
  std::optional<std::string> environment_id;  // the new id after a create
  friend bool operator==(const EnvironmentMutationReply&, const EnvironmentMutationReply&) = default;
};

// The account and vault file the open vault belongs to, for a page that
// takes a vault it did not open itself.
struct SessionAccountReply {
  std::optional<std::string> email;
  std::optional<std::string> vault_path;
  friend bool operator==(const SessionAccountReply&, const SessionAccountReply&) = default;
};

// The page's save: the mark of the copy the page holds after it.
struct SaveVaultReply {
  std::string view_mark;
  friend bool operator==(const SaveVaultReply&, const SaveVaultReply&) = default;
};

struct McpConfigReply {
  std::string config;
  std::string path_hint;
  std::string install_hint;
  std::string releases_url;
  friend bool operator==(const McpConfigReply&, const McpConfigReply&) = default;
};

enum class AgentExecutionStatus : std::uint8_t { success, failed, timed_out, output_truncated };

// What an approved agent command produced. Its JSON is built as a generic
// value, so its members come out in key order: exit_code, status, stderr,
// stdout.
struct AgentExecutionResult {
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  AgentExecutionStatus status = AgentExecutionStatus::success;
  friend bool operator==(const AgentExecutionResult&, const AgentExecutionResult&) = default;
};

// The project environment summary's time: the "Z" form with "+00:00" in
// place of the "Z".
std::string rfc3339_with_utc_offset(DateTime t);

// The summary of one environment for the listing: id, name, that time and
// the variables' names and masked flags in stored order, never a value.
ProjectEnvironmentSummary project_environment_summary(const model::Environment& environment);

// The written text of any reply value.
template <class T>
std::string reply_json(const T& value) {
  std::string out;
  out.reserve(128);
  json::Codec<T>::write(out, value);
  return out;
}

// The sharing writers by their names.
void serialize_share_permissions(const model::SharePermissions& permissions, std::string& out);
void serialize_shared_item_type(model::SharedItemType type, std::string& out);
void serialize_inbox_item(const model::InboxItem& item, std::string& out);

// The agent execution result as its generic value and as text.
json::Value agent_execution_result_value(const AgentExecutionResult& result);
void write_agent_execution_result(const AgentExecutionResult& result, std::string& out);

}  // namespace pemberdax::forms

namespace pemberdax::json {

template <>
struct EnumTraits<forms::AgentExecutionStatus> {
  static constexpr std::array<std::string_view, 4> names{"success", "failed", "timed_out", "output_truncated"};
};

template <>
struct RecordTraits<crypto::TotpCode> {
  using R = crypto::TotpCode;
  static constexpr std::string_view name = "TotpCode";
  static constexpr auto fields = std::tuple{
      field("code", &R::code),
      field("period", &R::period),
      field("seconds_remaining", &R::seconds_remaining),
  };
};

template <>
struct RecordTraits<model::AuditPriority> {
  using R = model::AuditPriority;
  static constexpr std::string_view name = "AuditPriority";
  static constexpr auto fields = std::tuple{
      field("priority_rank", &R::priority_rank),
      field("entry_id", &R::entry_id),
      field("finding_type", &R::finding_type),
      field("severity", &R::severity),
      field("risk_score", &R::risk_score),
      field("group_key", &R::group_key),
      field("reason", &R::reason),
      field("recommended_action", &R::recommended_action),
  };
};

template <>
struct RecordTraits<audit::AuditGroup> {
  using R = audit::AuditGroup;
  static constexpr std::string_view name = "AuditGroup";
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("label", &R::label),
      field("finding_count", &R::finding_count),
      field("highest_severity", &R::highest_severity),
      field("risk_score", &R::risk_score),
  };
};

template <>
struct RecordTraits<audit::ReuseCluster> {
  using R = audit::ReuseCluster;
  static constexpr std::string_view name = "ReuseCluster";
  static constexpr auto fields = std::tuple{
      field("cluster_id", &R::cluster_id),         field("cluster_label", &R::cluster_label),
      field("entry_ids", &R::entry_ids),           field("entry_names", &R::entry_names),
      field("exposure_count", &R::exposure_count), field("risk_score", &R::risk_score),
  };
};

template <>
struct RecordTraits<audit::SecurityAuditSummary> {
  using R = audit::SecurityAuditSummary;
  static constexpr std::string_view name = "SecurityAuditSummary";
  static constexpr auto fields = std::tuple{
      field("score", &R::score),
      field("total_active_logins", &R::total_active_logins),
      field("priorities", &R::priorities),
      field("groups", &R::groups),
      field("reuse_clusters", &R::reuse_clusters),
      field("passkey_opportunities_available", &R::passkey_opportunities_available),
  };
};

template <>
struct RecordTraits<cloud::ShareLinkInfo> {
  using R = cloud::ShareLinkInfo;
  static constexpr std::string_view name = "ShareLinkInfo";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("created_at", &R::created_at),
      field("expires_at", &R::expires_at),
      field("max_claims", &R::max_claims),
      field("claim_count", &R::claim_count),
      field("revoked", &R::revoked),
  };
};

template <>
struct RecordTraits<forms::ProjectVariableSummary> {
  using R = forms::ProjectVariableSummary;
  static constexpr std::string_view name = "ProjectVariableSummary";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("masked", &R::masked)};
};

template <>
struct RecordTraits<forms::ProjectEnvironmentSummary> {
  using R = forms::ProjectEnvironmentSummary;
  static constexpr std::string_view name = "ProjectEnvironmentSummary";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("updated_at", &R::updated_at),
      field("variables", &R::variables),
  };
};

template <>
struct RecordTraits<forms::ProjectEnvironmentsReply> {
  using R = forms::ProjectEnvironmentsReply;
  static constexpr std::string_view name = "ProjectEnvironmentsReply";
  static constexpr auto fields = std::tuple{
      field("session_context", &R::session_context),
      field("environments", &R::environments),
  };
};

template <>
struct RecordTraits<forms::EnvironmentMutationReply> {
  using R = forms::EnvironmentMutationReply;
  static constexpr std::string_view name = "EnvironmentMutationReply";
  static constexpr auto fields = std::tuple{field("environment_id", &R::environment_id)};
};

template <>
struct RecordTraits<forms::SessionAccountReply> {
  using R = forms::SessionAccountReply;
  static constexpr std::string_view name = "SessionAccountReply";
  static constexpr auto fields = std::tuple{field("email", &R::email), field("vault_path", &R::vault_path)};
};

template <>
struct RecordTraits<forms::SaveVaultReply> {
  using R = forms::SaveVaultReply;
  static constexpr std::string_view name = "SaveVaultReply";
  static constexpr auto fields = std::tuple{field("view_mark", &R::view_mark)};
};

template <>
struct RecordTraits<forms::McpConfigReply> {
  using R = forms::McpConfigReply;
  static constexpr std::string_view name = "McpConfigReply";
  static constexpr auto fields = std::tuple{
      field("config", &R::config),
      field("path_hint", &R::path_hint),
      field("install_hint", &R::install_hint),
      field("releases_url", &R::releases_url),
  };
};

template <>
struct RecordTraits<forms::AgentExecutionResult> {
  using R = forms::AgentExecutionResult;
  static constexpr std::string_view name = "AgentExecutionResult";
  static constexpr auto fields = std::tuple{
      field("exit_code", &R::exit_code),
      field("stdout", &R::stdout_text),
      field("stderr", &R::stderr_text),
      field("status", &R::status),
  };
};

}  // namespace pemberdax::json
