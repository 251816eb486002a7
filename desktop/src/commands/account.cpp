// The account commands: thin adapters over the cloud side of the session,
// plus the two that only look at this device (readiness, removing an
// account's secrets). Commands that send the session's token to the
// page's server address check that address first.

#include "operations.hpp"
#include "pemberdax/account/attachments.hpp"
#include "pemberdax/account/backups.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/foreground_sync.hpp"
#include "pemberdax/account/login.hpp"
#include "pemberdax/account/password_change.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/commands/cloud_server.hpp"
#include "pemberdax/forms/vault_view.hpp"

namespace pemberdax::commands::ops {

namespace {
// Turns an optional secret into the optional view the account functions take. The view borrows the
// secret's memory, so the argument must outlive the call. The commands below pass their own
// by-value parameters, which live until the command returns. Never store the result or pass a
// temporary.
std::optional<std::string_view> view_of(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return s->view();
}
// The same borrowing for plain strings. Absent and empty stay distinct: no value gives nullopt,
// while an empty string gives a view of length zero, so the account function can still tell "not
// given" from "given as empty".
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

// Looks in two places for the account's secret key: first the device's secret store, without the
// session lock, then the session's memory under the lock. A store that fails to answer is returned
// as an error, not as false, so the caller can tell a broken store from a missing key.
Result<bool> is_device_ready(Session& session, std::string email) {
  // Trimming serves this test only: a blank address such as three spaces answers false at once,
  // and the lookups below get the address as it was typed.
  if (trim_unicode(email).empty()) return false;
  if (PDX_TRY(session.services().secrets.load_stored_secret_key(email))) return true;
  session::SessionGuard g = PDX_TRY(session.lock());
  const session::SessionState& s = g.state();
  // The presence test must come first, because it guards the dereference of the address. A key
  // held in memory counts only when it belongs to the account asked about: with another account's
  // key in the session the answer is still false.
  return s.email && session::same_account_email(*s.email, email) && s.secret_key.has_value();
}

// The lock is held across both steps. Memory is cleared before the device store, so when the
// store's removal fails the caller gets that error although the session was already cleared.
Result<void> remove_account_from_device(Session& session, std::string email, platform::DeviceSecretStore& device) {
  session::SessionGuard g = PDX_TRY(session.lock());
  session::clear_session_for_account(g.state(), email);
  return device.remove_account(email);
}

Result<bool> restore_cloud_session(account::CloudAccount& account, std::string email, std::string server_url) {
  return account::restore_cloud_session_cmd(account, email, server_url);
}

Result<void> logout(account::CloudAccount& account) { return account::logout_cmd(account); }

// The caller supplies the secret key; this adapter does not generate one. An absent vault path
// travels on as nullopt, and the string that comes back is returned unchanged.
Result<std::string> register_user(account::CloudAccount& account, std::string email, SecretString password,
                                  SecretString secret_key, std::string server_url,
                                  std::optional<std::string> vault_path, bool save_recovery_kit,
                                  bool include_master_password) {
  return account::register_user_cmd(account, email, password.view(), secret_key.view(), server_url, view_of(vault_path),
                                    save_recovery_kit, include_master_password);
}

// Returns only success or failure. A caller that wants the vault's contents in the same step uses
// login_and_sync_vault.
Result<void> login_user(account::CloudAccount& account, std::string email, SecretString password,
                        std::optional<SecretString> secret_key, std::string server_url) {
  return account::login_user_cmd(account, email, password.view(), view_of(secret_key), server_url);
}

// A failed login or sync returns from inside the argument list, so vault_reply runs only with a
// vault in hand. The application handle is accepted but not used.
Result<JsonText> login_and_sync_vault(AppHandle&, account::CloudAccount& account, std::string email,
                                      SecretString password, std::optional<SecretString> secret_key,
                                      std::string server_url, std::optional<std::string> path) {
  return vault_reply(account.session(),
                     PDX_TRY(account::login_and_sync_vault_cmd(account, email, password.view(), view_of(secret_key),
                                                               server_url, view_of(path))));
}

// Takes no secret key, unlike the login commands, so the page has none to supply here.
Result<JsonText> unlock_cloud_vault(AppHandle&, account::CloudAccount& account, std::string email,
                                    SecretString password, std::string server_url, std::optional<std::string> path) {
  return vault_reply(account.session(), PDX_TRY(account::unlock_cloud_vault_cmd(account, email, password.view(),
                                                                                server_url, view_of(path))));
}

// Password and secret key may both be absent, and an absent force counts as false. The holder is
// not passed to the sync itself; it only shapes the reply.
Result<JsonText> sync_vault(AppHandle&, account::CloudAccount& account, std::string email,
                            std::optional<SecretString> password, std::optional<SecretString> secret_key,
                            std::string server_url, std::optional<std::string> path, std::optional<bool> force,
                            std::optional<std::string> holder) {
  // A refused address returns here, before sync_vault_cmd sees the password or the secret key.
  PDX_TRY_VOID(check_session_server(account.session(), server_url));
  return vault_reply(account.session(),
                     PDX_TRY(account::sync_vault_cmd(account, email, view_of(password), view_of(secret_key), server_url,
                                                     view_of(path), force.value_or(false))),
                     view_of(holder));
}

Result<std::optional<std::string>> replace_local_vault_from_remote(account::CloudAccount& account, std::string email,
                                                                   SecretString password, std::string server_url,
                                                                   std::optional<std::string> path) {
  PDX_TRY_VOID(check_session_server(account.session(), server_url));
  return account::replace_local_vault_from_remote_cmd(account, email, password.view(), server_url, view_of(path));
}

// Both passwords are required, while the secret key may be left out. They are passed as views into
// this command's parameters, which stay alive until the account function returns.
Result<void> change_master_password(AppHandle&, account::CloudAccount& account, std::string email,
                                    SecretString current_password, SecretString new_password,
                                    std::optional<SecretString> secret_key, std::string server_url) {
  PDX_TRY_VOID(check_session_server(account.session(), server_url));
  return account::change_master_password_cmd(account, email, current_password.view(), new_password.view(),
                                             view_of(secret_key), server_url);
}

// The attachment keys stay in the back end: replies carry the reference
// without its key material.
Result<model::AttachmentRef> upload_entry_attachment(AppHandle&, account::CloudAccount& account, std::string entry_id,
                                                     std::string file_path) {
  model::AttachmentRef ref = PDX_TRY(account::upload_entry_attachment_cmd(account, entry_id, file_path));
  // The reference is a local value, so blanking it alters only what the page receives.
  forms::blank_key_material(ref);
  return ref;
}

Result<void> download_entry_attachment(account::CloudAccount& account, std::string attachment_id,
                                       std::string destination_path) {
  return account::download_entry_attachment_cmd(account, attachment_id, destination_path);
}

Result<void> delete_entry_attachment(AppHandle&, account::CloudAccount& account, std::string attachment_id) {
  return account::delete_entry_attachment_cmd(account, attachment_id);
}

Result<cloud::AttachmentQuotaResponse> get_attachment_quota(account::CloudAccount& account) {
  return account::get_attachment_quota_cmd(account);
}

Result<std::vector<model::AttachmentRef>> list_entry_attachments(account::CloudAccount& account, std::string entry_id) {
  std::vector<model::AttachmentRef> refs = PDX_TRY(account::list_entry_attachments_cmd(account, entry_id));
  // The loop must bind by reference. Looping by value would blank temporary copies and return the
  // keys.
  for (model::AttachmentRef& r : refs) forms::blank_key_material(r);
  return refs;
}

// An absent overwrite flag means false, so replacing a file takes an explicit request from the
// page.
Result<void> export_backup(account::CloudAccount& account, std::string path, std::optional<bool> overwrite) {
  return account::export_backup_cmd(account, path, overwrite.value_or(false));
}

Result<JsonText> import_backup(account::CloudAccount& account, std::string backup_path, std::string destination_path,
                               std::string email, SecretString password, std::optional<SecretString> secret_key) {
  return vault_reply(account.session(),
                     PDX_TRY(account::import_backup_cmd(account, backup_path, destination_path, email, password.view(),
                                                        view_of(secret_key))));
}

// Needs neither account nor session. An absent source stays an empty optional, which leaves the
// choice of file to the account function.
Result<void> export_local_encrypted_vault(std::optional<std::string> source_path, std::string destination_path,
                                          std::optional<bool> overwrite) {
  std::optional<std::filesystem::path> source;
  if (source_path) source = *source_path;
  return account::export_local_encrypted_vault_cmd(source, destination_path, overwrite.value_or(false));
}

// Everything in the kit comes from the arguments, not from the session. The password is passed on
// whatever include_password says; the flag travels beside it.
Result<void> export_recovery_kit(std::string path, std::string email, SecretString secret_key, std::string server_url,
                                 bool include_password, std::optional<SecretString> password,
                                 std::optional<bool> overwrite) {
  return account::export_recovery_kit_cmd(path, email, secret_key.view(), server_url, include_password,
                                          view_of(password), overwrite.value_or(false));
}

}  // namespace pemberdax::commands::ops
