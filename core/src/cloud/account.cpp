/*
 * Signs a user in to the sync server, or registers an account and then signs in to it, and returns
 * the tokens, account key, decrypted vault and container together. Login takes the server's vault
 * whole unless a local container opens with the same credentials; then the two are merged and the
 * result is pushed if the merge calls for it. Registration prepares the vault and the SRP verifier
 * locally before any request, and uploads its vault only where the server has no content yet. The
 * vault calls need the token that api_login leaves in the client, so they must follow it on the
 * same client object.
 */
#include "pemberdax/cloud/account.hpp"

#include <fmt/format.h>

#include <array>

#include "pemberdax/audit/recovery_kit.hpp"
#include "pemberdax/cloud/srp.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::cloud {

namespace {

// A null clock in the context means the system clock. What comes back is a reference, so a clock
// supplied by the caller must outlive the whole flow.
const Clock& clock_of(const AccountContext& ctx) { return ctx.clock ? *ctx.clock : system_clock(); }
RandomSource& random_of(const AccountContext& ctx) { return ctx.client.random ? *ctx.client.random : system_random(); }

// The tokens are taken from `fin`, so the result carries the session of the login just made.
// Container, vault and key arrive by value and are moved in.
AccountLoginResult make_result(std::string_view email, std::string_view server_url, const SecretString& secret_key,
                               std::string_view device_id, const LoginFinishResponse& fin,
                               model::EncryptedVaultContainer container, model::Vault vault, crypto::AccountKey key) {
  AccountLoginResult r;
  r.email = std::string(email);
  r.server_url = std::string(server_url);
  r.secret_key = secret_key;
  r.device_id = std::string(device_id);
  r.access_token = fin.token;
  r.container = std::move(container);
  r.vault = std::move(vault);
  r.refresh_token = fin.refresh_token;
  r.account_key = std::move(key);
  return r;
}

}  // namespace

// Needs a client that is already logged in, since the download route requires the access token.
Result<OpenedRemoteVault> open_remote_vault_after_login(ApiClient& client, std::string_view email,
                                                        std::string_view password, std::string_view secret_key,
                                                        const Clock& clock) {
  model::EncryptedVaultContainer container = PDX_TRY(client.api_download_vault_fwd());
  // The key is unlocked before the ciphertext is looked at, so wrong credentials fail here even
  // when the account has no vault content.
  crypto::AccountKey key = PDX_TRY(crypto::unlock_account_key(email, password, secret_key, container));
  model::Vault vault;
  if (!container.ciphertext.empty()) {
    vault = PDX_TRY(storage::decrypt_vault(container.ciphertext, container.nonce, key, clock));
  } else if (container.server_revision == 0) {
    vault = storage::new_empty_vault(clock);
  } else {
    // A server that has accepted uploads but hands back nothing must not
    // make us start an empty vault over the real one.
    return fail(fmt::format("The server's vault at revision {} has no content", container.server_revision),
                ErrorKind::invalid_input);
  }
  return OpenedRemoteVault{std::move(container), std::move(key), std::move(vault)};
}

// The returned copy carries the revision the server assigned. A later upload must start from that
// copy, because the container's revision is sent as the expected one.
Result<model::EncryptedVaultContainer> upload_new_vault_container(ApiClient& client,
                                                                  const model::EncryptedVaultContainer& container) {
  const std::uint64_t revision = PDX_TRY(client.api_upload_vault(container, std::nullopt));
  model::EncryptedVaultContainer out = container;
  out.server_revision = revision;
  return out;
}

