#pragma once

// The fingerprint of a cloud session that a page gets with data it will act
// on later (the project environments), and the check when the page comes
// back with it: both generations in decimal, the e-mail and the server
// address, compared as texts, byte for byte. Both run with the session
// mutex held by the caller; neither changes anything.

#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::commands {

inline constexpr std::string_view kCloudSessionNotAuthenticated = "Cloud session is not authenticated";
inline constexpr std::string_view kSessionChanged = "Session changed; reload before continuing";

Result<forms::SessionContext> current_session_context(const session::SessionState& state);

// A signed-out session counts as changed.
Result<void> check_session_context(const forms::SessionContext& expected, const session::SessionState& state);

}  // namespace pemberdax::commands
