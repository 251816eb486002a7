/*
 * Ties an account's cloud sign-in to the local session and to the device's token store. Stored
 * tokens are bound to the origin of the server they came from, so a token is not offered to a
 * different server. Longer work follows one pattern: note the session's state, talk to the server
 * without the lock, then relock and apply the result only if the session still matches. The
 * remaining helpers choose the vault path and keep the marker for a pending sync.
 */
#include "pemberdax/account/cloud_client.hpp"

#include <system_error>

#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/http/url.hpp"
#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

// The session gets a raw pointer to the scheduler, which this object owns; the destructor has to
// take it back.
CloudAccount::CloudAccount(std::shared_ptr<session::Session> session, platform::DeviceSecretStore& store,
                           AccountOptions options)
    : session_(std::move(session)), store_(store), options_(std::move(options)) {
  sync_ = std::make_unique<BackgroundSync>(*this);
  session_->set_sync_scheduler(sync_.get());
}

// The session is shared and may outlive this object, so it must lose its scheduler pointer before
// the scheduler goes. The reset comes last because sync_ has to stay valid while stop() runs.
CloudAccount::~CloudAccount() {
  session_->set_sync_scheduler(nullptr);
  sync_->stop();  // helpers may still reach sync() until they are joined
  sync_.reset();
}

// Reduces an address to scheme, host and port, so that spellings of one server compare equal.
// Scheme "HTTPS", host "Example" and port "443" give lower-case names and no port, while port
// "8443" is kept. The path plays no part, and an address that can't be parsed gives an empty
// string.
std::string server_origin(std::string_view url) {
  auto parsed = http::parse_web_url(cloud::ApiClient::apply_legacy_server_rule(url));
  if (!parsed) return {};
  std::string scheme = parsed->scheme, host = parsed->host, port = parsed->port;
  ascii_lower_in_place(scheme);
  ascii_lower_in_place(host);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// An empty origin matches nothing, so two addresses that can't be parsed are not taken for the
// same server.
bool same_server(std::string_view a, std::string_view b) {
  const std::string oa = server_origin(a);
  return !oa.empty() && oa == server_origin(b);
}

namespace {

// The first newline ends the origin when a value is read back; any later one belongs to the token.
constexpr char kOriginSeparator = '\n';

// "<origin>\n<token>": a value kept for another server, or one without an
// origin, reads as nothing stored.
std::optional<SecretString> unbind(std::optional<SecretString> stored, std::string_view server_url) {
  if (!stored) return std::nullopt;
  const std::string origin = server_origin(server_url);
  const std::string_view v = stored->view();
  const std::size_t sep = v.find(kOriginSeparator);
  // The whole origin has to match, so a token kept for the same host on another port is not
  // returned.
  if (origin.empty() || sep == std::string_view::npos || v.substr(0, sep) != origin) return std::nullopt;
  return SecretString(v.substr(sep + 1));
}

// For an address that can't be parsed the value starts with the separator, and unbind then refuses
// it because the origin is empty.
SecretString bind(std::string_view server_url, std::string_view token) {
  SecretString out(server_origin(server_url));
  out.append(std::string_view(&kOriginSeparator, 1));
  out.append(token);
  return out;
}

}  // namespace

// A store error is passed on as an error, whereas a token kept for another server comes back as an
// empty optional.
Result<std::optional<SecretString>> load_access_token_for(CloudAccount& account, std::string_view email,
                                                          std::string_view server_url) {
  return unbind(PDX_TRY(account.store().load_stored_access_token(email)), server_url);
}

Result<std::optional<SecretString>> load_refresh_token_for(CloudAccount& account, std::string_view email,
                                                           std::string_view server_url) {
  return unbind(PDX_TRY(account.store().load_stored_refresh_token(email)), server_url);
}

// The store looks tokens up by email alone, which is why the server has to travel inside the
// value.
Result<void> store_access_token_for(CloudAccount& account, std::string_view email, std::string_view server_url,
                                    std::string_view token) {
  return account.store().store_access_token(email, bind(server_url, token).view());
}

Result<void> store_refresh_token_for(CloudAccount& account, std::string_view email, std::string_view server_url,
                                     std::string_view token) {
  return account.store().store_refresh_token(email, bind(server_url, token).view());
}

// Best effort: the second deletion is tried whatever the first one returned.
void delete_stored_tokens(CloudAccount& account, std::string_view email) {
  (void)account.store().delete_stored_access_token(email);
  (void)account.store().delete_stored_refresh_token(email);
}

// The refresh token is looked up only when an email is given. If it can't be loaded, the client is
// still returned, just without it.
cloud::ApiClient build_client(CloudAccount& account, std::string_view server_url,
                              std::optional<std::string_view> access_token, std::optional<std::string_view> email) {
  cloud::ApiClient client = account.services().make_client(server_url);
  if (access_token) client.set_access_token(*access_token);
  if (email) {
    if (auto refresh = load_refresh_token_for(account, *email, server_url); refresh && *refresh)
      client.set_refresh_token((*refresh)->view());
  }
  return client;
}

bool is_unauthorized(const Error& e) noexcept { return e.kind() == ErrorKind::http_status && e.status() == 401; }

// The snapshot must hold an email and a server URL, as the token callback dereferences both.
Result<model::EncryptedVaultContainer> download_vault_with_token_refresh(CloudAccount& account,
                                                                         cloud::ApiClient& client,
                                                                         const session::SessionSnapshot& snap) {
  using session::Match;
  constexpr auto kRule = session::SameSession::generations()
                             .with_email(Match::equal)
                             .with_server_url(Match::equal)
                             .with_vault_path(Match::absent_or_equal);
  // New tokens are kept only if the session can be relocked and still fits kRule. Otherwise they
  // are dropped, so that they don't end up in a session that has since changed hands; the
  // download's own result is unaffected.
  auto on_tokens = [&](std::string_view access, std::optional<std::string_view> refresh) {
    auto g = session::relock_if_unchanged(account.session(), snap, kRule);
    if (!g || !*g) return;
    (void)store_access_token_for(account, *snap.email, *snap.server_url, access);
    if (refresh) (void)store_refresh_token_for(account, *snap.email, *snap.server_url, *refresh);
    set_session_access_token((*g)->state(), access);
  };
  return with_token_refresh(
      client, [](cloud::ApiClient& c) { return c.api_download_vault_fwd(); }, on_tokens);
}

// Needs a recorded login time, a held token and the same account. The age is cut to whole seconds:
// with a fresh_login of 300 seconds, 299.9 counts as 299 and is fresh, while 300 is not.
bool is_cloud_login_fresh(const CloudAccount& account, const session::SessionState& s, std::string_view email) {
  if (!s.last_cloud_auth_at || !s.access_token || !s.email) return false;
  const auto now = account.services().monotonic.now();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_cloud_auth_at);
  // A login time later than now would give a negative or zero age and pass the test below, so it
  // is refused.
  if (now < *s.last_cloud_auth_at) return false;
  return age < account.options().fresh_login && session::same_account_email(*s.email, email);
}

