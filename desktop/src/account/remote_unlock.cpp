/*
 * Unlocks an account's vault with the master password, from the local copy if there is one and
 * from the server otherwise. For a local copy the key is derived at once, while a worker renews a
 * stale cloud login beside it; without one, the login comes first and the vault is downloaded.
 * Derivation and requests run without the session lock, so both ways end in one commit step that
 * locks again and decides whether the result still fits the session. The counters and the copy
 * read at the start travel with the unlock for that check. The sync that follows waits for the
 * worker, not the caller.
 */
#include "pemberdax/account/remote_unlock.hpp"

#include <system_error>

#include "local_file.hpp"
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

namespace {

// One unlock's input together with what the session held when it was read. The two generations
// stay fixed for the whole unlock, while the local copy and the fields about it may be taken
// again.
struct UnlockContext {
  std::string email;
  SecretString password;
  SecretString secret_key;
  std::string server_url;
  std::filesystem::path vault_path;
  std::optional<model::EncryptedVaultContainer> local;
  std::uint64_t auth_generation = 0;
  std::uint64_t plaintext_generation = 0;
  // What the local copy was taken from: the held vault's change count and
  // container (none while locked).
  std::uint64_t change_count = 0;
  std::optional<session::ContainerMark> held;
  bool pending = false;
  // True when the last cloud login is recent enough, was for this email and went to this server;
  // only then is no new login needed.
  bool fresh = false;
  bool has_token = false;

