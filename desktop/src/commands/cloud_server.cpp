/*
 * Refuses a server address from the page when the session is already tied to a different one.
 */
#include "pemberdax/commands/cloud_server.hpp"

#include "pemberdax/account/cloud_client.hpp"

namespace pemberdax::commands {

Result<void> check_session_server(const session::SessionState& state, std::string_view page_server_url) {
  // A session without a server address accepts whichever one the page names.
  if (!state.server_url) return {};
  if (!account::same_server(*state.server_url, page_server_url))
    return fail(std::string(kServerMismatch), ErrorKind::invalid_input);
  return {};
}

Result<void> check_session_server(session::Session& session, std::string_view page_server_url) {
  session::SessionGuard g = PDX_TRY(session.lock());
  return check_session_server(g.state(), page_server_url);
}

}  // namespace pemberdax::commands
