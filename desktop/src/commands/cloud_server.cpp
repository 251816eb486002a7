#include "pemberdax/commands/cloud_server.hpp"

namespace pemberdax::commands {

namespace {
std::string_view without_trailing_slash(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}
}  // namespace

Result<void> check_session_server(const session::SessionState& state, std::string_view page_server_url) {
  if (!state.server_url) return {};
  if (without_trailing_slash(*state.server_url) != without_trailing_slash(page_server_url))
    return fail(std::string(kServerMismatch), ErrorKind::invalid_input);
  return {};
}

Result<void> check_session_server(session::Session& session, std::string_view page_server_url) {
  session::SessionGuard g = PDX_TRY(session.lock());
  return check_session_server(g.state(), page_server_url);
}

}  // namespace pemberdax::commands