  // The counters as read, with this unlock's account, server and path.
  session::SessionSnapshot snapshot() const {
    return {auth_generation, plaintext_generation, email, server_url, vault_path, change_count, held};
  }
  // The local copy again, as the session holds it now.
  void take_local_copy(CloudAccount& account, const session::SessionState& s);
};

using session::Match;
using session::SameSession;
// Both build on the counters: the first adds the identity used for tokens and requests, the second
// the file the vault belongs to.
constexpr auto kSameAccount = SameSession::generations().with_email(Match::equal).with_server_url(Match::equal);
constexpr auto kSameFile = SameSession::generations().with_vault_path(Match::equal);
// A copy that keeps changing under the derivation is taken this often.
constexpr int kLocalUnlockAttempts = 3;

// A local file is there but does not open: callers decide on the kind; the
// marker stays in front of the text for a peer that reads it.
Error blocked(const Error& e) {
  return Error(std::string(kLocalVaultBlocked) + e.message(), ErrorKind::local_vault_blocked, e.status());
}
std::unexpected<Error> unreadable_local_vault() {
  return std::unexpected(blocked(Error(std::string(kLocalVaultUnreadable))));
}

// The password or Secret Key is wrong; any other failure means the local
// copy cannot be opened at all.
bool wrong_credentials(const Error& e) { return e.kind() == ErrorKind::wrong_credentials; }

// Renews the cloud login on a background thread and returns a future that several holders can wait
// on.
CloudLoginWorker start_worker(CloudAccount& account, const UnlockContext& ctx) {
  // A promise can only be moved; behind a shared pointer the task that holds it can be copied as
  // well.
  auto promise = std::make_shared<std::promise<Result<void>>>();
  CloudLoginWorker future = promise->get_future().share();
  // The credentials are copied into the task, because the context may be gone before it ends. The
  // account is held by reference and has to outlive the task.
  account.sync().spawn([&account, promise, email = ctx.email, password = ctx.password, secret_key = ctx.secret_key,
                        server_url = ctx.server_url, generation = ctx.auth_generation]() mutable {
    try {
      // The generation read at the start goes along, so the refresh is tied to the sign-in state
      // this unlock saw.
      promise->set_value(
          refresh_cloud_login(account, email, password.view(), secret_key.view(), server_url, false, generation));
    } catch (...) {
      // An exception becomes an ordinary failed result, so a waiter gets an answer and nothing
      // escapes from the thread.
      promise->set_value(fail(std::string(kCloudAuthThreadPanicked)));
    }
  });
  return future;
}

// The two containers open with the same password: the same wrapped key
// under the same salt and costs.
bool same_key_wrap(const model::EncryptedVaultContainer& a, const model::EncryptedVaultContainer& b) {
  return a.account_id == b.account_id && a.muk_salt == b.muk_salt && a.kdf_params == b.kdf_params &&
         a.wrapped_account_key == b.wrapped_account_key && a.wrap_nonce == b.wrap_nonce;
}

// Nothing when the session moved on in a way this bundle cannot stand for,
// so the caller derives again from what the session holds now.
Result<std::optional<UnlockOutcome>> commit_unlocked_vault(CloudAccount& account, session::UnlockedBundle bundle,
                                                           const UnlockContext& ctx, bool pending,
                                                           const std::optional<CloudLoginWorker>& worker) {
  // A changed generation is an error and not a reason to derive again, since the session this
  // unlock was for is gone.
  session::SessionGuard g = PDX_TRY(session::relock_unchanged(
      account.session(), ctx.snapshot(), SameSession::generations(), kSessionChangedDuringRemoteUnlock));
  session::SessionState& s = g.state();
  const bool from_cloud = bundle.from_cloud;
  UnlockOutcome out;
  out.worker = worker;
  // If change_count was 4 when the copy was taken and a save has made it 5, the unlock ends up in
  // this branch. A session that is still locked goes past it and takes the bundle.
  if (s.unlocked() && !session::unchanged_since(s, ctx.snapshot(), SameSession::generations().with_vault_unchanged())) {
    // A save, a sync or another unlock ran while the key was derived: the
    // session's vault is newer than the copy and is never put back by it.
    // It stays when this password opens it; else derive again.
    const bool same_file = s.vault_path && session::unchanged_since(s, ctx.snapshot(), kSameFile);
    // The same wrapping shows that this password opens the held vault, and the equal key confirms
    // it. Reading container and key without a test relies on unlocked() being true only when both
    // are there.
    if (from_cloud || !same_file || !same_key_wrap(*s.vault_container, bundle.container) || *s.vault_key != bundle.key)
      return std::nullopt;
    // The result is not needed, because the vault is copied for the caller only afterwards.
    session::finish_attachment_deletes(g);
    out.vault = *s.vault;
    if (!s.email) s.email = ctx.email;
    s.last_activity = account.services().monotonic.now();
    return out;
  }
  // The download is written before the session changes, so a failed write leaves the session as it
  // was. It is only created, never put over a file that appeared meanwhile.
  if (from_cloud)
    PDX_TRY_VOID(
        storage::create_local_vault_if_absent(ctx.vault_path, bundle.container, bundle.key, account.storage()));
  // Copied for the caller before the bundle's vault is moved into the session below.
  out.vault = bundle.vault;
  // A vault just downloaded has nothing to upload, so the sync after the unlock is skipped.
  out.no_sync = from_cloud;
  s.vault_path = ctx.vault_path;
  s.vault_container = std::move(bundle.container);
  s.vault_key.reset();
  s.vault_key.emplace(std::move(bundle.key));
  session::drop_vault(s.vault);
  s.vault.emplace(std::move(bundle.vault));
  // An email already in the session is kept; only a missing one is filled in.
  if (!s.email) s.email = ctx.email;
  // The marker speaks of the local copy and says nothing about a download.
  s.sync_pending = pending && !from_cloud;
  s.last_activity = account.services().monotonic.now();
  // The deletes change the held vault, so the earlier copy is wiped and replaced.
  if (session::finish_attachment_deletes(g)) {
    model::wipe_record(out.vault);
    out.vault = *s.vault;
    out.no_sync = false;  // the finished deletes are this device's change
  }
  return out;
}

// Opens the local copy if there is one now, else downloads the server's. The false and true given
// to unlock_container tell the two apart.
Result<session::UnlockedBundle> unlock_with_cloud_copy(CloudAccount& account, const UnlockContext& ctx,
                                                       const std::optional<model::EncryptedVaultContainer>& local,
                                                       session::KeySources sources, cloud::ApiClient& client) {
  const session::SessionServices& sv = account.services();
  if (local) {
    auto b = session::unlock_container(sv.secrets, std::move(sources), ctx.password.view(), ctx.email,
                                       ctx.secret_key.view(), *local, false, sv.clock);
    // A local copy that does not open ends the unlock. It is not passed over in favour of the
    // server's, which could hide changes that exist only here.
    if (!b) return std::unexpected(blocked(b.error()));
    return b;
  }
  // Called with new tokens during the download. They are kept only while the session still has the
  // same account, server and path, so they cannot end up under another sign-in.
  auto on_tokens = [&](std::string_view access, std::optional<std::string_view> refresh) {
    auto g =
        session::relock_if_unchanged(account.session(), ctx.snapshot(), kSameAccount.with_vault_path(Match::equal));
    if (!g || !*g) return;
    (void)store_access_token_for(account, ctx.email, ctx.server_url, access);
    // Without a new refresh token, the stored one stays.
    if (refresh) (void)store_refresh_token_for(account, ctx.email, ctx.server_url, *refresh);
    set_session_access_token((*g)->state(), access);
  };
  model::EncryptedVaultContainer remote = PDX_TRY(with_token_refresh(
      client, [](cloud::ApiClient& c) { return c.api_download_vault_fwd(); }, on_tokens));
  return session::unlock_container(sv.secrets, std::move(sources), ctx.password.view(), ctx.email,
                                   ctx.secret_key.view(), std::move(remote), true, sv.clock);
}

// Runs after the login, so the session is read again and may differ from what the context
// recorded.
Result<UnlockOutcome> remote_unlock(CloudAccount& account, const UnlockContext& ctx) {
  SecretString token;
  std::optional<model::EncryptedVaultContainer> local;
  session::KeySources sources;
  bool pending = false;
  {
    // The path may be absent, because a session that has not opened a vault yet need not have one.
    session::SessionGuard g = PDX_TRY(session::relock_unchanged(account.session(), ctx.snapshot(),
                                                                kSameAccount.with_vault_path(Match::absent_or_equal),
                                                                kSessionChangedBeforeRemoteUnlock));
    session::SessionState& s = g.state();
    if (!s.access_token) return fail(std::string(session::kCloudSessionExpired), ErrorKind::not_signed_in);
    token = *s.access_token;
    // A vault or a file may have appeared while the login ran; if so, it is opened in place of a
    // download.
    local = local_container_or_file(account, s.vault_container, ctx.vault_path);
    sources = session::key_sources_of(s);
    pending = is_sync_pending(s.sync_pending, ctx.vault_path);
  }
  cloud::ApiClient client = build_client(account, ctx.server_url, token.view(), ctx.email);
  session::UnlockedBundle bundle = PDX_TRY(unlock_with_cloud_copy(account, ctx, local, std::move(sources), client));
  // No worker is passed, as the login has already been done in the foreground.
  std::optional<UnlockOutcome> out =
      PDX_TRY(commit_unlocked_vault(account, std::move(bundle), ctx, pending, std::nullopt));
  // This way makes one attempt only; the caller gets an error where the local way would derive
  // again.
  if (!out) return fail(std::string(kSessionChangedDuringRemoteUnlock));
  return std::move(*out);
}

// Unlocks the local copy directly, with the key derived from the password;
// the key the session may hold is not used.
Result<session::UnlockedBundle> unlock_local_copy(CloudAccount& account, const UnlockContext& ctx) {
  const session::SessionServices& sv = account.services();
  session::UnlockedBundle bundle;
  // The local copy has to be present; the caller checks this before each call.
  auto key = crypto::unlock_account_key(ctx.email, ctx.password.view(), ctx.secret_key.view(), *ctx.local);
  // Wrong credentials go out unchanged, so the user can be asked again. Other failures get the
  // blocked kind, because a different password would not help.
  if (!key) return std::unexpected(wrong_credentials(key.error()) ? key.error() : blocked(key.error()));
  auto vault = storage::decrypt_vault(*ctx.local, *key, sv.clock);
  if (!vault) return std::unexpected(wrong_credentials(vault.error()) ? vault.error() : blocked(vault.error()));
  bundle.container = *ctx.local;
  bundle.key = std::move(*key);
  bundle.vault = std::move(*vault);
  return bundle;
}

// Called with the session lock held. Copy, change count and mark are read together; a count read
// later could hide a save that the copy does not contain.
void UnlockContext::take_local_copy(CloudAccount& account, const session::SessionState& s) {
  local = s.vault_container ? s.vault_container : local_container_or_file(account, std::nullopt, vault_path);
  pending = is_sync_pending(s.sync_pending, vault_path);
  change_count = s.local_change_count;
  held = session::ContainerMark::of(s.vault_container);
}

}  // namespace

