/*
 * Lists, changes and reveals project environments for a signed-in, unlocked session. Each command
 * takes the session guard, then tests the caller's session context where one is passed and the
 * access rights, and only then touches the vault. The listing hands out the context that a later
 * change or reveal must send back, which ties those calls to the same sign-in and the same
 * unlocked vault. Changes go through commit_change, and a background sync follows once the guard
 * is gone.
 */
#include "pemberdax/session/environments.hpp"

#include <algorithm>
#include <variant>

#include "pemberdax/model/environments.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/save.hpp"

namespace pemberdax::session {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter fits
// the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce aggregate bases by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The environment commands report a poisoned mutex in their own words.
Result<SessionGuard> take(Session& session) {
  Result<SessionGuard> g = session.lock();
  if (!g) return fail(std::string(kSessionUnavailable));
  return g;
}

}  // namespace

Result<forms::SessionContext> current_session_context(const SessionState& s) {
  if (!s.has_cloud_session()) return fail(std::string(kCloudNotAuthenticated), ErrorKind::not_authenticated);
  // email and server_url are read without a test of their own, on the strength of
  // has_cloud_session(). Both generations go in as text: a context with plaintext generation "4"
  // no longer matches once a lock has raised the count to 5.
  return forms::SessionContext{std::to_string(s.auth_generation), std::to_string(s.plaintext_generation), *s.email,
                               *s.server_url};
}

Result<void> check_session_context(const forms::SessionContext& expected, const SessionState& s) {
  const forms::SessionContext current = PDX_TRY(current_session_context(s));
  if (!(current == expected)) return fail(std::string(kSessionChangedReload), ErrorKind::stale_context);
  return {};
}

Result<model::EnvironmentAccess> require_environment_access(const SessionState& s) {
  // Locked is tested first, so a session that is both locked and signed out reports locked.
  if (!s.unlocked()) return fail(std::string(kVaultIsLocked), ErrorKind::locked);
  if (!s.has_cloud_session()) return fail(std::string(kSignInForEnvironments), ErrorKind::not_authenticated);
  return model::EnvironmentAccess::owner();
}

Result<std::optional<std::string>> apply_environment_mutation(SessionGuard& guard, forms::EnvironmentMutation mutation,
                                                              const model::EnvironmentAccess& access) {
  const SessionServices& sv = guard.session().services();
  const model::EnvironmentContext ctx{sv.clock, sv.random};
  std::optional<std::string> created;
  PDX_TRY_VOID(commit_change(guard, [&](model::Vault& copy) -> Result<void> {
    // The names and values are moved out of the mutation, so this visitor is good for one run.
    // Only CreateEnvironment fills created; the other kinds leave it empty.
    return std::visit(
        Overloaded{
            [&](forms::CreateEnvironment& m) -> Result<void> {
              created = PDX_TRY(model::create_environment(copy, access, std::move(m.name), ctx));
              return {};
            },
            [&](forms::RenameEnvironment& m) {
              return model::rename_environment(copy, access, m.id, std::move(m.name), ctx);
            },
            [&](forms::SetEnvironmentVariable& m) {
              return model::set_environment_variable(copy, access, m.id, std::move(m.name), std::move(m.value),
                                                     m.masked, ctx);
            },
            [&](forms::UnsetEnvironmentVariable& m) {
              return model::unset_environment_variable(copy, access, m.id, m.name, ctx);
            },
            [&](forms::DeleteEnvironment& m) { return model::delete_environment(copy, access, m.id, ctx); },
        },
        mutation);
  }));
  return created;
}

Result<forms::ProjectEnvironmentsReply> list_project_environments_cmd(Session& session) {
  SessionGuard g = PDX_TRY(take(session));
  const SessionState& s = g.state();
  const model::EnvironmentAccess access = PDX_TRY(require_environment_access(s));
  forms::ProjectEnvironmentsReply reply;
  for (const model::Environment& env : s.vault->environments) {
    if (env.deleted_at) continue;
    // One refusal fails the whole listing instead of leaving that environment out.
    PDX_TRY_VOID(model::check_environment_access(access, env.id, false));
    reply.environments.push_back(forms::project_environment_summary(env));
  }
  // Equal names fall back to the id, so the order does not depend on how the vault stores them.
  std::stable_sort(reply.environments.begin(), reply.environments.end(),
                   [](const auto& a, const auto& b) { return a.name != b.name ? a.name < b.name : a.id < b.id; });
  reply.session_context = PDX_TRY(current_session_context(s));
  return reply;
}

Result<forms::EnvironmentMutationReply> mutate_project_environment_cmd(Session& session,
                                                                       forms::EnvironmentMutation mutation,
                                                                       const forms::SessionContext& expected) {
  forms::EnvironmentMutationReply reply;
  {
    SessionGuard g = PDX_TRY(take(session));
    // Tested before the access, so a page that was loaded before a lock gets stale_context and not
    // locked.
    PDX_TRY_VOID(check_session_context(expected, g.state()));
    const model::EnvironmentAccess access = PDX_TRY(require_environment_access(g.state()));
    reply.environment_id = PDX_TRY(apply_environment_mutation(g, std::move(mutation), access));
  }
  // Reached only after a successful commit, and placed outside the block so that the guard is
  // released first.
  session.schedule_background_sync();
  return reply;
}

Result<SecretString> reveal_environment_variable_cmd(Session& session, std::string_view environment_id,
                                                     std::string_view name, const forms::SessionContext& expected) {
  SessionGuard g = PDX_TRY(take(session));
  SessionState& s = g.state();
  PDX_TRY_VOID(check_session_context(expected, s));
  const model::EnvironmentAccess access = PDX_TRY(require_environment_access(s));
  PDX_TRY_VOID(model::check_environment_access(access, environment_id, false));
  for (const model::Environment& env : s.vault->environments) {
    if (env.deleted_at || env.id != environment_id) continue;
    for (const model::EnvironmentVariable& v : env.variables) {
      if (v.name != name) continue;
      SecretString value = v.value.literal;
      // Only a reveal that succeeds counts as activity and puts off the idle lock.
      s.last_activity = session.services().monotonic.now();
      return value;
    }
    // The environment exists but has no such variable; the error below also covers a deleted
    // environment.
    return fail(std::string(kVariableNotFound), ErrorKind::not_found);
  }
  return fail(std::string(model::kEnvNotFound), ErrorKind::not_found);
}

}  // namespace pemberdax::session