Result<AccountLoginResult> login_account(AccountLoginRequest request, const AccountContext& ctx) {
  const Clock& clock = clock_of(ctx);
  SyncContext sync{random_of(ctx), clock};
  sync.replica_id = request.device_id;
  // These views point into `request`, so its members must not be moved from while the views are in
  // use.
  const std::string_view email = request.email;
  const std::string_view password = request.password.view();
  const std::string_view secret_key = request.secret_key.view();

  // A malformed secret key is refused before any network traffic.
  PDX_TRY_VOID(crypto::validate_secret_key(secret_key));
  ApiClient client(request.server_url, ctx.client);
  const LoginFinishResponse fin =
      PDX_TRY(client.api_login(email, password, secret_key, request.device_id, request.device_name));

  std::optional<crypto::AccountKey> local_key;
  if (request.local_container) {
    // A local file the credentials do not open is simply left aside.
    if (auto k = crypto::unlock_account_key(email, password, secret_key, *request.local_container)) {
      local_key = std::move(*k);
    }
  }
  // Without a local key there is nothing to merge, and the server's vault is returned as it
  // stands.
  if (!local_key) {
    OpenedRemoteVault opened = PDX_TRY(open_remote_vault_after_login(client, email, password, secret_key, clock));
    return make_result(email, request.server_url, request.secret_key, request.device_id, fin,
                       std::move(opened.container), std::move(opened.vault), std::move(opened.account_key));
  }

  const model::EncryptedVaultContainer& local_container = *request.local_container;
  // A local container without ciphertext counts as an empty vault and still goes through the
  // merge. Unlike a failed unlock above, a failed decrypt here ends the login.
  model::Vault local_vault =
      local_container.ciphertext.empty()
          ? storage::new_empty_vault(clock)
          : PDX_TRY(storage::decrypt_vault(local_container.ciphertext, local_container.nonce, *local_key, clock));
  PulledVault pulled =
      PDX_TRY(pull_and_merge_remote_vault(client, std::move(local_vault), local_container, *local_key, sync));
  if (!pulled.needs_upload) {
    return make_result(email, request.server_url, request.secret_key, request.device_id, fin,
                       std::move(pulled.container), std::move(pulled.vault), std::move(*local_key));
  }
  // A conflict now merges against the copy just pulled, which both sides hold.
  SyncContext after_pull = sync;
  // The base points into `pulled`, which therefore has to stay alive and unmoved until the push
  // has returned.
  if (pulled.server_copy) after_pull.base = &*pulled.server_copy;
  UploadedVault pushed =
      PDX_TRY(push_vault_with_conflict_retry(client, pulled.vault, pulled.container, *local_key, after_pull));
  return make_result(email, request.server_url, request.secret_key, request.device_id, fin, std::move(pushed.container),
                     std::move(pushed.vault), std::move(*local_key));
}

