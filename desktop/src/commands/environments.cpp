// The project-environment commands: one listing without values, one value
// at a time, and the changes. Each holds the session mutex from its first
// check to its last step, so the session context it checks is the session
// it acts on.

#include <algorithm>
#include <variant>

#include "operations.hpp"
#include "pemberdax/commands/session_context.hpp"
#include "pemberdax/model/environments.hpp"
#include "pemberdax/session/commit.hpp"

namespace pemberdax::commands::ops {

namespace {

constexpr std::string_view kSessionUnavailable = "Session unavailable";
constexpr std::string_view kVaultIsLocked = "Vault is locked";
constexpr std::string_view kSignInFirst = "Sign in before using environments";
constexpr std::string_view kVariableNotFound = "Variable not found";

// The mutex, then the unlocked vault and the cloud session, in that order.
// With `expected`, the context check comes first of all.
Result<session::SessionGuard> environment_guard(Session& session, const forms::SessionContext* expected) {
  // The lock's own error is replaced by one fixed text, so the caller learns that the session is
  // unavailable but not why.
  auto g = session.lock();
  if (!g) return fail(std::string(kSessionUnavailable));
  // A mismatched context is reported even when the vault is also locked, because this check runs
  // first. Each early return here releases the mutex through the guard.
  if (expected != nullptr) PDX_TRY_VOID(check_session_context(*expected, g->state()));
  if (!g->state().unlocked()) return fail(std::string(kVaultIsLocked));
  if (!g->state().has_cloud_session()) return fail(std::string(kSignInFirst), ErrorKind::not_authenticated);
  // Moves the held lock out to the caller. There is no gap between these checks and the work that
  // follows, in which another thread could lock the vault.
  return std::move(*g);
}

// Consumes the mutation, so one input can be applied only once. Only a creation fills `created`;
// the other changes leave it as it was.
Result<void> apply(model::Vault& v, forms::EnvironmentMutation&& m, const model::EnvironmentContext& ctx,
                   std::optional<std::string>& created) {
  const auto owner = model::EnvironmentAccess::owner();
  return std::visit(
      [&](auto&& op) -> Result<void> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, forms::CreateEnvironment>) {
          created = PDX_TRY(model::create_environment(v, owner, std::move(op.name), ctx));
          return {};
        } else if constexpr (std::is_same_v<Op, forms::RenameEnvironment>) {
          return model::rename_environment(v, owner, op.id, std::move(op.name), ctx);
        } else if constexpr (std::is_same_v<Op, forms::SetEnvironmentVariable>) {
          return model::set_environment_variable(v, owner, op.id, std::move(op.name), std::move(op.value), op.masked,
                                                 ctx);
        } else if constexpr (std::is_same_v<Op, forms::UnsetEnvironmentVariable>) {
          return model::unset_environment_variable(v, owner, op.id, op.name, ctx);
        } else {
          // Every alternative not named above ends here as a deletion. A new kind of mutation
          // therefore needs its own branch before this one, or it would be taken for a delete if
          // it has an id.
          return model::delete_environment(v, owner, op.id, ctx);
        }
      },
      std::move(m));
}

}  // namespace

// Passes no expected context, since this is where the caller obtains one: the reply carries the
// current context, in the form that the other two commands check.
Result<forms::ProjectEnvironmentsReply> list_project_environments(Session& session) {
  session::SessionGuard g = PDX_TRY(environment_guard(session, nullptr));
  forms::ProjectEnvironmentsReply reply;
  reply.session_context = PDX_TRY(current_session_context(g.state()));
  // Deleted environments stay in the vault with a deletion mark, so they have to be filtered out
  // here.
  for (const model::Environment& e : g->vault->environments)
    if (!e.deleted_at) reply.environments.push_back(forms::project_environment_summary(e));
  // Equal names are ordered by id, which keeps the listing steady: two environments called "api"
  // with ids "b" and "a" come out as "a", then "b".
  std::stable_sort(reply.environments.begin(), reply.environments.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return reply;
}

Result<SecretString> reveal_environment_variable(Session& session, std::string id, std::string name,
                                                 forms::SessionContext expected) {
  session::SessionGuard g = PDX_TRY(environment_guard(session, &expected));
  const auto& envs = g->vault->environments;
  // A deleted environment is treated as absent, so its values cannot be revealed through an id
  // kept from earlier.
  const auto env = std::find_if(envs.begin(), envs.end(), [&](const auto& e) { return e.id == id && !e.deleted_at; });
  if (env == envs.end()) return fail(std::string(model::kEnvNotFound), ErrorKind::not_found);
  const auto var = std::find_if(env->variables.begin(), env->variables.end(),
                                [&](const auto& v) { return v.name == name; });
  if (var == env->variables.end()) return fail(std::string(kVariableNotFound), ErrorKind::not_found);
  // Only a successful reveal counts as activity; a refused or failed look-up leaves the time
  // unchanged.
  g->last_activity = session.services().monotonic.now();
  // The result is built before the guard is destroyed, so the value is read while the mutex is
  // still held.
  return var->value.literal;
}

Result<forms::EnvironmentMutationReply> mutate_project_environment(AppHandle&, Session& session,
                                                                   forms::EnvironmentMutation input,
                                                                   forms::SessionContext expected) {
  // Declared outside the locked block because it is filled under the lock and returned after it.
  forms::EnvironmentMutationReply reply;
  {
    session::SessionGuard g = PDX_TRY(environment_guard(session, &expected));
    const session::SessionServices& sv = session.services();
    const model::EnvironmentContext ctx{sv.clock, sv.random};
    // A failed commit returns from the function here, so no sync is scheduled for it.
    PDX_TRY_VOID(session::commit_change(
        g, [&](model::Vault& v) { return apply(v, std::move(input), ctx, reply.environment_id); }));
  }
  // The block above has ended, so this thread no longer holds the session mutex when it asks for
  // the sync.
  session.schedule_background_sync();
  return reply;
}

}  // namespace pemberdax::commands::ops
