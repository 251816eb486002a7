// Creating a cloud account and signing in to one. The slow part (key
// derivation, SRP, the first upload) runs without the session mutex; the
// session is changed afterwards only when nobody signed in, out or locked
// meanwhile.

#include "operations.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/cloud/account.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::commands::ops {

namespace {

constexpr std::string_view kDeviceName = "Pemberdax Desktop";
constexpr std::string_view kRegistrationRaced = "Session changed while registration was in flight";
constexpr std::string_view kLoginRaced =
    "Sessao invalidada durante o login (logout ou troca de conta). Tente novamente.";

// What a slow step compares the session with when it comes back.
struct Snapshot {
  // All five fields take part in the comparison, so a step is stale when either generation moved,
  // even if path, email and server still read the same.
  std::uint64_t auth_generation = 0;
  std::uint64_t plaintext_generation = 0;
  std::optional<std::filesystem::path> vault_path;
  std::optional<std::string> email;
  std::optional<std::string> server_url;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The caller holds the session lock. The strings and the path are copied, so the result stays
// usable after the guard is gone.
Snapshot snapshot_of(const session::SessionState& s) {
  return {s.auth_generation, s.plaintext_generation, s.vault_path, s.email, s.server_url};
}

// The given path unless blank, else the session's, else the default file.
std::filesystem::path chosen_vault_path(const std::optional<std::string>& given, const Snapshot& snap) {
  // Trimming serves the blank test alone: "   " falls through to the session's path, while a path
  // with other text is used exactly as given, outer spaces included.
  if (given && !trim_unicode(*given).empty()) return *given;
  if (snap.vault_path) return *snap.vault_path;
  return storage::default_vault_path();
}

// Failures to keep the sign-in on the device are not the command's: the
// session holds it, and the next sign-in stores it again.
void remember_sign_in(const session::SessionServices& sv, platform::DeviceSecretStore& device, std::string_view email,
                      const SecretString& access_token, const std::optional<SecretString>& refresh_token,
                      const SecretString& secret_key) {
  (void)device.store_access_token(email, access_token.view());
  // A sign-in that brought no refresh token writes none, which leaves whatever the store holds
  // under this email as it is.
  if (refresh_token) (void)device.store_refresh_token(email, refresh_token->view());
  (void)sv.secrets.store_secret_key(email, secret_key.view());
}

}  // namespace

// Works in three stages: note the session under its lock, create the account without it, then lock
// again and go on only if nothing in the snapshot differs. The file and the device id are written
// before the session changes, so a failure in either returns with the session as it was.
Result<SecretString> register_user(Session& session, std::string email, SecretString password,
                                   SecretString secret_key, std::string server_url,
                                   std::optional<std::string> vault_path, bool save_recovery_kit,
                                   bool include_master_password, platform::DeviceSecretStore& device) {
  const session::SessionServices& sv = session.services();
  Snapshot before;
  {
    // The block ends the guard's life, so the mutex is free during key derivation and network
    // calls.
    session::SessionGuard g = PDX_TRY(session.lock());
    before = snapshot_of(g.state());
  }
  // Taken from the snapshot rather than the live session; the later equality check proves that the
  // session's own path is still the one chosen here.
  const std::filesystem::path path = chosen_vault_path(vault_path, before);

  cloud::AccountRegistrationRequest request;
  request.email = email;
  request.password = password;
  // Copied, not moved, because the parameter itself is returned at the end.
  request.secret_key = secret_key;
  request.server_url = server_url;
  // Each registration gets a fresh id, which is stored only once the account and the local vault
  // file exist. The login functions instead load or create the id kept for the email.
  request.device_id = new_uuid_v4(sv.random);
  request.device_name = std::string(kDeviceName);
  // Without a kit, include_master_password has no effect.
  if (save_recovery_kit) request.recovery_kit = cloud::RecoveryKitOption{include_master_password};
  cloud::AccountContext ctx;
  ctx.client.random = &sv.random;
  ctx.clock = &sv.clock;
  cloud::AccountLoginResult made = PDX_TRY(cloud::create_account(std::move(request), ctx));

  // This guard lives to the end of the function, so the comparison, the file write and the session
  // update are one step to anyone else who takes the lock.
  session::SessionGuard g = PDX_TRY(session.lock());
  session::SessionState& s = g.state();
  // Refusing here leaves the local file and the session untouched, although create_account has
  // already succeeded.
  if (snapshot_of(s) != before) return fail(std::string(kRegistrationRaced));
  // Must come before the bundle takes the container and the key by move.
  PDX_TRY_VOID(storage::create_local_vault_if_absent(path, made.container, made.account_key, {sv.files, sv.random}));
  PDX_TRY_VOID(device.store_device_id(made.email, made.device_id));

  session::UnlockedBundle bundle;
  bundle.container = std::move(made.container);
  bundle.vault = std::move(made.vault);
  bundle.key = std::move(made.account_key);
  session::adopt_unlocked_vault(s, sv.monotonic, path, std::move(bundle), made.email, true);
  s.server_url = made.server_url;
  s.access_token = made.access_token;
  s.secret_key = made.secret_key;
  s.last_cloud_auth_at = sv.monotonic.now();
  remember_sign_in(sv, device, made.email, made.access_token, made.refresh_token, made.secret_key);
  // The reply is the key as the user typed it, not its normalised form.
  return secret_key;
}

// Signs in without opening or writing a vault file. That is why the later check covers the auth
// generation and the email, and a changed vault path alone does not refuse the result.
Result<void> login_user(Session& session, std::string email, SecretString password,
                        std::optional<SecretString> secret_key, std::string server_url,
                        platform::DeviceSecretStore& device) {
  const session::SessionServices& sv = session.services();
  std::uint64_t auth_generation = 0;
  session::KeySources sources;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    auth_generation = g->auth_generation;
    sources = session::key_sources_of(g.state());
  }
  // A view into the secret_key parameter, which must therefore stay unmoved until the key is
  // resolved. A blank key counts as not given, so the session's or the stored key may be used.
  std::optional<std::string_view> given;
  if (secret_key && !trim_unicode(secret_key->view()).empty()) given = secret_key->view();
  const SecretString key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, given, sources.session_email,
                                                                     sources.session_secret_key));
  // Comes before the stored tokens are deleted and before any request, so a malformed key costs
  // the user nothing already saved.
  PDX_TRY_VOID(crypto::validate_secret_key(key.view()));
  (void)device.delete_stored_access_token(email);
  (void)device.delete_stored_refresh_token(email);
  const std::string device_id = PDX_TRY(sv.secrets.load_or_create_device_id(email));

  cloud::ApiClient client = sv.make_client(server_url);
  cloud::LoginFinishResponse login =
      PDX_TRY(client.api_login(email, password.view(), key.view(), device_id, kDeviceName));

  session::SessionGuard g = PDX_TRY(session.lock());
  session::SessionState& s = g.state();
  // A session with no email accepts any account as long as the generation held: 4 before and 4 now
  // passes, 4 before and 5 now is refused even for the same email.
  if (s.auth_generation != auth_generation || (s.email && !session::same_account_email(*s.email, email)))
    return fail(std::string(kLoginRaced));
  s.email = email;
  s.server_url = std::move(server_url);
  // The token and the key are copied because remember_sign_in still reads them below; server_url
  // has its last use above and is moved.
  s.access_token = login.token;
  s.secret_key = key;
  s.last_cloud_auth_at = sv.monotonic.now();
  s.last_activity = sv.monotonic.now();
  remember_sign_in(sv, device, email, login.token, login.refresh_token, key);
  return {};
}

