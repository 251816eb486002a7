/*
 * Signs an account in, with or without bringing its vault along, registers a new one and signs
 * out. The commands that call the server first read the session under its lock, let the lock go
 * for the request, and lock again only if the session still matches what was read; a reply that
 * comes back to a changed session is dropped. Where a vault is involved, the file at the path is
 * written before the session takes the vault over, so a failed write leaves the session's vault as
 * it was. Credentials go in last, through one shared step that fills both the session and the
 * account store.
 */
#include "pemberdax/account/login.hpp"

#include <cstdio>
#include <system_error>

#include "local_file.hpp"
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/backups.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/cloud/account.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/merge.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

namespace {

// Counters equal, and each identity field absent in both or equal in both.
constexpr auto kUnchanged = session::SameSession::generations()
                                .with_email(session::Match::equal)
                                .with_server_url(session::Match::equal)
                                .with_vault_path(session::Match::equal);

// The context borrows pointers into the account's services, so it must not outlive the account;
// the callers use it for one call.
cloud::AccountContext account_context(CloudAccount& account) {
  cloud::AccountContext ctx;
  ctx.client.random = &account.services().random;
  ctx.clock = &account.services().clock;
  return ctx;
}

// Puts the vault of a login or registration into the session.
void adopt_login_result(CloudAccount& account, session::SessionState& s, const std::filesystem::path& path,
                        model::EncryptedVaultContainer container, model::Vault vault, crypto::AccountKey key) {
  // The caller holds the session lock and has already written the container to this path, so path,
  // container, vault and key change together and no other thread sees a mix of two vaults.
  s.vault_path = path;
  s.vault_container = std::move(container);
  session::drop_vault(s.vault);
  s.vault.emplace(std::move(vault));
  s.vault_key.reset();
  s.vault_key.emplace(std::move(key));
  (void)account;
}

}  // namespace

// Needs the session lock, since it writes straight into the state. Results of the token and key
// stores are ignored: a store that cannot save does not undo a login the server has accepted, and
// the session still holds the access token and the Secret Key.
void establish_cloud_session(CloudAccount& account, session::SessionState& s, std::string_view email,
                             std::string_view server_url, std::string_view access_token,
                             std::optional<std::string_view> refresh_token, std::string_view secret_key) {
  set_cloud_credentials(s, email, server_url, access_token);
  s.secret_key.reset();
  s.secret_key.emplace(secret_key);
  // The time is taken from the monotonic clock, so a change of the system's wall clock does not
  // alter the age of the login.
  s.last_cloud_auth_at = account.services().monotonic.now();
  // With no refresh token in the reply, nothing is written here. Both logins delete the stored
  // tokens beforehand, so an older one is not left to be paired with the new access token.
  if (refresh_token) (void)store_refresh_token_for(account, email, server_url, *refresh_token);
  (void)store_access_token_for(account, email, server_url, access_token);
  (void)account.store().store_secret_key(email, secret_key);
}

// Signs in without reading or writing a vault. The lock is taken in short scopes and is free
// during the request, so other work on the session can go on meanwhile.
Result<void> login_user_cmd(CloudAccount& account, std::string_view email, std::string_view password,
                            std::optional<std::string_view> secret_key_arg, std::string_view server_url) {
  const session::SessionServices& sv = account.services();
  SecretString secret_key;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    secret_key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, secret_key_arg, g->email, g->secret_key));
  }
  // A malformed key ends the login here, before the stored tokens are deleted and before any
  // request is made.
  PDX_TRY_VOID(crypto::validate_secret_key(secret_key.view()));
  // From here on a failed login leaves the email without stored tokens.
  delete_stored_tokens(account, email);
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    snap.auth_generation = g->auth_generation;
  }
  // This is the email being signed in, not the one the session held, so the check after the
  // request compares the session with the account the reply belongs to.
  snap.email = std::string(email);
  const std::string device_id = PDX_TRY(account.store().load_or_create_device_id(email));
  cloud::ApiClient client = sv.make_client(server_url);
  cloud::LoginFinishResponse reply =
      PDX_TRY(client.api_login(email, password, secret_key.view(), device_id, kDeviceName));
  {
    // The vault plays no part in this check, so an edit made during the request does not cost the
    // user the login.
    session::SessionGuard g = PDX_TRY(session::relock_unchanged(
        account.session(), snap, session::SameSession::auth_only().with_email(session::Match::same_account),
        kSessionInvalidatedDuringLogin));
    session::SessionState& s = g.state();
    std::optional<std::string_view> refresh;
    // The view points into the reply, which lives until the function returns.
    if (reply.refresh_token) refresh = reply.refresh_token->view();
    establish_cloud_session(account, s, email, server_url, reply.token.view(), refresh, secret_key.view());
  }
  // The guard above has been released by now. A lock that fails here is ignored, because the login
  // has already taken effect.
  if (auto g = account.session().lock()) g->state().last_activity = sv.monotonic.now();
  return {};
}