// Leaves last_cloud_auth_at alone: holding a token does not prove a login, so a caller that has
// proof sets the time itself.
void set_cloud_credentials(session::SessionState& s, std::string_view email, std::string_view server_url,
                           std::string_view access_token) {
  s.email = std::string(email);
  s.server_url = std::string(server_url);
  set_session_access_token(s, access_token);
}

// The old token is destroyed first, so access_token must not be a view into s.access_token.
void set_session_access_token(session::SessionState& s, std::string_view access_token) {
  s.access_token.reset();
  s.access_token.emplace(access_token);
}

// Tries the cheapest proof first: a recent login, then the stored refresh token, then the held or
// stored access token, and last a full login with the password. password_only goes straight to the
// login. The session lock is held only at the start and the end, not during the requests.
Result<void> refresh_cloud_login(CloudAccount& account, std::string_view email, std::string_view password,
                                 std::string_view secret_key, std::string_view server_url, bool password_only,
                                 std::optional<std::uint64_t> expected_auth_generation) {
  // The sign-in of this account, as it was when the work began.
  session::SessionSnapshot snap;
  snap.email = std::string(email);
  std::optional<SecretString> candidate;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    session::SessionState& s = g.state();
    // The caller's work began under an earlier sign-in state, so nothing is sent on its behalf.
    if (expected_auth_generation && *expected_auth_generation != s.auth_generation)
      return fail(std::string(kSessionInvalidatedBeforeAuth));
    if (!password_only && is_cloud_login_fresh(account, s, email) && s.server_url &&
        same_server(*s.server_url, server_url))
      return {};
    snap.auth_generation = expected_auth_generation.value_or(s.auth_generation);
    if (!password_only) {
      // The held token only when it belongs to this account at this server.
      if (s.access_token && s.email && session::same_account_email(*s.email, email) && s.server_url &&
          same_server(*s.server_url, server_url))
        candidate = *s.access_token;
      else
        candidate = PDX_TRY(load_access_token_for(account, email, server_url));
    }
  }

  std::optional<SecretString> new_access, new_refresh;
  std::optional<std::uint64_t> proved_revision;
  if (!password_only) {
    std::optional<SecretString> stored_refresh = PDX_TRY(load_refresh_token_for(account, email, server_url));
    if (stored_refresh) {
      cloud::ApiClient client = account.services().make_client(server_url);
      client.set_refresh_token(stored_refresh->view());
      // A refused refresh is not an error here; the access token and then the password are still
      // to be tried. A refresh that succeeds but yields no access token does end the call.
      if (client.api_refresh_tokens()) {
        if (!client.access_token()) return fail(std::string(kRefreshReturnedNoToken));
        new_access = client.access_token();
        new_refresh = client.refresh_token();
      }
    }
    // Asking for the vault revision shows whether the server still accepts the token, and the
    // answer is kept for the session. No token callback is passed, since any replacement is read
    // from the client afterwards.
    if (!new_access && candidate) {
      cloud::ApiClient client = build_client(account, server_url, candidate->view(), email);
      auto revision = with_token_refresh(client, [](cloud::ApiClient& c) { return c.api_get_vault_revision(); }, {});
      if (revision) {
        // The client's token comes first because it may have been replaced during the request;
        // candidate would then be the old one.
        new_access = client.access_token() ? client.access_token() : candidate;
        new_refresh = client.refresh_token();
        proved_revision = *revision;
      }
    }
  }
  if (!new_access) {
    const std::string device_id = PDX_TRY(account.store().load_or_create_device_id(email));
    cloud::ApiClient client = account.services().make_client(server_url);
    cloud::LoginFinishResponse reply = PDX_TRY(client.api_login(email, password, secret_key, device_id, kDeviceName));
    new_access = client.access_token();
    // The token in the login reply stands in when the client holds none.
    if (!new_access) new_access.emplace(reply.token);
    new_refresh = client.refresh_token();
  }

  // Signed out or switched meanwhile: the session keeps its state.
  std::optional<session::SessionGuard> g = PDX_TRY(session::relock_if_unchanged(
      account.session(), snap, session::SameSession::auth_only().with_email(session::Match::same_account)));
  // This still counts as success, so a caller can't tell from the result that the new tokens were
  // dropped.
  if (!g) return {};
  session::SessionState& s = g->state();
  // Written under the session lock, after the match was confirmed. Store failures are ignored: the
  // session can use the new access token even if it was not saved.
  if (new_refresh) (void)store_refresh_token_for(account, email, server_url, new_refresh->view());
  (void)store_access_token_for(account, email, server_url, new_access->view());
  set_cloud_credentials(s, email, server_url, new_access->view());
  const auto now = account.services().monotonic.now();
  // Set only when the access token was proved by a revision request; the other ways leave the
  // known revision untouched.
  if (proved_revision) {
    s.known_server_revision = *proved_revision;
    s.server_revision_checked_at = now;
  }
  s.last_cloud_auth_at = now;
  return {};
}

