#pragma once

// A command that sends the session's cloud token does so only to the
// session's own server: a page-supplied server address that names another
// server is refused, so no page can pick where the token goes. Sign-in and
// registration take the page's address, since they make the session.

#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::commands {

inline constexpr std::string_view kServerMismatch =
    "The server address differs from the signed-in session's; sign in to that server first";

// The same server: scheme, host and port, ignoring case and a default
// port. Without a
// server in the session there is nothing to compare: the operation then
// reports the missing sign-in itself. The caller holds the session mutex.
Result<void> check_session_server(const session::SessionState& state, std::string_view page_server_url);

// Takes the mutex for the check alone ("Session lock poisoned").
Result<void> check_session_server(session::Session& session, std::string_view page_server_url);

}  // namespace pemberdax::commands
