/*
 * Changes the master password while keeping the account key: the key is wrapped again under one
 * derived from the new password, so a copy written under the old password still decrypts with it.
 * One change runs in a fixed order, first the server, then the local file, then the session, so a
 * refusal by the server leaves the local side as it was. A lost reply is settled by downloading
 * the vault and looking for the new wrapping in it. A revision conflict is settled by syncing and
 * starting over from the session. Without a token and a server address in the session, only the
 * file and the session change.
 */
#include "pemberdax/account/password_change.hpp"

#include "pemberdax/account/backups.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/foreground_sync.hpp"
#include "pemberdax/cloud/srp.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

namespace {

// No answer, or an answer that did not read: the server may have applied it.
bool result_unknown(const Error& e) { return e.kind() == ErrorKind::transport || e.kind() == ErrorKind::invalid_input; }

// Both nonces are drawn afresh for each change, so equality means the server holds this very
// upload and not another one made with the same password. The revision is left out because it is
// the server's to assign.
bool same_wrapping(const model::EncryptedVaultContainer& a, const model::EncryptedVaultContainer& b) {
  return a.nonce == b.nonce && a.ciphertext == b.ciphertext && a.wrapped_account_key == b.wrapped_account_key &&
         a.wrap_nonce == b.wrap_nonce;
}

PasswordUpdateOutcome from_reply(cloud::UpdatePasswordResponse reply) {
  return PasswordUpdateOutcome{reply.revision, std::move(reply.access_token), std::move(reply.refresh_token), false};
}

// The new tokens were in the reply that got lost, so the outcome carries none and asks for a new
// sign-in.
PasswordUpdateOutcome took_effect(std::uint64_t revision) { return PasswordUpdateOutcome{revision, {}, {}, true}; }

}  // namespace

// Sends the update at most twice. If the first reply is lost and the download shows the new
// wrapping at revision 8, the result is revision 8 with sign_in_again set; if it shows the old
// wrapping, the update is sent once more.
Result<PasswordUpdateOutcome> update_password_on_server(cloud::ApiClient& client,
                                                        const session::ApiClientFactory& make_client,
                                                        std::string_view email, std::string_view current_password,
                                                        std::string_view secret_key,
                                                        cloud::UpdatePasswordRequest& request,
                                                        const model::EncryptedVaultContainer& new_container) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt gets its own step-up proof. The current password still serves on the second
    // one, because the download has just shown that the change did not take effect.
    cloud::PasswordStepUpFinishResponse step = PDX_TRY(client.password_step_up(email, current_password, secret_key));
    request.step_up_proof = std::move(step.step_up_proof);
    // The update goes out on a client of its own, made for the same address and given the same
    // token; the first client stays in use for the step-up and the download.
    cloud::ApiClient once = make_client(client.base_url());
    if (client.access_token()) once.set_access_token(client.access_token()->view());
    Result<cloud::UpdatePasswordResponse> reply = once.api_update_password(request);
    if (reply) return from_reply(std::move(*reply));
    // A clear refusal is passed on unchanged, so that change_master_password can recognise a
    // sync_conflict by its kind.
    if (!result_unknown(reply.error())) return std::unexpected(std::move(reply).error());
    // The vault on the server is the evidence of whether the update was applied.
    Result<model::EncryptedVaultContainer> server = client.api_download_vault_fwd();
    if (!server)
      return std::unexpected(server.error().prefixed(attempt == 0
                                                         ? "Password update status unknown; unable to revalidate: "
                                                         : std::string_view(session::kPasswordUpdateUnknownPrefix)));
    if (same_wrapping(*server, new_container)) return took_effect(server->server_revision);
    if (attempt == 1) return std::unexpected(reply.error().prefixed("Password update result unknown after retry: "));
  }
  // The second pass returns on each of its paths; this line only gives the function an end.
  return fail("unreachable");
}

