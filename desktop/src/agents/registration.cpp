#include "pemberdax/agents/registration.hpp"

#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

json::Value status_value(std::string_view status, const AgentRecord* approved) {
  json::Object o;
  o.insert_or_assign("status", json::Value(status));
  o.insert_or_assign("agent_token", approved ? json::Value(approved->agent_token.view()) : json::Value(nullptr));
  if (approved) o.insert_or_assign("agent_id", json::Value(approved->agent_id));
  return json::Value(std::move(o));
}

void emit_resolved(const AgentContext& ctx, std::string_view register_id, const std::string* agent_id) {
  if (!ctx.app) return;
  json::Object o;
  o.insert_or_assign("approved", json::Value(agent_id != nullptr));
  o.insert_or_assign("register_id", json::Value(register_id));
  if (agent_id) o.insert_or_assign("agent_id", json::Value(*agent_id));
  (void)app::emit_json_event(ctx.app->events, "agent-register-resolved",
                             json::to_json_string(json::Value(std::move(o))));
}

}  // namespace

Result<std::string> request_agent_registration(const AgentContext& ctx, std::string_view name) {
  const std::string trimmed(trim_unicode(name));
  if (trimmed.empty()) return fail(std::string(kAgentNameRequired), ErrorKind::invalid_input, 403);
  if (trimmed.find('\0') != std::string::npos)
    return fail("agent name must not contain NUL", ErrorKind::invalid_input, 403);
  std::string register_id = new_agent_identifier(*ctx.env->random);
  {
    std::lock_guard lock(ctx.agents->mutex);
    AgentRecord r;
    r.agent_name = trimmed;
    r.created = ctx.env->mono_now();
    r.registration = true;
    ctx.agents->records.insert_or_assign(register_id, std::move(r));
  }
  if (ctx.app) {
    // Declared order, as the window reads it.
    std::string payload = "{";
    bool first = true;
    json::write_field_str(payload, first, "register_id", register_id);
    json::write_field_str(payload, first, "agent_name", trimmed);
    json::write_field_u64(payload, first, "created_at", ctx.env->unix_now());
    payload += '}';
    (void)app::emit_json_event(ctx.app->events, "agent-register-request", std::move(payload));
    ctx.app->windows.show_window(app::WindowLabel::main);
  }
  json::Object line = audit_record("agent_register_requested", ctx.env->unix_now());
  line.insert_or_assign("agent_name", json::Value(trimmed));
  line.insert_or_assign("register_id", json::Value(register_id));
  append_audit_log(ctx.env->data_dir, json::Value(std::move(line)));
  return register_id;
}

json::Value agent_registration_status(const AgentContext& ctx, std::string_view register_id) {
  std::lock_guard lock(ctx.agents->mutex);
  const auto it = ctx.agents->records.find(register_id);
  if (it == ctx.agents->records.end() || !it->second.registration) return status_value("expired", nullptr);
  const AgentRecord& r = it->second;
  if (over_time(r.created, ctx.env->mono_now(), kRegistrationWindow)) return status_value("expired", nullptr);
  if (r.approved) return status_value("approved", &r);
  return status_value("pending", nullptr);
}

Result<RegistrationApproval> approve_agent_register(const AgentContext& ctx, std::string_view register_id) {
  RegistrationApproval a{new_agent_identifier(*ctx.env->random), SecretString(new_agent_identifier(*ctx.env->random))};
  std::string name;
  {
    std::lock_guard lock(ctx.agents->mutex);
    const auto it = ctx.agents->records.find(register_id);
    // Approving creates nothing: an id nobody asked for is not a
    // registration the person saw.
    if (it == ctx.agents->records.end() || !it->second.registration)
      return fail(std::string(kRegistrationNotFound), ErrorKind::not_found);
    AgentRecord& r = it->second;
    if (over_time(r.created, ctx.env->mono_now(), kRegistrationWindow))
      return fail(std::string(kRegistrationExpired), ErrorKind::invalid_input);
    r.agent_id = a.agent_id;
    r.agent_token = a.agent_token;
    r.approved = true;
    name = r.agent_name;
  }
  save_agent_registry(*ctx.env, *ctx.agents);
  json::Object line = audit_record("agent_register_approved", ctx.env->unix_now());
  line.insert_or_assign("agent_id", json::Value(a.agent_id));
  line.insert_or_assign("agent_name", json::Value(name));
  line.insert_or_assign("register_id", json::Value(register_id));
  append_audit_log(ctx.env->data_dir, json::Value(std::move(line)));
  PDX_TRY_VOID(write_local_agent_identity(*ctx.env, a.agent_id, a.agent_token.view()));
  emit_resolved(ctx, register_id, &a.agent_id);
  return a;
}

Result<void> deny_agent_register(const AgentContext& ctx, std::string_view register_id) {
  {
    std::lock_guard lock(ctx.agents->mutex);
    const auto it = ctx.agents->records.find(register_id);
    if (it != ctx.agents->records.end() && it->second.registration && !it->second.approved)
      ctx.agents->records.erase(it);
    json::Object line = audit_record("agent_register_denied", ctx.env->unix_now());
    line.insert_or_assign("register_id", json::Value(register_id));
    append_audit_log(ctx.env->data_dir, json::Value(std::move(line)));
  }
  emit_resolved(ctx, register_id, nullptr);
  return {};
}

std::string registration_approval_json(const RegistrationApproval& a) {
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "agent_id", a.agent_id);
  json::write_field_str(out, first, "agent_token", a.agent_token.view());
  out += '}';
  return out;
}

}  // namespace pemberdax::agents
