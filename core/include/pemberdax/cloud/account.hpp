#pragma once

// The account flows of the vault engine: signing in to an existing cloud
// account (merging with a local vault the same credentials open) and
// creating a new one with its first vault on the server; and the two vault
// steps they share. They touch neither files nor session state.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::cloud {

struct OpenedRemoteVault {
  model::EncryptedVaultContainer container;  // the server's copy as downloaded
  crypto::AccountKey account_key;
  model::Vault vault;
};

// Downloads the server's copy, unwraps its account key and decrypts it. A
// copy without ciphertext at revision 0 means no vault yet and gives a vault
// holding only the default vault record; without ciphertext at a later
// revision it fails rather than start over.
Result<OpenedRemoteVault> open_remote_vault_after_login(ApiClient& client, std::string_view email,
                                                        std::string_view password, std::string_view secret_key,
                                                        const Clock& clock = system_clock());

// Uploads without a public key; the result is the container with the
// server's new revision.
Result<model::EncryptedVaultContainer> upload_new_vault_container(ApiClient& client,
                                                                  const model::EncryptedVaultContainer& container);

struct AccountLoginRequest {
  std::string email;
  SecretString password;
  SecretString secret_key;
  std::string server_url;
  std::string device_id;
  std::string device_name;
  // The vault file's container when it could be read.
  std::optional<model::EncryptedVaultContainer> local_container;
};

struct RecoveryKitOption {
  bool include_master_password = false;
};

struct AccountRegistrationRequest {
  std::string email;
  SecretString password;
  SecretString secret_key;
  std::string server_url;
  std::string device_id;
  std::string device_name;
  std::optional<RecoveryKitOption> recovery_kit;
};

struct AccountLoginResult {
  std::string email;
  std::string server_url;
  SecretString secret_key;
  std::string device_id;
  SecretString access_token;
  model::EncryptedVaultContainer container;
  model::Vault vault;
  std::optional<SecretString> refresh_token;
  crypto::AccountKey account_key;
};

// What the flows draw on: the clients' settings (time-out, trust anchors,
// random source), and the clock of new records.
struct AccountContext {
  ApiClientOptions client;
  const Clock* clock = nullptr;  // null: the system clock
};

Result<AccountLoginResult> login_account(AccountLoginRequest request, const AccountContext& ctx = {});
Result<AccountLoginResult> create_account(AccountRegistrationRequest request, const AccountContext& ctx = {});

// The message of a login that failed right after the account was created.
inline constexpr std::string_view kAutoLoginFailedPrefix = "Conta criada mas o login automático falhou: ";
inline constexpr std::string_view kAutoLoginFailedSuffix = ". Entre de novo com o mesmo email, senha e Secret Key.";

}  // namespace pemberdax::cloud