// Puts the new wrapping into the local file. The caller has already dealt with the server, so a
// file changed by another writer is not simply refused: its contents are kept and only the
// wrapping is replaced.
Result<LocalRekeyOutcome> rekey_local_vault(CloudAccount& account, const std::filesystem::path& path,
                                            const model::EncryptedVaultContainer& expected,
                                            const model::EncryptedVaultContainer& new_container,
                                            const crypto::AccountKey& key, const model::Vault& vault) {
  const session::SessionServices& sv = account.services();
  const storage::StorageContext st = account.storage();
  Result<void> saved = storage::save_local_vault_with_marker(path, expected, new_container,
                                                             storage::SaveMarkerMode::ClearAfterWrite, key, st);
  // The file was as expected and now equals what the caller prepared, so no sync is owed.
  if (saved) return LocalRekeyOutcome{new_container, vault, false};
  if (saved.error().kind() != ErrorKind::changed_on_disk) return std::unexpected(std::move(saved).error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto file = storage::read_vault_file(path, st);
    if (!file) return std::unexpected(file.error().prefixed(kPasswordChangedRecoveryPrefix));
    // Another account's file is left as it is; this wrapping would lock its owner out.
    if (file->account_id != expected.account_id) return fail(std::string(kPasswordChangedOtherAccount));
    // Works with the account key alone, which the password change does not alter. It also proves
    // that the new wrapping fits this file's contents.
    auto latest = storage::decrypt_vault(*file, key, sv.clock);
    if (!latest) return fail(std::string(kPasswordChangedCannotOpen), ErrorKind::crypto);
    // Nonce and ciphertext stay those of the file, so the other writer's edits survive.
    model::EncryptedVaultContainer rebuilt = *file;
    rebuilt.muk_salt = new_container.muk_salt;
    rebuilt.kdf_params = new_container.kdf_params;
    rebuilt.wrapped_account_key = new_container.wrapped_account_key;
    rebuilt.wrap_nonce = new_container.wrap_nonce;
    // The higher revision wins: a file at 12 with an update at 13 becomes 13, while a file already
    // at 15 stays at 15.
    rebuilt.server_revision = std::max(file->server_revision, new_container.server_revision);
    // The file just read is now the expected content, so one more change in between leads to
    // another round. The marker is set first because these contents may differ from what the
    // server received.
    Result<void> again =
        storage::save_local_vault_with_marker(path, *file, rebuilt, storage::SaveMarkerMode::MarkBeforeWrite, key, st);
    if (again) return LocalRekeyOutcome{std::move(rebuilt), std::move(*latest), true};
    model::wipe_record(*latest);
    if (again.error().kind() != ErrorKind::changed_on_disk) return std::unexpected(std::move(again).error());
  }
  return fail(std::string(kPasswordChangedKeptChanging), ErrorKind::changed_on_disk);
}

namespace {

// One change from what the session holds now.
Result<PasswordChangeOutcome> change_from_session(CloudAccount& account, std::string_view email,
                                                  std::string_view current_password, std::string_view new_password,
                                                  const SecretString& secret_key, std::string_view server_url_arg) {
  const session::SessionServices& sv = account.services();

  // Everything is copied out under the lock, so the slow key derivation and the requests run
  // without it.
  std::filesystem::path path;
  model::EncryptedVaultContainer container;
  model::Vault vault;
  std::optional<SecretString> access_token;
  std::optional<std::string> server_url;
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    const session::SessionState& s = g.state();
    if (!s.vault_path) return session::fail_locked(session::kVaultLockedShort);
    if (!s.vault_container) return fail(std::string(kNoContainer));
    if (!s.vault) return session::fail_locked(session::kVaultLockedShort);
    path = *s.vault_path;
    container = *s.vault_container;
    vault = *s.vault;
    access_token = s.access_token;
    server_url = s.server_url;
    snap = session::SessionSnapshot::of(s);
  }
  model::WipeOnExit wipe_vault{vault};

  // This also checks the current password: a wrong one fails here, before anything is sent or
  // written.
  crypto::AccountKey key = PDX_TRY(crypto::unlock_account_key(email, current_password, secret_key.view(), container));
  crypto::SecretBytes salt = PDX_TRY(crypto::decode_b64_field(container.muk_salt, "muk_salt"));
  // Salt and costs are those of the container, so next can keep both fields and only the wrapping
  // changes.
  crypto::MasterUnlockKey muk =
      PDX_TRY(crypto::derive_master_unlock_key(email, new_password, secret_key.view(), salt, container.kdf_params));
  crypto::WrappedAccountKey wrapped = PDX_TRY(crypto::wrap_account_key(key, muk, sv.random));
  // The vault is encrypted again although its contents are the same; the new nonce and ciphertext
  // let same_wrapping recognise this upload.
  crypto::EncryptedPayload payload = PDX_TRY(crypto::encrypt_vault_document(vault, key, sv.random));
  const crypto::Bytes srp_salt = crypto::generate_random_salt(sv.random);
  // The 2 has to agree with srp_version in the request, and the salt with srp_salt, or the server
  // would check later logins against a verifier made differently.
  std::string verifier = PDX_TRY(cloud::srp_compute_verifier(email, new_password, secret_key.view(), srp_salt, 2));

  model::EncryptedVaultContainer next = container;
  next.wrapped_account_key = wrapped.wrapped_account_key;
  next.wrap_nonce = wrapped.wrap_nonce;
  next.nonce = payload.nonce;
  next.ciphertext = payload.ciphertext;

