/*
 * Sends the account's device and pairing requests to the cloud API and turns failures into
 * results. Listing, revoking, creating and approving share one helper that needs a signed-in
 * session. Checking and accepting a pairing instead build a client from a given server URL and
 * prove themselves with the pairing secret, so they need no earlier sign-in. Accepting stores the
 * received tokens and device id first and puts the credentials into the session last.
 */
#include "pemberdax/account/devices.hpp"

#include <fmt/format.h>

#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/platform/device_secrets.hpp"

namespace pemberdax::account {

namespace {

// Holds the session mutex through the one call, as these commands do.
template <class Op>
auto with_session_client(CloudAccount& account, Op&& op) -> decltype(op(std::declval<cloud::ApiClient&>())) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  const session::SessionState& s = g.state();
  // The token is tested first, so a session with neither token nor server URL reports
  // kNotAuthenticated. Both cases carry the same error kind.
  if (!s.access_token) return fail(std::string(cloud::kNotAuthenticated), ErrorKind::not_authenticated);
  if (!s.server_url) return fail(std::string(kNoCloudSession), ErrorKind::not_authenticated);
  cloud::ApiClient client = account.services().make_client(*s.server_url);
  client.set_access_token(s.access_token->view());
  return op(client);
}

}  // namespace

Result<std::vector<cloud::DeviceInfo>> list_devices_cmd(CloudAccount& account) {
  return with_session_client(account, [](cloud::ApiClient& c) { return c.api_list_devices(); });
}

Result<void> revoke_device_cmd(CloudAccount& account, std::string_view device_id) {
  return with_session_client(account, [&](cloud::ApiClient& c) { return c.api_revoke_device(device_id); });
}

Result<cloud::PairingCreateResponse> create_pairing_cmd(CloudAccount& account, std::string_view device_name) {
  return with_session_client(account, [&](cloud::ApiClient& c) { return c.api_create_pairing(device_name); });
}

Result<void> approve_pairing_cmd(CloudAccount& account, std::string_view pairing_id) {
  return with_session_client(account, [&](cloud::ApiClient& c) { return c.api_approve_pairing(pairing_id); });
}

Result<cloud::PairingStatusResponse> pairing_status_cmd(CloudAccount& account, std::string_view pairing_id,
                                                        std::string_view pairing_secret, std::string_view server_url) {
  cloud::ApiClient client = account.services().make_client(server_url);
  cloud::PairingStatusResponse status = PDX_TRY(client.api_pairing_status(pairing_id, pairing_secret));
  // A caller that polls gets the status without the credentials. accept_pairing_cmd asks the
  // server again and takes the tokens from its own answer.
  status.token.reset();
  status.refresh_token.reset();
  return status;
}

Result<void> accept_pairing_cmd(CloudAccount& account, std::string_view email, std::string_view pairing_id,
                                std::string_view pairing_secret, std::string_view server_url) {
  cloud::ApiClient client = account.services().make_client(server_url);
  cloud::PairingStatusResponse status = PDX_TRY(client.api_pairing_status(pairing_id, pairing_secret));
  // Only a pairing still waiting is worth asking about again; expired or
  // consumed ones never become approved.
  if (status.status != "approved") {
    // A status of "consumed", for example, matches neither name and becomes a plain failure.
    const ErrorKind kind = status.status == "pending"   ? ErrorKind::pending
                           : status.status == "expired" ? ErrorKind::expired
                                                        : ErrorKind::failure;
    return fail(fmt::format("Pairing not approved yet ({})", status.status), kind);
  }
  // Token and device id are both checked before the first store, so an incomplete approval writes
  // nothing.
  if (!status.token) return fail(std::string(kMissingPairingToken));
  if (!status.device_id) return fail(std::string(kMissingDeviceId));
  // The refresh token is optional. A store that fails ends the command before the session is
  // changed, but what earlier stores wrote stays.
  if (status.refresh_token)
    PDX_TRY_VOID(store_refresh_token_for(account, email, server_url, status.refresh_token->view()));
  PDX_TRY_VOID(store_access_token_for(account, email, server_url, status.token->view()));
  PDX_TRY_VOID(account.store().store_device_id(email, *status.device_id));
  session::SessionGuard g = PDX_TRY(account.session().lock());
  set_cloud_credentials(g.state(), email, server_url, status.token->view());
  return {};
}

// An email that normalizes to nothing is never ready. Otherwise a stored secret key is enough, and
// the session is asked only when none is stored; a failed load is returned as an error, not as
// false.
Result<bool> is_device_ready_cmd(CloudAccount& account, std::string_view email) {
  if (platform::normalize_account_email(email).empty()) return false;
  if (PDX_TRY(account.store().load_stored_secret_key(email))) return true;
  session::SessionGuard g = PDX_TRY(account.session().lock());
  const session::SessionState& s = g.state();
  // The session may belong to another account, so its key counts only when the emails name the
  // same one.
  return s.email && session::same_account_email(*s.email, email) && s.secret_key.has_value();
}

}  // namespace pemberdax::account
