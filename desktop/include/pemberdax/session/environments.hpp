#pragma once

// Project environments of the unlocked vault: list without values, change,
// reveal one value. Every command needs an unlocked vault and a cloud
// session, and the two that act on a listed state carry the session
// context the list returned, so an action prepared before a lock, a logout
// or an account switch is refused.

#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::session {

inline constexpr std::string_view kCloudNotAuthenticated = "Cloud session is not authenticated";
inline constexpr std::string_view kSessionChangedReload = "Session changed; reload before continuing";
inline constexpr std::string_view kSignInForEnvironments = "Sign in before using environments";
inline constexpr std::string_view kSessionUnavailable = "Session unavailable";
inline constexpr std::string_view kVariableNotFound = "Variable not found";

// The session as the page sees it; "Cloud session is not authenticated"
// when signed out.
Result<forms::SessionContext> current_session_context(const SessionState& state);
// Both generations (as decimal texts), the e-mail and the server URL equal.
Result<void> check_session_context(const forms::SessionContext& expected, const SessionState& state);
// The owner's access, or "Vault is locked" / "Sign in before using environments".
Result<model::EnvironmentAccess> require_environment_access(const SessionState& state);

// Changes a copy of the vault with the named operation and commits it;
// the new environment's id after a create.
Result<std::optional<std::string>> apply_environment_mutation(SessionGuard& guard, forms::EnvironmentMutation mutation,
                                                              const model::EnvironmentAccess& access);

Result<forms::ProjectEnvironmentsReply> list_project_environments_cmd(Session& session);
// Schedules the background sync after a committed change.
Result<forms::EnvironmentMutationReply> mutate_project_environment_cmd(Session& session,
                                                                       forms::EnvironmentMutation mutation,
                                                                       const forms::SessionContext& expected);
// Counts as user activity.
Result<SecretString> reveal_environment_variable_cmd(Session& session, std::string_view environment_id,
                                                     std::string_view name, const forms::SessionContext& expected);

}  // namespace pemberdax::session
