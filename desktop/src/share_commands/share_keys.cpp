/*
 * Ties the user's share key pair to the cloud: it builds clients from the signed-in session,
 * publishes the user's own public key, and looks up or confirms a recipient's key. Session values
 * are copied out under a short lock that is released before network calls, so state that matters
 * afterwards is locked and tested again. Registration depends on its order: the pair goes into the
 * vault, a sync carries it to the cloud copy, and only then is the public key published.
 */
#include "pemberdax/share_commands/share_keys.hpp"

#include <filesystem>

#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/sharing_steps.hpp"
#include "pemberdax/session/snapshot.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"

namespace pemberdax::share_commands {

namespace {

// Each dropped pass means another one ended meanwhile, so a few suffice
// for every caller the page has at once.
constexpr int kRegistrationSyncPasses = 8;

Error not_authenticated() { return Error(std::string(kNotAuthenticated), ErrorKind::not_authenticated); }

}  // namespace

Result<cloud::ApiClient> session_cloud_client(session::Session& session, std::string_view page_server_url) {
  SecretString token;
  std::string server;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    if (!g->access_token || !g->server_url) return std::unexpected(not_authenticated());
    // The page names the server it believes it talks to. A mismatch is refused, and the client is
    // built from the session's own string, so the token goes only to the session's server.
    if (!account::same_server(*g->server_url, page_server_url))
      return fail(std::string(kServerNotSession), ErrorKind::invalid_input);
    token = *g->access_token;
    server = *g->server_url;
  }
  cloud::ApiClient client = session.services().make_client(server);
  client.set_access_token(token.view());
  return client;
}

// Works like session_cloud_client, but goes through the account and records in ctx which server,
// email and auth generation the token belonged to. keep_refreshed_tokens compares these later with
// the session. A failed check leaves ctx untouched.
Result<cloud::ApiClient> share_client(account::CloudAccount& account, std::string_view page_server_url,
                                      ShareCallContext& ctx) {
  SecretString token;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    if (!g->access_token || !g->server_url) return std::unexpected(not_authenticated());
    if (!account::same_server(*g->server_url, page_server_url))
      return fail(std::string(kServerNotSession), ErrorKind::invalid_input);
    token = *g->access_token;
    ctx.server_url = *g->server_url;
    ctx.email = g->email.value_or(std::string());
    ctx.auth_generation = g->auth_generation;
  }
  return account::build_client(account, ctx.server_url, token.view(),
                               ctx.email.empty() ? std::nullopt : std::optional<std::string_view>(ctx.email));
}

// Stores tokens renewed during a call, provided the session still has the auth generation, email
// and server recorded in ctx. The guard is held through the stores and the session update, so no
// other holder of the session lock can step in between.
void keep_refreshed_tokens(account::CloudAccount& account, const ShareCallContext& ctx, std::string_view access,
                           std::optional<std::string_view> refresh) {
  // Tokens are stored per email and server, so without an email there is no place for them.
  if (ctx.email.empty()) return;
  session::SessionSnapshot snap;
  snap.auth_generation = ctx.auth_generation;
  snap.email = ctx.email;
  snap.server_url = ctx.server_url;
  // Signed out or switched meanwhile: the new tokens belong to nobody here.
  auto g = session::relock_if_unchanged(
      account.session(), snap,
      session::SameSession::auth_only().with_email(session::Match::equal).with_server_url(session::Match::equal));
  if (!g || !*g) return;
  (void)account::store_access_token_for(account, ctx.email, ctx.server_url, access);
  if (refresh) (void)account::store_refresh_token_for(account, ctx.email, ctx.server_url, *refresh);
  account::set_session_access_token((*g)->state(), access);
}

Result<std::string> ensure_share_keypair_cmd(session::Session& session) {
  std::string public_key;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    if (!g->vault_key) return session::fail_locked(session::kVaultLockedShort);
    const crypto::AccountKey key = *g->vault_key;
    PDX_TRY_VOID(session::ensure_share_keypair_guard(g, public_key, key));
  }
  session.schedule_background_sync();
  return public_key;
}

