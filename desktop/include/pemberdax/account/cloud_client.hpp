#pragma once

// The session's cloud clients: one short-lived ApiClient per operation,
// built from the session and the device secret store; one token refresh and
// one repetition after an HTTP 401; signing in again from stored tokens or
// the master password; and the small routines the cloud commands share.
//
// Tokens are bound to the server that issued them. The device store keeps
// each token with that server's origin, and a client for another server is
// never given it; the session's own token goes only to the session's server.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/session/snapshot.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kSessionInvalidatedBeforeAuth = "Sessao invalidada antes do inicio da autenticacao";
inline constexpr std::string_view kRefreshReturnedNoToken = "Refresh returned no token";

// "scheme://host[:port]" in lower case with the default port dropped; empty
// for an address that is not a usable http(s) address.
std::string server_origin(std::string_view url);
// Both addresses name one server (equal, non-empty origins).
bool same_server(std::string_view a, std::string_view b);

// ---- tokens on this device, bound to their server ----
Result<std::optional<SecretString>> load_access_token_for(CloudAccount& account, std::string_view email,
                                                          std::string_view server_url);
Result<std::optional<SecretString>> load_refresh_token_for(CloudAccount& account, std::string_view email,
                                                           std::string_view server_url);
Result<void> store_access_token_for(CloudAccount& account, std::string_view email, std::string_view server_url,
                                    std::string_view token);
Result<void> store_refresh_token_for(CloudAccount& account, std::string_view email, std::string_view server_url,
                                     std::string_view token);
// Both tokens of the account; failures ignored.
void delete_stored_tokens(CloudAccount& account, std::string_view email);

// A client for `server_url` with the given access token and the refresh
// token this device keeps for the e-mail at that server (a read failure or
// none: no refresh token).
cloud::ApiClient build_client(CloudAccount& account, std::string_view server_url,
                              std::optional<std::string_view> access_token, std::optional<std::string_view> email);

// A failed call the server refused with HTTP status 401.
bool is_unauthorized(const Error& e) noexcept;
template <class T>
bool is_unauthorized_error(const Result<T>& r) noexcept {
  return !r && is_unauthorized(r.error());
}

// Receives the client's new access token (empty without one) and its new
// refresh token.
using TokenCallback = std::function<void(std::string_view access, std::optional<std::string_view> refresh)>;

// Runs `op`; after a 401, and only when the client holds a refresh token,
// refreshes once, tells `on_tokens`, and runs `op` once more. A failed
// refresh is the result.
template <class Op>
auto with_token_refresh(cloud::ApiClient& client, Op&& op, const TokenCallback& on_tokens) -> decltype(op(client)) {
  auto first = op(client);
  if (first || !is_unauthorized(first.error()) || !client.refresh_token()) return first;
  if (Result<void> r = client.api_refresh_tokens(); !r) return std::unexpected(std::move(r).error());
  if (on_tokens) {
    const std::string access = client.access_token() ? std::string(client.access_token()->view()) : std::string();
    std::optional<std::string_view> refresh;
    if (client.refresh_token()) refresh = client.refresh_token()->view();
    on_tokens(access, refresh);
  }
  return op(client);
}

// Refreshed tokens are stored only while the session still has the
// snapshot's counters, e-mail and server (all set), and its vault path or none.
Result<model::EncryptedVaultContainer> download_vault_with_token_refresh(CloudAccount& account,
                                                                         cloud::ApiClient& client,
                                                                         const session::SessionSnapshot& snapshot);

// The caller holds the session mutex.
bool is_cloud_login_fresh(const CloudAccount& account, const session::SessionState& state, std::string_view email);
void set_cloud_credentials(session::SessionState& state, std::string_view email, std::string_view server_url,
                           std::string_view access_token);
void set_session_access_token(session::SessionState& state, std::string_view access_token);

// Brings the session's sign-in for `email` up: nothing when fresh; else a
// stored refresh token, else a stored or held access token proved by a
// revision request, else a password login. Stores nothing when the session
// was signed out or switched meanwhile.
Result<void> refresh_cloud_login(CloudAccount& account, std::string_view email, std::string_view password,
                                 std::string_view secret_key, std::string_view server_url, bool password_only,
                                 std::optional<std::uint64_t> expected_auth_generation);

// Signs the session in from the access token stored for the account at that
// server; no request is made. True when the session then has one.
Result<bool> restore_cloud_session_cmd(CloudAccount& account, std::string_view email, std::string_view server_url);

// The caller holds the session mutex.
std::filesystem::path resolve_vault_path(std::optional<std::string_view> path, const session::SessionState& state);
Result<void> write_sync_pending_marker(const std::filesystem::path& vault_path);
bool is_sync_pending(bool flag, const std::filesystem::path& vault_path);

// Paths equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pemberdax::account