// Signs in, brings the server's vault together with the file at the path, and leaves the session
// unlocked with the result. The file and the session are changed only in the last locked block;
// until then the work is done on copies.
Result<LoginAndSyncOutcome> login_and_sync(CloudAccount& account, std::string_view email, std::string_view password,
                                           std::optional<std::string_view> secret_key_arg, std::string_view server_url,
                                           std::optional<std::string_view> path_arg) {
  const session::SessionServices& sv = account.services();
  std::filesystem::path path;
  SecretString secret_key;
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    // Path, key and snapshot come from one hold of the lock, so they describe the same session.
    path = resolve_vault_path(path_arg, g.state());
    secret_key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, secret_key_arg, g->email, g->secret_key));
    snap = session::SessionSnapshot::of(g.state());
  }
  delete_stored_tokens(account, email);

  // At most one of the two is set: the container when the file parses, the raw bytes when it can
  // only be read. They choose how the file is replaced further down; with neither, the save is one
  // that creates a file.
  std::optional<model::EncryptedVaultContainer> local;
  std::optional<std::string> local_bytes;
  if (detail::exists_at(path)) {
    if (auto c = storage::read_vault_file(path, account.storage()))
      local = std::move(*c);
    else if (auto b = storage::read_vault_file_bytes(path, account.storage()))
      local_bytes = std::move(*b);
  }
  const std::string device_id = PDX_TRY(account.store().load_or_create_device_id(email));
  cloud::AccountLoginRequest request;
  request.email = std::string(email);
  request.password.assign(password);
  request.secret_key = secret_key;
  request.server_url = std::string(server_url);
  request.device_id = device_id;
  request.device_name = std::string(kDeviceName);
  request.local_container = local;
  cloud::AccountLoginResult result = PDX_TRY(cloud::login_account(std::move(request), account_context(account)));

  // A local file the credentials did not open is never dropped in silence:
  // the same account's copy opens with the server's key and is merged in;
  // anything else is copied aside first.
  bool needs_backup = local_bytes.has_value();
  // Becomes true only when the merge holds something the server lacks. It then picks the marker
  // mode of the save and becomes the session's sync_pending.
  bool pending = false;
  // The server's copy is what this device shares with it from now on.
  model::Vault server_copy = result.vault;
  model::WipeOnExit wipe_server_copy(server_copy);
  storage::MergeReport merged_entries;
  // A container with empty ciphertext has nothing to merge or keep, so it is neither merged nor
  // backed up.
  if (local && local->account_id == result.container.account_id && !local->ciphertext.empty()) {
    if (auto local_vault = storage::decrypt_vault(*local, result.account_key, sv.clock)) {
      // The copy the local one last shared with the server, if kept beside
      // it; without it the last writer wins, and a version it lacks stays
      // in the entry's history.
      std::optional<model::Vault> base =
          storage::read_sync_base(path, *local, result.account_key, account.storage(), sv.clock);
      // The options point at the base and at the report, so both have to stay alive until the
      // merge is done.
      const storage::MergeOptions options{base ? &*base : nullptr, device_id, &merged_entries};
      model::Vault merged =
          storage::normalize_vault(storage::merge_vaults(*local_vault, result.vault, options, sv.clock), sv.clock);
      if (base) model::wipe_record(*base);
      // If the local copy adds nothing, the server's container is kept as it came and no upload is
      // owed. Otherwise the merged vault is encrypted anew with the same account key.
      if (cloud::merge_keeps_local_changes(*local_vault, result.vault, merged)) {
        model::EncryptedVaultContainer c =
            PDX_TRY(cloud::reencrypt_container(merged, result.container, result.account_key, {sv.random, sv.clock}));
        result.container = std::move(c);
        model::wipe_record(result.vault);
        result.vault = std::move(merged);
        pending = true;
      } else {
        model::wipe_record(merged);
      }
      model::wipe_record(*local_vault);
    } else {
      needs_backup = true;
    }
  } else if (local && !local->ciphertext.empty()) {
    needs_backup = true;
  }

  LoginAndSyncOutcome outcome;
  // Filled under the lock but written to disk after it is released, because write_kept_base is
  // given the session itself.
  std::optional<session::KeptBase> kept;
  {
    session::SessionGuard g =
        PDX_TRY(session::relock_unchanged(account.session(), snap, kUnchanged, kSessionChangedDuringLoginAndSync));
    session::SessionState& s = g.state();
    // The copy is made before the save that replaces the file, and a failed copy ends the login
    // with the file untouched.
    if (needs_backup) {
      outcome.backup_path = PDX_TRY(backup_local_vault(path));
      std::fprintf(stderr, "login and sync: the local vault was copied aside before replacement\n");
    }
    const storage::StorageContext st = account.storage();
    if (local) {
      // The container read earlier is passed as the expected content, so a file changed since then
      // is not overwritten. With changes still to upload, the marker is set before the write: a
      // stop between the two steps leaves a needless sync rather than a forgotten one.
      PDX_TRY_VOID(storage::save_local_vault_with_marker(
          path, *local, result.container,
          pending ? storage::SaveMarkerMode::MarkBeforeWrite : storage::SaveMarkerMode::ClearAfterWrite,
          result.account_key, st));
    } else if (local_bytes) {
      // No container could be parsed, so the raw bytes stand in as the expected content.
      PDX_TRY_VOID(
          storage::replace_local_vault_if_unchanged(path, *local_bytes, result.container, result.account_key, st));
    } else {
      PDX_TRY_VOID(storage::create_local_vault_if_absent(path, result.container, result.account_key, st));
    }
    // Copied before the next line moves the vault into the session.
    outcome.vault = result.vault;
    adopt_login_result(account, s, path, result.container, std::move(result.vault), result.account_key);
    s.sync_pending = pending;
    // Reads the revision from the session's container, so it has to come after adopt_login_result.
    kept = session::keep_sync_base(s, std::move(server_copy), s.vault_container->server_revision);
    std::optional<std::string_view> refresh;
    if (result.refresh_token) refresh = result.refresh_token->view();
    establish_cloud_session(account, s, email, server_url, result.access_token.view(), refresh, secret_key.view());
    s.last_activity = sv.monotonic.now();
    // Finishing deletes can change the held vault, so the caller's copy is wiped and taken again.
    if (session::finish_attachment_deletes(g)) {
      model::wipe_record(outcome.vault);
      outcome.vault = *s.vault;
    }
  }
  if (kept) session::write_kept_base(account.session(), *kept);
  (void)app::emit_unit_event(sv.events, session::kEventVaultUnlocked);
  session::emit_entries_merged(sv.events, merged_entries);
  account.sync().start_sync_after_persist();
  return outcome;
}