// The session's container comes before the file. No file and an unreadable file both give nothing,
// so a caller that must tell them apart checks whether the path exists.
std::optional<model::EncryptedVaultContainer> local_container_or_file(
    CloudAccount& account, const std::optional<model::EncryptedVaultContainer>& held,
    const std::filesystem::path& vault_path) {
  if (held) return held;
  if (!detail::exists_at(vault_path)) return std::nullopt;
  auto c = storage::read_vault_file(vault_path, account.storage());
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Chooses between the local and the server's copy and returns the vault with the worker, if one
// was started. With pull false, a missing local copy is an error and the server is not asked.
Result<UnlockOutcome> remote_aware_unlock(CloudAccount& account, std::string_view email,
                                          std::optional<std::string_view> password,
                                          std::optional<std::string_view> secret_key, std::string_view server_url,
                                          const std::filesystem::path& vault_path, bool pull) {
  const session::SessionServices& sv = account.services();
  if (!password) return fail(std::string(session::kMasterPasswordRequired), ErrorKind::invalid_input);
  UnlockContext ctx;
  ctx.email = std::string(email);
  ctx.password.assign(*password);
  ctx.server_url = std::string(server_url);
  ctx.vault_path = vault_path;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    session::SessionState& s = g.state();
    ctx.fresh = is_cloud_login_fresh(account, s, email) && s.server_url && same_server(*s.server_url, server_url);
    ctx.secret_key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, secret_key, s.email, s.secret_key));
    ctx.take_local_copy(account, s);
    ctx.has_token = s.access_token.has_value();
    ctx.auth_generation = s.auth_generation;
    ctx.plaintext_generation = s.plaintext_generation;
  }

  if (!ctx.local) {
    // An unreadable file may still hold the user's data, so the unlock stops here and does not
    // fetch another copy.
    if (detail::exists_at(vault_path)) return unreadable_local_vault();
    if (!pull) return fail(std::string(kNoLocalVaultNoPull));
    // The login is skipped only when it is both fresh and backed by a token. A fresh login without
    // a token still signs in, with password_only false; that flag is true only when both are
    // missing.
    if (!(ctx.fresh && ctx.has_token)) {
      const bool password_only = !ctx.fresh && !ctx.has_token;
      PDX_TRY_VOID(refresh_cloud_login(account, email, *password, ctx.secret_key.view(), server_url, password_only,
                                       std::nullopt));
    }
    return remote_unlock(account, ctx);
  }

  std::optional<CloudLoginWorker> worker;
  // Started before the derivation so that the two overlap. Opening the local copy does not wait
  // for the network, and a failed login does not stop it.
  if (!ctx.fresh) worker = start_worker(account, ctx);
  for (int attempt = 0; attempt < kLocalUnlockAttempts; ++attempt) {
    // The first pass uses the copy taken above. A later one takes what the session holds now,
    // since the last commit found it changed.
    if (attempt > 0) {
      session::SessionGuard g = PDX_TRY(session::relock_unchanged(
          account.session(), ctx.snapshot(), SameSession::generations(), kSessionChangedDuringRemoteUnlock));
      ctx.take_local_copy(account, g.state());
      if (!ctx.local) return unreadable_local_vault();
    }
    session::UnlockedBundle bundle = PDX_TRY(unlock_local_copy(account, ctx));
    // A hook between derivation and commit, called without the lock and skipped when none is set.
    if (account.options().at_seam) account.options().at_seam(Seam::unlock_derived);
    std::optional<UnlockOutcome> out =
        PDX_TRY(commit_unlocked_vault(account, std::move(bundle), ctx, ctx.pending, worker));
    // Nothing returned means that the session's vault changed during the derivation, so the loop
    // goes round again, three passes in all.
    if (out) return std::move(*out);
  }
  return fail(std::string(kSessionChangedDuringRemoteUnlock));
}