// Publishes this user's public key in four steps: read the key and session values, register the
// pair under a second lock, sync until a pass is applied, then publish and read back. A failing
// step returns at once, so nothing is published before the sync.
Result<std::string> register_share_key_cmd(account::CloudAccount& account) {
  session::Session& session = account.session();
  std::string public_key;
  std::string server_url;
  std::string email;
  std::filesystem::path vault_path;
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    if (!g->vault_key || !g->vault) return session::fail_locked(session::kVaultLockedShort);
    {
      // The key is worked out on a copy, so the session's vault stays as it is while the checks
      // below can still fail. The copy is wiped as soon as the key is known.
      model::Vault copy = *g->vault;
      public_key = session::ensure_sharing_keypair(copy, *g->vault_key);
      model::wipe_record(copy);
    }
    if (!g->access_token) return std::unexpected(not_authenticated());
    if (!g->server_url) return fail(std::string(kNoCloudServer));
    if (!g->email) return fail(std::string(kNoCloudAccount));
    if (!g->vault_path) return fail(std::string(kNoLocalVault));
    server_url = *g->server_url;
    email = *g->email;
    vault_path = *g->vault_path;
    snap = session::SessionSnapshot::of(g.state());
  }
  {
    // The lock was free between the two blocks. A session that no longer matches the snapshot
    // fails here, and the vault key is tested again before use.
    session::SessionGuard g = PDX_TRY(session::relock_unchanged(session, snap, session::SameSession::plaintext_only(),
                                                                kSessionChangedWhileRegistering));
    if (!g->vault_key) return session::fail_locked(session::kVaultLockedShort);
    const crypto::AccountKey key = *g->vault_key;
    PDX_TRY_VOID(session::register_share_key_guard(g, key, public_key));
  }
  // The cloud copy holds the pair before anyone can encrypt for its key.
  // The vault is held, so this is a sync pass on this thread, with no
  // password to ask for. A pass that another sync or save overtook is
  // dropped while the session holds that newer copy: a fresh pass from it
  // goes on. A lock or another account meanwhile ends the registration.
  for (int pass = 1;; ++pass) {
    std::optional<account::SyncJob> job = account::snapshot_sync_job(account);
    if (!job || !account::same_path(job->vault_path, vault_path) || job->email != email)
      return fail(std::string(kSessionChangedWhileRegistering));
    const account::SyncOutcome outcome = account::run_background_sync(account, std::move(*job));
    if (outcome == account::SyncOutcome::applied || outcome == account::SyncOutcome::applied_again) break;
    // Only a dropped pass is repeated; other unsuccessful outcomes end the registration. With the
    // limit at 8, the eighth dropped pass fails instead of starting a ninth.
    if (outcome != account::SyncOutcome::dropped) return fail(std::string(kSyncBeforePublishFailed));
    if (pass == kRegistrationSyncPasses) return fail(std::string(kSessionChangedWhileRegistering));
  }

  return with_share_client(account, server_url, [&](cloud::ApiClient& client) -> Result<std::string> {
    // An absent key is registered and an equal one is left alone, so a repeated call succeeds
    // without registering twice. A different key is an error and is not replaced.
    std::optional<cloud::PublishedShareKey> published = PDX_TRY(client.api_get_share_key(email));
    if (!published) {
      PDX_TRY_VOID(client.api_register_share_key(public_key));
    } else if (published->public_key != public_key) {
      return fail(std::string(kPublishedKeyDiffers));
    }
    // Read back on both paths: success is reported only when the server returns exactly this key.
    published = PDX_TRY(client.api_get_share_key(email));
    if (!published || published->public_key != public_key) return fail(std::string(kPublicationUnconfirmed));
    return public_key;
  });
}

// Looks up a recipient's published key and reports how the open vault regards it. A recipient
// without a key gives an empty optional, not an error.
Result<std::optional<UserShareKeyInfo>> get_user_share_key_cmd(account::CloudAccount& account, std::string email,
                                                               std::string server_url) {
  session::Session& session = account.session();
  const std::string normalized = sharing::normalize_recipient_email(email);
  std::optional<cloud::PublishedShareKey> published =
      PDX_TRY(with_share_client(account, server_url, [&](cloud::ApiClient& c) { return c.api_get_share_key(email); }));
  if (!published) return std::optional<UserShareKeyInfo>();
  // The reply may lack an email; when it has one, it must equal the normalized address, or the key
  // could belong to someone else.
  if (published->email && *published->email != normalized) return fail(std::string(kIdentityMismatch));
  UserShareKeyInfo info{.user_id = published->user_id,
                        .email = normalized,
                        .public_key = published->public_key,
                        .fingerprint = PDX_TRY(sharing::recipient_key_fingerprint(published->public_key)),
                        .trusted = false,
                        .retired = false,
                        .previous_fingerprint = std::nullopt};

  session::SessionGuard g = PDX_TRY(session.lock());
  if (!g->vault) return fail(std::string(kVaultNotUnlocked));
  const sharing::RecipientKeyTrust trust =
      PDX_TRY(sharing::recipient_key_trust(*g->vault, info.user_id, info.email, info.public_key));
  if (const auto* untrusted = std::get_if<sharing::RecipientKeyUntrusted>(&trust)) {
    info.retired = untrusted->retired;
    // Takes the first active pin of this user, giving the caller the old fingerprint beside the
    // new one. It stays empty when the user has no active pin.
    for (const model::RecipientKeyPin& pin : g->vault->recipient_key_pins) {
      if (pin.user_id == info.user_id && pin.active) {
        info.previous_fingerprint = pin.fingerprint;
        break;
      }
    }
  } else {
    info.trusted = true;
  }
  return std::optional<UserShareKeyInfo>(std::move(info));
}

// Fetches the key again instead of relying on the caller's copy. If the user was shown one key and
// the server now returns another, the call fails with kRecipientKeyChanged and nothing is
// confirmed.
Result<std::string> confirm_recipient_share_key_cmd(account::CloudAccount& account, std::string email,
                                                    std::int64_t expected_user_id, std::string expected_public_key,
                                                    std::string expected_fingerprint, std::string server_url) {
  session::Session& session = account.session();
  const std::string normalized = sharing::normalize_recipient_email(email);
  std::optional<cloud::PublishedShareKey> published =
      PDX_TRY(with_share_client(account, server_url, [&](cloud::ApiClient& c) { return c.api_get_share_key(email); }));
  if (!published) return fail(std::string(kRecipientNotFound), ErrorKind::not_found);
  if (published->user_id != expected_user_id || (published->email && *published->email != normalized) ||
      published->public_key != expected_public_key)
    return fail(std::string(kRecipientKeyChanged));
  std::string fingerprint = PDX_TRY(sharing::recipient_key_fingerprint(published->public_key));
  // The key already matches here, so this tests that the expected fingerprint is the one computed
  // from that key.
  if (fingerprint != expected_fingerprint) return fail(std::string(kRecipientFingerprintChanged));
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    PDX_TRY_VOID(session::confirm_recipient_key_guard(g, published->user_id, normalized, published->public_key));
  }
  session.schedule_background_sync();
  return fingerprint;
}

}  // namespace pemberdax::share_commands
