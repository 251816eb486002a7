/*
 * Shapes model records for replies: an environment is reduced to a summary, and the other types
 * are written by their JSON codecs, which append to the caller's string.
 */
#include "pemberdax/forms/replies.hpp"

#include "pemberdax/json/writer.hpp"

namespace pemberdax::forms {

std::string rfc3339_with_utc_offset(DateTime t) {
  std::string s = to_rfc3339(t);
  // Relies on to_rfc3339 ending in "Z": a time ending 10:00:00Z becomes 10:00:00+00:00.
  s.pop_back();  // the "Z"
  s += "+00:00";
  return s;
}

ProjectEnvironmentSummary project_environment_summary(const model::Environment& environment) {
  ProjectEnvironmentSummary s;
  s.id = environment.id;
  s.name = environment.name;
  s.updated_at = rfc3339_with_utc_offset(environment.updated_at);
  s.variables.reserve(environment.variables.size());
  // Just these two members are copied, so a variable's value does not reach the summary.
  for (const model::EnvironmentVariable& v : environment.variables) s.variables.push_back({v.name, v.masked});
  return s;
}

void serialize_share_permissions(const model::SharePermissions& permissions, std::string& out) {
  json::Codec<model::SharePermissions>::write(out, permissions);
}
void serialize_shared_item_type(model::SharedItemType type, std::string& out) {
  json::Codec<model::SharedItemType>::write(out, type);
}
void serialize_inbox_item(const model::InboxItem& item, std::string& out) {
  json::Codec<model::InboxItem>::write(out, item);
}

json::Value agent_execution_result_value(const AgentExecutionResult& result) {
  return json::Codec<AgentExecutionResult>::to_value(result);
}

void write_agent_execution_result(const AgentExecutionResult& result, std::string& out) {
  // Goes through the value form, so the text and agent_execution_result_value cannot differ in
  // content.
  json::write_json_value(out, agent_execution_result_value(result));
}

}  // namespace pemberdax::forms
