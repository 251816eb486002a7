/*
 * Turns an encrypted vault container into an account key and a readable vault, and makes them the
 * session's open vault. The unlock and create commands do the file and key work first, then lock
 * the session and pass an UnlockedBundle to adopt_unlocked_vault. A failure before that point
 * leaves the session's open vault as it was. unlock_container builds the same bundle for callers
 * that may already hold a key, taking the login secret from resolve_login_secret_key.
 */
#include "pemberdax/session/unlock.hpp"

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/save.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::session {

KeySources key_sources_of(const SessionState& state) {
  return KeySources{state.vault_key, state.email, state.secret_key};
}

Result<SecretString> resolve_login_secret_key(DeviceSecrets& secrets, std::string_view email,
                                              std::optional<std::string_view> secret_key_arg,
                                              const std::optional<std::string>& session_email,
                                              const std::optional<SecretString>& session_secret_key) {
  // The argument wins over the stored key. Trimming only decides whether it is blank; the text is
  // passed on as given.
  if (secret_key_arg && !trim_unicode(*secret_key_arg).empty()) return SecretString(*secret_key_arg);
  // A failed read ends the search here; only a successful read that finds nothing goes on to the
  // session's key.
  std::optional<SecretString> stored = PDX_TRY(secrets.load_stored_secret_key(email));
  if (stored) return std::move(*stored);
  // The session's key serves only the same account, since another account's key could not open
  // this container. Storing it for next time is a convenience: a failure there is ignored because
  // the key in hand is enough.
  if (session_email && same_account_email(*session_email, email) && session_secret_key &&
      !trim_unicode(session_secret_key->view()).empty()) {
    (void)secrets.store_secret_key(email, session_secret_key->view());
    return *session_secret_key;
  }
  return fail(std::string(kMissingSecretKeyOnDevice), ErrorKind::not_signed_in);
}

Result<UnlockedBundle> unlock_container(DeviceSecrets& secrets, KeySources sources,
                                        std::optional<std::string_view> password, std::string_view email,
                                        std::optional<std::string_view> secret_key_arg,
                                        model::EncryptedVaultContainer container, bool from_cloud, const Clock& clock) {
  UnlockedBundle bundle;
  // A held key is reused only for a container that did not come from the cloud. A cloud container
  // goes through the password and secret key even when the session is unlocked.
  if (sources.held_key && !from_cloud) {
    bundle.key = std::move(*sources.held_key);
  } else {
    // The unused key is let go before anything below can fail.
    sources.held_key.reset();
    if (!password) return fail(std::string(kMasterPasswordRequired), ErrorKind::invalid_input);
    const SecretString secret_key = PDX_TRY(
        resolve_login_secret_key(secrets, email, secret_key_arg, sources.session_email, sources.session_secret_key));
    bundle.key = PDX_TRY(crypto::unlock_account_key(email, *password, secret_key.view(), container));
  }
  // decrypt_vault normalises on the way.
  bundle.vault = PDX_TRY(storage::decrypt_vault(container, bundle.key, clock));
  // Moved only now, because both the key unlock and the decryption read the container.
  bundle.container = std::move(container);
  bundle.from_cloud = from_cloud;
  return bundle;
}

void adopt_unlocked_vault(SessionState& state, const MonotonicClock& monotonic, std::filesystem::path path,
                          UnlockedBundle bundle, std::string_view account, bool store_email) {
  // Must run before the email is replaced below, since it compares the old account with the new
  // one. It relies on has_cloud_session implying that an email is set.
  if (state.has_cloud_session() && !same_account_email(*state.email, account)) {
    (void)clear_cloud_session(state);
  }
  state.vault_path = std::move(path);
  state.vault_container = std::move(bundle.container);
  state.vault_key.reset();
  state.vault_key.emplace(std::move(bundle.key));
  // The old vault is dropped before the new one takes its place, so the two never share the slot.
  drop_vault(state.vault);
  state.vault.emplace(std::move(bundle.vault));
  // Without store_email this step leaves the session's email alone, as for a new local vault,
  // whose account name is only a fixed label.
  if (store_email) state.email = std::string(account);
  // Opening a vault counts as activity, so idle time is measured from here.
  state.last_activity = monotonic.now();
}

Result<void> unlock_vault_cmd(Session& session, const std::filesystem::path& path, std::string_view email,
                              std::string_view password, std::optional<std::string_view> secret_key,
                              std::string* view) {
  const SessionServices& sv = session.services();
  // Read before the session is locked, so a missing or damaged file costs no wait for the lock.
  model::EncryptedVaultContainer container = PDX_TRY(storage::read_vault_file(path, {sv.files, sv.random}));

  SecretString chosen;
  // Unlike resolve_login_secret_key, a given key is used even when blank, and the session's own
  // key is not tried.
  if (secret_key) {
    chosen.assign(*secret_key);
  } else {
    Result<std::optional<SecretString>> stored = sv.secrets.load_stored_secret_key(email);
    // A failed read and an empty store get the same answer, secret_key_missing, so the caller has
    // one case in which to ask for the key.
    if (!stored || !*stored) return fail(std::string(kSecretKeyRequiredToUnlock), ErrorKind::secret_key_missing);
    chosen = std::move(**stored);
  }

  UnlockedBundle bundle;
  bundle.key = PDX_TRY(crypto::unlock_account_key(email, password, chosen.view(), container));
  bundle.vault = PDX_TRY(storage::decrypt_vault(container, bundle.key, sv.clock));
  bundle.container = std::move(container);

  // Locked only once decryption has succeeded: a wrong password leaves an already open vault open.
  SessionGuard g = PDX_TRY(session.lock());
  adopt_unlocked_vault(g.state(), sv.monotonic, path, std::move(bundle), email, true);
  // The page is shown the vault as held, attachment deletes finished.
  (void)finish_attachment_deletes(g);
  // A null view means the caller does not want the vault's text.
  if (view != nullptr) write_held_view(g, *view);
  return {};
}

Result<void> initialize_vault_cmd(Session& session, const std::filesystem::path& path, std::string_view password,
                                  std::string_view secret_key) {
  const SessionServices& sv = session.services();
  // Both secrets are checked before any key or file is made, so a rejected one leaves nothing on
  // disk.
  PDX_TRY_VOID(crypto::validate_master_password(password));
  PDX_TRY_VOID(crypto::validate_secret_key(secret_key));
  crypto::NewVaultMaterial made = PDX_TRY(crypto::create_vault_container(
      kLocalAccountName, password, secret_key, storage::new_empty_vault(sv.clock), sv.random));
  const storage::StorageContext st{sv.files, sv.random};
  if (auto created = storage::create_local_vault_if_absent(path, made.container, made.account_key, st); !created) {
    // "A vault exists" would send the person to open a file that is none.
    if (created.error().kind() == ErrorKind::vault_exists) {
      // The file is read again only to tell a real vault from some other file. If it reads well,
      // or fails in another way, the first vault_exists error is returned.
      if (auto there = storage::read_vault_file(path, st); !there && there.error().kind() == ErrorKind::not_a_vault)
        return std::unexpected(there.error());
    }
    return created;
  }

  // The session adopts the vault only after its file was created, so it does not hold one that was
  // never written.
  SessionGuard g = PDX_TRY(session.lock());
  UnlockedBundle bundle;
  bundle.container = std::move(made.container);
  bundle.key = std::move(made.account_key);
  bundle.vault = std::move(made.vault);
  adopt_unlocked_vault(g.state(), sv.monotonic, path, std::move(bundle), kLocalAccountName, false);
  return {};
}

Result<std::string> set_aside_vault_file_cmd(Session& session, const std::filesystem::path& path) {
  const SessionServices& sv = session.services();
  // The current time goes along with the path; the reply is where the file now lies.
  std::filesystem::path aside = PDX_TRY(storage::set_aside_vault_file(path, sv.clock.now(), {sv.files, sv.random}));
  return aside.string();
}

// Answers from the container alone, with no password. A missing file and a file that is no vault
// are answers here, not errors; other read failures are passed on.
Result<std::string> vault_file_kind_cmd(Session& session, const std::filesystem::path& path) {
  const SessionServices& sv = session.services();
  Result<model::EncryptedVaultContainer> read = storage::read_vault_file(path, {sv.files, sv.random});
  if (!read) {
    if (read.error().kind() == ErrorKind::not_found) return std::string("absent");
    if (read.error().kind() == ErrorKind::not_a_vault) return std::string("not_a_vault");
    return std::unexpected(read.error());
  }
  // Only a service gives a container a revision; a local vault keeps 0.
  return std::string(read->server_revision > 0 ? "cloud" : "local");
}

}  // namespace pemberdax::session
