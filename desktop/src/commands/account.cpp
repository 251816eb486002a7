// The account commands that work on this device alone: which accounts it
// is ready for, restoring a stored sign-in, signing out and removing an
// account's secrets. No request reaches the cloud service.

#include "operations.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::commands::ops {

Result<bool> is_device_ready(Session& session, std::string email) {
  if (trim_unicode(email).empty()) return false;
  if (PDX_TRY(session.services().secrets.load_stored_secret_key(email))) return true;
  session::SessionGuard g = PDX_TRY(session.lock());
  const session::SessionState& s = g.state();
  return s.email && session::same_account_email(*s.email, email) && s.secret_key.has_value();
}

Result<bool> restore_cloud_session(Session& session, std::string email, std::string server_url,
                                   platform::DeviceSecretStore& device) {
  session::SessionGuard g = PDX_TRY(session.lock());
  session::SessionState& s = g.state();
  if (s.access_token && s.email && session::same_account_email(*s.email, email)) return true;
  std::optional<SecretString> token = PDX_TRY(device.load_stored_access_token(email));
  if (!token) return false;
  s.email = std::move(email);
  s.server_url = std::move(server_url);
  s.access_token = std::move(*token);
  return true;
}

Result<void> logout(Session& session, platform::DeviceSecretStore& device) {
  session::SessionGuard g = PDX_TRY(session.lock());
  const std::optional<std::string> email = session::clear_cloud_session(g.state());
  if (email) {
    (void)device.delete_stored_access_token(*email);
    (void)device.delete_stored_refresh_token(*email);
  }
  return {};
}

Result<void> remove_account_from_device(Session& session, std::string email, platform::DeviceSecretStore& device) {
  session::SessionGuard g = PDX_TRY(session.lock());
  session::clear_session_for_account(g.state(), email);
  return device.remove_account(email);
}

}  // namespace pemberdax::commands::ops
