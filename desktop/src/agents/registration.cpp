/*
 * Takes an agent from asking for a place to holding a token, with a person's answer in between. A
 * request puts an unapproved record into the shared registry under a registration id and raises an
 * event for the window; the agent then polls the status with that id. Approval fills in the token
 * on the same record, saves the registry and writes the local identity, while denial erases the
 * record. Records change under the registry's mutex; events, audit lines and file writes come
 * after it is released.
 */
#include "pemberdax/agents/registration.hpp"

#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

template <class R>
std::string json_text(const R& record) {
  std::string out;
  json::Codec<R>::write(out, record);
  return out;
}

// A null record selects the waiting form, which carries neither agent id nor token. "expired" goes
// out the same way as "pending".
json::Value status_value(std::string_view status, const AgentRecord* approved) {
  if (approved)
    return json::Codec<RegistrationApprovedJson>::to_value(
        {approved->agent_id, std::string(approved->agent_token.view()), std::string(status)});
  return json::Codec<RegistrationWaitingJson>::to_value({std::nullopt, std::string(status)});
}

// The null agent_id is what marks a denial. Without an app attached there is no window to tell,
// and the outcome stands in the registry alone.
void emit_resolved(const AgentContext& ctx, std::string_view register_id, const std::string* agent_id) {
  if (!ctx.app) return;
  (void)app::emit_json_event(ctx.app->events, "agent-register-resolved",
                             agent_id ? json_text(RegisterApprovedEventJson{*agent_id, true, std::string(register_id)})
                                      : json_text(RegisterDeniedEventJson{false, std::string(register_id)}));
}

// Neither an approved record nor one past the window waits, so a registration that is unapproved
// and fails this test can be erased.
bool is_waiting(const AgentRecord& r, MonoInstant now) {
  return r.registration && !r.approved && !over_time(r.created, now, kRegistrationWindow);
}

}  // namespace

Result<std::string> request_agent_registration(const AgentContext& ctx, std::string_view name) {
  const std::string trimmed(trim_unicode(name));
  if (trimmed.empty()) return fail(std::string(kAgentNameRequired), ErrorKind::invalid_input, 403);
  if (trimmed.find('\0') != std::string::npos)
    return fail("agent name must not contain NUL", ErrorKind::invalid_input, 403);
  PDX_TRY_VOID(check_agent_name(trimmed));
  const AgentNameLooks looks = agent_name_looks(trimmed);
  // Both ids exist before anyone approves. The registration id goes back to the caller for
  // polling; the event carries just a fingerprint of the agent id, and the caller learns that id
  // with the approval.
  std::string register_id = new_agent_identifier(*ctx.env->random);
  std::string agent_id = new_agent_identifier(*ctx.env->random);
  {
    // Clean-up, name check, count and insert share one lock, so two callers cannot both pass under
    // one name or both take the last place.
    std::lock_guard lock(ctx.agents->mutex);
    const MonoInstant now = ctx.env->mono_now();
    // Nothing can approve these any more.
    std::erase_if(ctx.agents->records, [&](const auto& kv) {
      return kv.second.registration && !kv.second.approved && !is_waiting(kv.second, now);
    });
    std::size_t waiting = 0;
    for (const auto& [key, r] : ctx.agents->records) {
      const bool waits = is_waiting(r, now);
      if (!waits && !r.approved) continue;
      // A second caller under a name that reads the same would be shown,
      // and trusted, as the first.
      if (names_look_alike(agent_name_looks(r.agent_name), looks))
        return fail(std::string(waits ? kRegistrationAlreadyWaiting : kAgentNameLooksTaken), ErrorKind::already_exists,
                    409);
      waiting += waits ? 1 : 0;
    }
    // If the limit were 3, a fourth request would be refused while three wait. Approved agents do
    // not count towards it.
    if (waiting >= kMaxPendingRegistrations)
      return fail(std::string(kTooManyRegistrations), ErrorKind::unavailable, 429);
    AgentRecord r;
    r.agent_id = agent_id;
    r.agent_name = trimmed;
    r.created = now;
    r.registration = true;
    // The key is the registration id here, but load_agent_state keys by agent id. Code that looks
    // for an agent must therefore compare agent_id in the records, not the key.
    ctx.agents->records.insert_or_assign(register_id, std::move(r));
  }
  if (ctx.app) {
    (void)app::emit_json_event(
        ctx.app->events, "agent-register-request",
        json_text(RegisterRequestEventJson{agent_fingerprint(agent_id), register_id, trimmed, ctx.env->unix_now()}));
    ctx.app->windows.show_window(app::WindowLabel::main);
  }
  (void)append_audit_line(ctx.env->data_dir,
                          RegisterRequestedLine{"agent_register_requested", trimmed, register_id, ctx.env->unix_now()});
  return register_id;
}

json::Value agent_registration_status(const AgentContext& ctx, std::string_view register_id) {
  std::lock_guard lock(ctx.agents->mutex);
  const auto it = ctx.agents->records.find(register_id);
  if (it == ctx.agents->records.end() || !it->second.registration) return status_value("expired", nullptr);
  const AgentRecord& r = it->second;
  // Tested before the approval, so the token is handed out here for the length of the window at
  // most, counted from the request and not from the approval.
  if (over_time(r.created, ctx.env->mono_now(), kRegistrationWindow)) return status_value("expired", nullptr);
  if (r.approved) return status_value("approved", &r);
  return status_value("pending", nullptr);
}

Result<RegistrationApproval> approve_agent_register(const AgentContext& ctx, std::string_view register_id) {
  RegistrationApproval a{{}, SecretString(new_agent_identifier(*ctx.env->random))};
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
    // The id its dialog showed the fingerprint of.
    a.agent_id = r.agent_id;
    // Token and approved flag change under one lock, so agent_for_token cannot meet an approved
    // record whose token is still to come.
    r.agent_token = a.agent_token;
    r.approved = true;
    r.approved_at = ctx.env->unix_now();
    name = r.agent_name;
  }
  // Takes the registry's mutex itself, so it has to come after the block above.
  save_agent_registry(*ctx.env, *ctx.agents);
  (void)append_audit_line(ctx.env->data_dir, RegisterApprovedLine{"agent_register_approved", a.agent_id, name,
                                                                  std::string(register_id), ctx.env->unix_now()});
  PDX_TRY_VOID(write_local_agent_identity(*ctx.env, a.agent_id, a.agent_token.view()));
  emit_resolved(ctx, register_id, &a.agent_id);
  return a;
}

Result<void> deny_agent_register(const AgentContext& ctx, std::string_view register_id) {
  {
    std::lock_guard lock(ctx.agents->mutex);
    const auto it = ctx.agents->records.find(register_id);
    // An unknown id or an approved record is left as it is; taking out an approved agent is the
    // work of revoke_agent.
    if (it != ctx.agents->records.end() && it->second.registration && !it->second.approved)
      ctx.agents->records.erase(it);
  }
  // Written with no lock held: a slow log must not hold up the registry.
  (void)append_audit_line(ctx.env->data_dir,
                          RegisterDeniedLine{"agent_register_denied", std::string(register_id), ctx.env->unix_now()});
  emit_resolved(ctx, register_id, nullptr);
  return {};
}

std::string registration_approval_json(const RegistrationApproval& a) {
  RegistrationApprovalJson reply{a.agent_id, std::string(a.agent_token.view())};
  std::string out = json_text(reply);
  // The plain copy made for the reply is wiped; the returned text still carries the token to the
  // caller.
  zeroize_string(reply.agent_token);
  return out;
}

}  // namespace pemberdax::agents
