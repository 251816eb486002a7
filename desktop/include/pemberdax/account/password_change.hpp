#pragma once

// Changing the master password of the unlocked account. The account key
// stays; it is wrapped again under a key from the new password, the vault
// is re-encrypted, and a new SRP verifier is made. Signed in, the server is
// updated first (after proving the current password); a lost reply is
// settled by comparing the server's copy with what was sent. Then the local
// file is rewritten, coping with a file that changed meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kNoContainer = "No container";
inline constexpr std::string_view kPasswordChangedSessionChanged =
    "Password changed on server, but this vault session changed; unlock again to load the latest local vault.";
inline constexpr std::string_view kPasswordChangedRecoveryPrefix =
    "Password changed on server, but local vault needs recovery: ";
inline constexpr std::string_view kPasswordChangedOtherAccount =
    "Password changed on server, but a different local account now occupies this path; restore this device "
    "before continuing.";
inline constexpr std::string_view kPasswordChangedCannotOpen =
    "Password changed on server, but the latest local vault cannot be opened with this Account Key; restore this "
    "device before continuing.";
inline constexpr std::string_view kPasswordChangedKeptChanging =
    "Password changed on server, but the local vault kept changing; lock and unlock to recover its latest edits.";

struct PasswordUpdateOutcome {
  std::uint64_t revision = 0;
  std::optional<SecretString> access_token;
  std::optional<SecretString> refresh_token;
  // The reply was lost but the server shows the change: the tokens of
  // before may be gone, so the user signs in again.
  bool sign_in_again = false;
};

// Each update goes out on a client of its own (`make_client`): on a
// reused connection that closes unanswered the HTTP client sends a request
// again by itself, and a second update would spend the step-up proof twice.
Result<PasswordUpdateOutcome> update_password_on_server(cloud::ApiClient& client,
                                                        const session::ApiClientFactory& make_client,
                                                        std::string_view email, std::string_view current_password,
                                                        std::string_view secret_key,
                                                        cloud::UpdatePasswordRequest& request,
                                                        const model::EncryptedVaultContainer& new_container);

struct LocalRekeyOutcome {
  model::EncryptedVaultContainer container;
  model::Vault vault;
  bool sync_needed = false;
};

Result<LocalRekeyOutcome> rekey_local_vault(CloudAccount& account, const std::filesystem::path& path,
                                            const model::EncryptedVaultContainer& expected,
                                            const model::EncryptedVaultContainer& new_container,
                                            const crypto::AccountKey& key, const model::Vault& vault);

struct PasswordChangeOutcome {
  bool sign_in_again = false;  // the session's cloud token was dropped
};

Result<PasswordChangeOutcome> change_master_password(CloudAccount& account, std::string_view email,
                                                     std::string_view current_password, std::string_view new_password,
                                                     std::optional<std::string_view> secret_key,
                                                     std::string_view server_url);
inline Result<void> change_master_password_cmd(CloudAccount& account, std::string_view email,
                                               std::string_view current_password, std::string_view new_password,
                                               std::optional<std::string_view> secret_key,
                                               std::string_view server_url) {
  auto r = change_master_password(account, email, current_password, new_password, secret_key, server_url);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace pemberdax::account