// Blocks until the worker is done. The future is shared, so it can be asked more than once, and a
// thrown exception is turned into a failed result.
Result<void> join_cloud_login_worker(const CloudLoginWorker& worker) {
  try {
    return worker.get();
  } catch (...) {
    return fail(std::string(kCloudAuthThreadPanicked));
  }
}

// Takes the outcome over and returns its vault without waiting for the network.
model::Vault start_post_unlock_sync(CloudAccount& account, UnlockOutcome outcome) {
  if (!outcome.no_sync) {
    if (!outcome.worker) {
      account.sync().start_sync_after_persist();
    } else {
      // The wait happens on a background thread. If the login failed, no sync is started, as it
      // would have no valid sign-in to run with.
      account.sync().spawn([&account, worker = *outcome.worker] {
        if (join_cloud_login_worker(worker)) account.sync().start_sync_after_persist();
      });
    }
  }
  return std::move(outcome.vault);
}

// Unlocks for the app with the Secret Key from the session or the store, then starts the sync and
// returns the vault.
Result<model::Vault> unlock_cloud_vault(CloudAccount& account, std::string_view email, std::string_view password,
                                        std::string_view server_url, std::optional<std::string_view> path_arg) {
  const session::SessionServices& sv = account.services();
  std::filesystem::path path;
  SecretString secret_key;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    path = resolve_vault_path(path_arg, g.state());
    secret_key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, std::nullopt, g->email, g->secret_key));
  }
  // Saving the key runs in the background and its result is ignored, so a slow or failing store
  // does not hold up the unlock.
  account.sync().spawn(
      [&account, e = std::string(email), k = secret_key] { (void)account.store().store_secret_key(e, k.view()); });
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    // Put into the session first, because the unlock below is given no key and looks for it there.
    g->secret_key.reset();
    g->secret_key.emplace(secret_key);
  }
  UnlockOutcome outcome = PDX_TRY(remote_aware_unlock(account, email, password, std::nullopt, server_url, path, true));
  (void)app::emit_unit_event(sv.events, session::kEventVaultUnlocked);
  model::Vault vault = start_post_unlock_sync(account, std::move(outcome));
  if (auto g = account.session().lock()) g->state().last_activity = sv.monotonic.now();
  return vault;
}