// Puts a stored token into the session without asking the server, so true means that a token is
// present, not that it is still accepted. The login time is not updated for that reason.
Result<bool> restore_cloud_session_cmd(CloudAccount& account, std::string_view email, std::string_view server_url) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  session::SessionState& s = g.state();
  if (s.access_token && s.email && session::same_account_email(*s.email, email) && s.server_url &&
      same_server(*s.server_url, server_url))
    return true;
  std::optional<SecretString> token = PDX_TRY(load_access_token_for(account, email, server_url));
  if (!token) return false;
  set_cloud_credentials(s, email, server_url, token->view());
  return true;
}

// A path of nothing but white space counts as not given. Any other path is used untrimmed, so
// leading or trailing spaces remain part of the name.
std::filesystem::path resolve_vault_path(std::optional<std::string_view> path, const session::SessionState& s) {
  if (path && !trim_unicode(*path).empty()) return std::filesystem::path(std::string(*path));
  if (s.vault_path) return *s.vault_path;
  return storage::default_vault_path();
}

// Beside the vault file, in its folder: a folder that went away is not made
// again for a marker alone.
Result<void> write_sync_pending_marker(const std::filesystem::path& vault_path) {
  return storage::write_sync_pending_marker(vault_path, storage::posix_file_layer());
}

// The flag settles it without a look at the disk. The marker itself is examined rather than a
// link's target, so a dangling link still counts; an error while looking reads as not pending.
bool is_sync_pending(bool flag, const std::filesystem::path& vault_path) {
  if (flag) return true;
  std::error_code ec;
  (void)std::filesystem::symlink_status(storage::sync_pending_marker_path(vault_path), ec);
  return !ec &&
         std::filesystem::exists(std::filesystem::symlink_status(storage::sync_pending_marker_path(vault_path), ec));
}

// Compares the paths part by part without consulting the disk: "a//b" equals "a/b", but "a/./b"
// does not, nor does a link to the same file.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace pemberdax::account