// Hands back only the vault; the backup path in the outcome is dropped.
Result<model::Vault> login_and_sync_vault_cmd(CloudAccount& account, std::string_view email, std::string_view password,
                                              std::optional<std::string_view> secret_key, std::string_view server_url,
                                              std::optional<std::string_view> path) {
  LoginAndSyncOutcome out = PDX_TRY(login_and_sync(account, email, password, secret_key, server_url, path));
  return std::move(out.vault);
}

// Creates the account on the server, then its vault file, then the session, and returns the Secret
// Key it was given.
Result<std::string> register_user_cmd(CloudAccount& account, std::string_view email, std::string_view password,
                                      std::string_view secret_key, std::string_view server_url,
                                      std::optional<std::string_view> vault_path, bool save_recovery_kit,
                                      bool include_master_password_in_recovery) {
  const session::SessionServices& sv = account.services();
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    snap = session::SessionSnapshot::of(g.state());
  }
  std::filesystem::path path;
  // A path of nothing but white space counts as none given. The session's path comes next, then
  // the default.
  if (vault_path && !trim_unicode(*vault_path).empty())
    path = std::string(*vault_path);
  else if (snap.vault_path)
    path = *snap.vault_path;
  else
    path = storage::default_vault_path();
  // Looked at before any request: found only after the server made the
  // account, the file would leave that account behind.
  const Result<bool> present = sv.files.exists(path);
  // A failed look is an error and not read as an absent file, since registration may only go on
  // when the path is known to be free.
  if (!present) return std::unexpected(present.error().prefixed("Failed to read vault file metadata: "));
  if (*present) return fail(std::string(kLocalVaultExistsAtRegistration), ErrorKind::vault_exists);
  // Kept in memory until the server has accepted the registration, then stored under the email.
  const std::string device_id = new_uuid_v4(sv.random);

  cloud::AccountRegistrationRequest request;
  request.email = std::string(email);
  request.password.assign(password);
  request.secret_key.assign(secret_key);
  request.server_url = std::string(server_url);
  request.device_id = device_id;
  request.device_name = std::string(kDeviceName);
  if (save_recovery_kit) request.recovery_kit = cloud::RecoveryKitOption{include_master_password_in_recovery};
  cloud::AccountLoginResult result = PDX_TRY(cloud::create_account(std::move(request), account_context(account)));

  session::SessionGuard g =
      PDX_TRY(session::relock_unchanged(account.session(), snap, kUnchanged, kSessionChangedDuringRegistration));
  session::SessionState& s = g.state();
  // The file may have appeared since the first look, so this creates it only if still absent. It
  // comes before the session changes, and a failure leaves the session's vault alone.
  PDX_TRY_VOID(storage::create_local_vault_if_absent(path, result.container, result.account_key, account.storage()));
  PDX_TRY_VOID(account.store().store_device_id(email, device_id));
  adopt_login_result(account, s, path, result.container, std::move(result.vault), result.account_key);
  std::optional<std::string_view> refresh;
  if (result.refresh_token) refresh = result.refresh_token->view();
  establish_cloud_session(account, s, email, server_url, result.access_token.view(), refresh, secret_key);
  s.last_activity = sv.monotonic.now();
  return std::string(secret_key);
}

// With no account email to clear there are no tokens to delete, and the call still succeeds.
Result<void> logout_cmd(CloudAccount& account) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  if (std::optional<std::string> email = session::clear_cloud_session(g.state())) delete_stored_tokens(account, *email);
  return {};
}

}  // namespace pemberdax::account