Result<JsonText> login_and_sync_vault(AppHandle&, Session& session, std::string email, SecretString password,
                                      std::optional<SecretString> secret_key, std::string server_url,
                                      std::optional<std::string> vault_path, platform::DeviceSecretStore& device) {
  const session::SessionServices& sv = session.services();
  Snapshot before;
  session::KeySources sources;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    before = snapshot_of(g.state());
    sources = session::key_sources_of(g.state());
  }
  const std::filesystem::path path = chosen_vault_path(vault_path, before);
  std::optional<std::string_view> given;
  if (secret_key && !trim_unicode(secret_key->view()).empty()) given = secret_key->view();
  const SecretString key = PDX_TRY(session::resolve_login_secret_key(sv.secrets, email, given, sources.session_email,
                                                                     sources.session_secret_key));
  PDX_TRY_VOID(crypto::validate_secret_key(key.view()));
  (void)device.delete_stored_access_token(email);
  (void)device.delete_stored_refresh_token(email);

  // The local file takes part in the merge when it can be read; its bytes
  // are what the replacement later checks the file against.
  std::optional<std::string> local_bytes;
  // Set together with local_bytes or not at all: a file that cannot be read or parsed leaves both
  // empty, and the sign-in goes on without a local side.
  std::optional<model::EncryptedVaultContainer> local;
  if (auto bytes = storage::read_vault_file_bytes(path, {sv.files, sv.random})) {
    if (auto parsed = model::encrypted_vault_container_from_slice(*bytes)) {
      local_bytes = std::move(*bytes);
      local = std::move(*parsed);
    }
  }

  cloud::AccountLoginRequest request;
  request.email = email;
  request.password = password;
  request.secret_key = key;
  request.server_url = server_url;
  request.device_id = PDX_TRY(sv.secrets.load_or_create_device_id(email));
  request.device_name = std::string(kDeviceName);
  // Empty when there was no usable local file.
  request.local_container = local;
  cloud::AccountContext ctx;
  ctx.client.random = &sv.random;
  ctx.clock = &sv.clock;
  cloud::AccountLoginResult merged = PDX_TRY(cloud::login_account(std::move(request), ctx));

  model::Vault reply;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    session::SessionState& s = g.state();
    // The whole snapshot counts here, since the merge rests on the file at the path chosen from
    // it.
    if (snapshot_of(s) != before) return fail("Session changed while login and sync was in flight");
    // The bytes decide how the file is written: if the file held A when read and holds B by now,
    // the replacement has A to compare with and can notice the change.
    if (local_bytes) {
      PDX_TRY_VOID(storage::replace_local_vault_if_unchanged(path, *local_bytes, merged.container, merged.account_key,
                                                             {sv.files, sv.random}));
    } else {
      PDX_TRY_VOID(storage::create_local_vault_if_absent(path, merged.container, merged.account_key,
                                                         {sv.files, sv.random}));
    }
    // Copied before the bundle takes the vault by move; afterwards merged.vault no longer holds
    // the content to reply with.
    reply = merged.vault;
    session::UnlockedBundle bundle;
    bundle.container = std::move(merged.container);
    bundle.vault = std::move(merged.vault);
    bundle.key = std::move(merged.account_key);
    bundle.from_cloud = true;
    session::adopt_unlocked_vault(s, sv.monotonic, path, std::move(bundle), merged.email, true);
    s.server_url = merged.server_url;
    s.access_token = merged.access_token;
    s.secret_key = merged.secret_key;
    s.last_cloud_auth_at = sv.monotonic.now();
    // Still under the lock, so another sign-in that waits for it cannot mix its tokens with these.
    remember_sign_in(sv, device, merged.email, merged.access_token, merged.refresh_token, merged.secret_key);
  }
  (void)app::emit_unit_event(sv.events, session::kEventVaultUnlocked);
  // Runs after the guard's block has closed, as do the event and the building of the reply, so
  // none of them holds up other users of the session.
  session.schedule_background_sync();
  return vault_reply(std::move(reply));
}

}  // namespace pemberdax::commands::ops