// Unlocks for the account the session is already signed in to and returns its email, not the
// vault. Email and server address must both be present, since the caller supplies only the
// password.
Result<std::string> bridge_unlock_vault(CloudAccount& account, bool with_app, std::string_view password) {
  const session::SessionServices& sv = account.services();
  std::string email, server_url;
  std::filesystem::path path;
  SecretString secret_key;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    if (!g->email) return fail(std::string(kDesktopNotSignedIn), ErrorKind::not_signed_in);
    if (!g->server_url) return fail(std::string(kDesktopMissingServerUrl), ErrorKind::not_signed_in);
    email = *g->email;
    server_url = *g->server_url;
    path = g->vault_path ? *g->vault_path : storage::default_vault_path();
  }
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    secret_key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, std::nullopt, g->email, g->secret_key));
  }
  // Unlike in unlock_cloud_vault, the key is saved in the foreground, and a failure ends the call
  // before the unlock begins.
  PDX_TRY_VOID(account.store().store_secret_key(email, secret_key.view()));
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    g->secret_key.reset();
    g->secret_key.emplace(secret_key);
  }
  UnlockOutcome outcome = PDX_TRY(remote_aware_unlock(account, email, password, std::nullopt, server_url, path, true));
  if (with_app) {
    (void)app::emit_unit_event(sv.events, session::kEventVaultUnlocked);
    model::Vault v = start_post_unlock_sync(account, std::move(outcome));
    // The caller gets only the email, so this copy is wiped while the session keeps its own.
    model::wipe_record(v);
  } else if (outcome.worker) {
    // Without the app no sync is started. The call waits for the login instead, and a failed login
    // fails the call even though the vault is already open in the session.
    PDX_TRY_VOID(join_cloud_login_worker(*outcome.worker));
  }
  if (auto g = account.session().lock()) g->state().last_activity = sv.monotonic.now();
  return email;
}

}  // namespace pemberdax::account