// Local work comes first: bad input, key derivation or encryption errors end the call before the
// server has been told of the account.
Result<AccountLoginResult> create_account(AccountRegistrationRequest request, const AccountContext& ctx) {
  const Clock& clock = clock_of(ctx);
  RandomSource& rng = random_of(ctx);
  const std::string_view email = request.email;
  const std::string_view password = request.password.view();
  const std::string_view secret_key = request.secret_key.view();

  PDX_TRY_VOID(crypto::validate_master_password(password));
  PDX_TRY_VOID(crypto::validate_secret_key(secret_key));
  crypto::NewVaultMaterial created =
      PDX_TRY(crypto::create_vault_container(email, password, secret_key, storage::new_empty_vault(clock), rng));

  if (request.recovery_kit) {
    // The master password goes into the kit entry only when the request asks for it; otherwise the
    // entry is built without it.
    const std::optional<std::string_view> included =
        request.recovery_kit->include_master_password ? std::optional<std::string_view>(password) : std::nullopt;
    created.vault.entries.push_back(audit::recovery_kit_entry(email, secret_key, request.server_url, included, clock));
    created.vault = storage::normalize_vault(std::move(created.vault), clock);
    // The container was sealed around an empty vault, so it has to be encrypted again once the
    // entry is added. The account key is unchanged, so the wrapped key and its nonce remain valid.
    crypto::EncryptedPayload payload = PDX_TRY(storage::encrypt_vault(created.vault, created.account_key, rng, clock));
    created.container.nonce = std::move(payload.nonce);
    created.container.ciphertext = std::move(payload.ciphertext);
  }

  std::array<std::uint8_t, kSrpSaltBytes> salt{};
  rng.fill(salt);
  RegisterRequest reg;
  reg.email = request.email;
  reg.account_id = created.container.account_id;
  reg.muk_salt = created.container.muk_salt;
  reg.kdf_params = created.container.kdf_params;
  reg.srp_salt = crypto::base64_encode(salt);
  // The verifier is computed over the raw salt bytes, while the request carries them in base64.
  // The 2 here must agree with srp_version below, or later logins would compute something else.
  reg.srp_verifier = PDX_TRY(srp_compute_verifier(email, password, secret_key, salt, 2));
  reg.srp_version = 2;
  reg.wrapped_account_key = created.container.wrapped_account_key;
  reg.wrap_nonce = created.container.wrap_nonce;
  reg.device_id = request.device_id;
  reg.device_name = request.device_name;

  bool existed = false;
  {
    ApiClient registration(request.server_url, ctx.client);
    // Asked before registering, so a server without SRP v2 never receives a version 2 verifier.
    PDX_TRY_VOID(registration.api_check_srp_capability());
    if (auto registered = registration.api_register(reg); !registered) {
      // The server says the account is there already: sign in to it.
      const Error& e = registered.error();
      if (e.kind() != ErrorKind::account_exists) return std::unexpected(e);
      existed = true;
    }
  }

  ApiClient client(request.server_url, ctx.client);
  auto login = client.api_login(email, password, secret_key, request.device_id, request.device_name);
  if (!login) {
    const Error& e = login.error();
    // The account exists on the server by now, so the message is wrapped to say that only the
    // automatic sign-in failed. Kind and status are kept for callers that branch on them.
    return fail(fmt::format("{}{}{}", kAutoLoginFailedPrefix, e.message(), kAutoLoginFailedSuffix), e.kind(),
                e.status());
  }
  const LoginFinishResponse& fin = *login;

  // In either case the server may hold a container with a different account key, so its key is
  // opened and used instead of the one created above.
  if (existed || fin.vault_provisioned) {
    OpenedRemoteVault opened = PDX_TRY(open_remote_vault_after_login(client, email, password, secret_key, clock));
    if (!opened.container.ciphertext.empty()) {
      return make_result(email, request.server_url, request.secret_key, request.device_id, fin,
                         std::move(opened.container), std::move(opened.vault), std::move(opened.account_key));
    }
    // The server holds the account but no vault: ours goes in under its key.
    crypto::EncryptedPayload payload = PDX_TRY(storage::encrypt_vault(created.vault, opened.account_key, rng, clock));
    // The server's salt, wrapped key and revision are kept. That revision is 0, because an empty
    // ciphertext at a higher one has already failed in open_remote_vault_after_login.
    model::EncryptedVaultContainer container = opened.container;
    container.nonce = std::move(payload.nonce);
    container.ciphertext = std::move(payload.ciphertext);
    auto uploaded = upload_new_vault_container(client, container);
    if (!uploaded) {
      // A conflict means another upload got in after our download. That vault is fetched and
      // returned, and ours is not forced over it.
      if (!is_sync_conflict_error(uploaded.error())) return std::unexpected(uploaded.error());
      OpenedRemoteVault again = PDX_TRY(open_remote_vault_after_login(client, email, password, secret_key, clock));
      return make_result(email, request.server_url, request.secret_key, request.device_id, fin,
                         std::move(again.container), std::move(again.vault), std::move(again.account_key));
    }
    return make_result(email, request.server_url, request.secret_key, request.device_id, fin, std::move(*uploaded),
                       std::move(created.vault), std::move(opened.account_key));
  }

  model::EncryptedVaultContainer uploaded = PDX_TRY(upload_new_vault_container(client, created.container));
  return make_result(email, request.server_url, request.secret_key, request.device_id, fin, std::move(uploaded),
                     std::move(created.vault), std::move(created.account_key));
}

}  // namespace pemberdax::cloud