  PasswordChangeOutcome outcome;
  // Without both, the server part is skipped and next keeps the revision it had.
  if (access_token && server_url) {
    // The session's token goes to the session's server only.
    const std::string target = server_url->empty() ? std::string(server_url_arg) : *server_url;
    cloud::ApiClient client = sv.make_client(target);
    if (!server_url->empty()) client.set_access_token(access_token->view());
    cloud::UpdatePasswordRequest request;
    request.srp_salt = crypto::base64_encode(srp_salt);
    request.srp_verifier = std::move(verifier);
    request.srp_version = 2;
    request.nonce = next.nonce;
    request.ciphertext = next.ciphertext;
    request.wrapped_account_key = next.wrapped_account_key;
    request.wrap_nonce = next.wrap_nonce;
    // If this device holds revision 7 and another has since uploaded 8, the server refuses and the
    // caller syncs first.
    request.expected_revision = container.server_revision;
    PasswordUpdateOutcome updated = PDX_TRY(
        update_password_on_server(client, sv.make_client, email, current_password, secret_key.view(), request, next));
    // The stored tokens are removed together with the session's, so neither place offers a token
    // from before the change.
    if (updated.sign_in_again) {
      delete_stored_tokens(account, email);
    } else {
      (void)store_access_token_for(account, email, target, updated.access_token->view());
      (void)store_refresh_token_for(account, email, target, updated.refresh_token->view());
    }
    {
      session::SessionGuard g = PDX_TRY(account.session().lock());
      if (updated.sign_in_again) {
        g->access_token.reset();
        g->last_cloud_auth_at.reset();
      } else {
        set_session_access_token(g.state(), updated.access_token->view());
      }
    }
    outcome.sign_in_again = updated.sign_in_again;
    // Set before the file is written, so that file and session both carry the revision the server
    // gave.
    next.server_revision = updated.revision;
  }

  LocalRekeyOutcome rekeyed = PDX_TRY(rekey_local_vault(account, path, container, next, key, vault));
  {
    // The sign-in counters are not compared, because the step above has just rewritten the
    // session's token. What must hold is that the same vault is still open at the same path.
    auto relocked = session::relock_if_unchanged(
        account.session(), snap, session::SameSession::plaintext_only().with_vault_path(session::Match::equal));
    // The file already has the new password at this point. The session is left alone, and the
    // vault copy that will not be handed over is wiped.
    if (!relocked || !*relocked) {
      model::wipe_record(rekeyed.vault);
      if (!relocked) return std::unexpected(relocked.error());
      return fail(std::string(kPasswordChangedSessionChanged));
    }
    session::SessionState& s = (*relocked)->state();
    s.vault_container = std::move(rekeyed.container);
    session::drop_vault(s.vault);
    s.vault.emplace(std::move(rekeyed.vault));
    s.vault_key.reset();
    s.vault_key.emplace(key);
    // True only when the file had been changed by another writer, whose edits the server may not
    // have yet.
    s.sync_pending = rekeyed.sync_needed;
  }
  if (rekeyed.sync_needed) account.session().schedule_background_sync();
  return outcome;
}

// The server refuses an update made from an older revision than its own
// (another device uploaded since this one's last sync): the held vault is
// synced (downloaded, merged, the merge uploaded) and the change made again
// from it, so it goes through and no edit of either side is lost.
constexpr int kPasswordChangeAttempts = 3;

// Syncs the vault the session holds. The returned copy is wiped at once, since the next try reads
// vault and revision from the session.
Result<void> sync_before_retry(CloudAccount& account, std::string_view email) {
  std::string server_url;
  std::filesystem::path path;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    const session::SessionState& s = g.state();
    if (!s.server_url || !s.vault_path) return session::fail_locked(session::kVaultLockedShort);
    server_url = *s.server_url;
    path = *s.vault_path;
  }
  model::Vault synced = PDX_TRY(sync_held_vault(account, email, server_url, path));
  model::wipe_record(synced);
  return {};
}

}  // namespace

// Checks the new password and finds the Secret Key once, then tries the change up to three times,
// with a sync between tries and so at most two of them.
Result<PasswordChangeOutcome> change_master_password(CloudAccount& account, std::string_view email,
                                                     std::string_view current_password, std::string_view new_password,
                                                     std::optional<std::string_view> secret_key_arg,
                                                     std::string_view server_url_arg) {
  PDX_TRY_VOID(crypto::validate_master_password(new_password));
  SecretString secret_key = PDX_TRY(given_or_stored_secret_key(account, email, secret_key_arg));
  for (int attempt = 1;; ++attempt) {
    Result<PasswordChangeOutcome> changed =
        change_from_session(account, email, current_password, new_password, secret_key, server_url_arg);
    // Only a sync_conflict leads to another try; success, any other error and the third conflict
    // go to the caller.
    if (changed || changed.error().kind() != ErrorKind::sync_conflict || attempt == kPasswordChangeAttempts)
      return changed;
    PDX_TRY_VOID(sync_before_retry(account, email));
  }
}

}  // namespace pemberdax::account
