// The devices of the account and pairing a new one. The signed-in side
// makes one request with the session's token and server, holding the
// session for it; the new device's side asks without a token and takes the
// token the approval hands out.

#include <fmt/format.h>

#include "operations.hpp"
#include "pemberdax/account/cloud_client.hpp"

namespace pemberdax::commands::ops {

namespace {

constexpr std::string_view kNotAuthenticated = "Not authenticated";
constexpr std::string_view kNoCloudSession = "No cloud session";

// The session's client; the caller keeps the guard for the request.
Result<cloud::ApiClient> session_client(session::SessionGuard& g) {
  const session::SessionState& s = g.state();
  if (!s.access_token) return fail(std::string(kNotAuthenticated), ErrorKind::not_authenticated);
  if (!s.server_url) return fail(std::string(kNoCloudSession), ErrorKind::not_authenticated);
  cloud::ApiClient client = g.session().services().make_client(*s.server_url);
  client.set_access_token(s.access_token->view());
  return client;
}

}  // namespace

Result<std::vector<cloud::DeviceInfo>> list_devices(Session& session) {
  session::SessionGuard g = PDX_TRY(session.lock());
  cloud::ApiClient client = PDX_TRY(session_client(g));
  return client.api_list_devices();
}

Result<void> revoke_device(Session& session, std::string device_id) {
  session::SessionGuard g = PDX_TRY(session.lock());
  cloud::ApiClient client = PDX_TRY(session_client(g));
  return client.api_revoke_device(device_id);
}

Result<cloud::PairingCreateResponse> create_pairing(Session& session, std::string device_name) {
  session::SessionGuard g = PDX_TRY(session.lock());
  cloud::ApiClient client = PDX_TRY(session_client(g));
  return client.api_create_pairing(device_name);
}

Result<void> approve_pairing(Session& session, std::string pairing_id) {
  session::SessionGuard g = PDX_TRY(session.lock());
  cloud::ApiClient client = PDX_TRY(session_client(g));
  return client.api_approve_pairing(pairing_id);
}

// The page learns the state of the pairing, never the tokens it carries:
// only `accept_pairing` takes those, and keeps them in the back end.
Result<cloud::PairingStatusResponse> pairing_status(std::string pairing_id, SecretString pairing_secret,
                                                    std::string server_url, const session::ApiClientFactory& clients) {
  cloud::ApiClient client = clients(server_url);
  cloud::PairingStatusResponse status = PDX_TRY(client.api_pairing_status(pairing_id, pairing_secret.view()));
  status.token.reset();
  status.refresh_token.reset();
  return status;
}

Result<void> accept_pairing(CloudAccount& account, std::string email, std::string pairing_id,
                            SecretString pairing_secret, std::string server_url) {
  Session& session = account.session();
  cloud::ApiClient client = session.services().make_client(server_url);
  cloud::PairingStatusResponse status = PDX_TRY(client.api_pairing_status(pairing_id, pairing_secret.view()));
  if (status.status != "approved") return fail(fmt::format("Pairing not approved yet ({})", status.status));
  if (!status.token) return fail("Missing pairing token");
  if (!status.device_id) return fail("Missing device id");
  // Tokens are kept with the server that issued them.
  if (status.refresh_token)
    PDX_TRY_VOID(account::store_refresh_token_for(account, email, server_url, status.refresh_token->view()));
  PDX_TRY_VOID(account::store_access_token_for(account, email, server_url, status.token->view()));
  PDX_TRY_VOID(account.store().store_device_id(email, *status.device_id));

  session::SessionGuard g = PDX_TRY(session.lock());
  g->email = std::move(email);
  g->server_url = std::move(server_url);
  g->access_token = std::move(*status.token);
  return {};
}

}  // namespace pemberdax::commands::ops
