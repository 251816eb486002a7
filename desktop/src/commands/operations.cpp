#include "operations.hpp"

#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/session/environments.hpp"
#include "pemberdax/session/save.hpp"
#include "pemberdax/session/unlock.hpp"

namespace pemberdax::commands::ops {

Result<std::string> get_default_vault_path() { return session::get_default_vault_path_cmd(); }

Result<void> initialize_vault(Session& session, std::string path, SecretString password, SecretString secret_key) {
  return session::initialize_vault_cmd(session, path, password.view(), secret_key.view());
}

Result<std::string> set_aside_vault_file(Session& session, std::string path) {
  return session::set_aside_vault_file_cmd(session, path);
}

Result<std::string> vault_file_kind(Session& session, std::string path) {
  return session::vault_file_kind_cmd(session, path);
}

// The view holds the vault's texts: written as the reply, then wiped
// itself. The reply's text is the answer's (JsonText wipes it).
JsonText vault_reply(Session& session, model::Vault&& vault, std::optional<std::string_view> holder) {
  forms::VaultView view = forms::vault_view_from_vault(std::move(vault));
  model::WipeOnExit wipe_view{view};
  JsonText reply{std::string()};
  session::write_marked_view(session, view, reply.text, holder);
  return reply;
}

// The reply is written from the vault the session now holds: no copy of it
// is made.
Result<JsonText> unlock_vault(Session& session, std::string path, std::string email, SecretString password,
                              std::optional<SecretString> secret_key) {
  std::optional<std::string_view> key;
  if (secret_key) key = secret_key->view();
  JsonText reply{std::string()};
  PDX_TRY_VOID(session::unlock_vault_cmd(session, path, email, password.view(), key, &reply.text));
  return reply;
}

Result<bool> is_unlocked(Session& session) { return session::is_unlocked_cmd(session); }

// The session keeps what the page may not change (environments, key
// material, findings) and schedules the sync after its commit.
Result<forms::SaveVaultReply> save_vault(AppHandle&, Session& session, model::Vault vault,
                                         std::optional<std::string> base, std::optional<std::string> holder) {
  return forms::SaveVaultReply{PDX_TRY(session::save_vault_cmd(session, std::move(vault), base, holder))};
}

Result<std::optional<JsonText>> get_unlocked_vault(Session& session, std::optional<std::string> holder) {
  JsonText reply{std::string()};
  if (!PDX_TRY(session::write_held_view(session, reply.text, holder))) return std::optional<JsonText>();
  return std::optional<JsonText>(std::move(reply));
}

Result<std::optional<forms::SessionAccountReply>> get_session_account(Session& session) {
  auto account = PDX_TRY(session::session_account_cmd(session));
  if (!account) return std::optional<forms::SessionAccountReply>();
  forms::SessionAccountReply reply{std::move(account->email), std::nullopt};
  if (account->vault_path) reply.vault_path = account->vault_path->string();
  return std::optional<forms::SessionAccountReply>(std::move(reply));
}

// The session emits "vault-locked" through its own sink, which is the
// application's.
Result<void> lock_vault(AppHandle&, Session& session) { return session::lock_vault_cmd(session); }

Result<void> record_user_activity(Session& session) {
  session::record_user_activity_cmd(session);
  return {};
}

Result<forms::ProjectEnvironmentsReply> list_project_environments(Session& session) {
  return session::list_project_environments_cmd(session);
}

namespace {
// A page that acts on a listing after a sign-out holds a stale context like
// any other: the session's check reports the sign-out on its own (the only
// not-authenticated answer these two can give, since the check comes
// first), and the page is told to reload.
template <class T>
Result<T> stale_when_signed_out(Result<T> r) {
  if (!r && r.error().kind() == ErrorKind::not_authenticated)
    return fail(std::string(session::kSessionChangedReload), ErrorKind::stale_context);
  return r;
}
}  // namespace

Result<SecretString> reveal_environment_variable(Session& session, std::string id, std::string name,
                                                 forms::SessionContext expected) {
  return stale_when_signed_out(session::reveal_environment_variable_cmd(session, id, name, expected));
}

// The session schedules the sync after its commit.
Result<forms::EnvironmentMutationReply> mutate_project_environment(AppHandle&, Session& session,
                                                                   forms::EnvironmentMutation input,
                                                                   forms::SessionContext expected) {
  return stale_when_signed_out(session::mutate_project_environment_cmd(session, std::move(input), expected));
}

Result<SecretString> generate_secret_key() { return crypto::generate_secret_key_cmd(); }

// Only whether one is stored: the key itself is wiped at once.
Result<bool> has_stored_secret_key(std::string email, DeviceSecrets& secrets) {
  auto stored = PDX_TRY(secrets.load_stored_secret_key(email));
  return stored.has_value();
}

Result<bool> has_cloud_session(Session& session) { return session::has_cloud_session_cmd(session); }

}  // namespace pemberdax::commands::ops
