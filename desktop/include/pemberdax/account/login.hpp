#pragma once

// Signing in to a cloud account, creating one, and signing out. The SRP
// exchanges, downloads and merges run without the session mutex; each
// command then locks the session again and stores its result only when the
// session did not change under it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kSessionInvalidatedDuringLogin =
    "Sessao invalidada durante o login (logout ou troca de conta). Tente novamente.";
inline constexpr std::string_view kSessionChangedDuringLoginAndSync =
    "Session changed while login and sync was in flight";
// Registration creates a new vault file; with one at the path already it is
// refused before the account is made on the server (kind vault_exists).
inline constexpr std::string_view kLocalVaultExistsAtRegistration =
    "A vault already exists on this device. Unlock it and sign in to its account, or choose another vault file "
    "to create a new account.";
inline constexpr std::string_view kSessionChangedDuringRegistration =
    "Session changed while registration was in flight";

// The sign-in step of every login, with the session mutex held: e-mail,
// server and token, the Secret Key, the sign-in time, and the tokens and
// Secret Key on this device (store failures ignored).
void establish_cloud_session(CloudAccount& account, session::SessionState& state, std::string_view email,
                             std::string_view server_url, std::string_view access_token,
                             std::optional<std::string_view> refresh_token, std::string_view secret_key);

// Signs in without touching the vault.
Result<void> login_user_cmd(CloudAccount& account, std::string_view email, std::string_view password,
                            std::optional<std::string_view> secret_key, std::string_view server_url);

struct LoginAndSyncOutcome {
  model::Vault vault;
  // Set when a local vault file the account could not open was copied
  // aside before the cloud vault took its place.
  std::optional<std::filesystem::path> backup_path;
};

// Signs in, merges the cloud vault with the local file and unlocks it;
// emits "vault-unlocked" and starts one background sync.
Result<LoginAndSyncOutcome> login_and_sync(CloudAccount& account, std::string_view email, std::string_view password,
                                           std::optional<std::string_view> secret_key, std::string_view server_url,
                                           std::optional<std::string_view> path);
Result<model::Vault> login_and_sync_vault_cmd(CloudAccount& account, std::string_view email, std::string_view password,
                                              std::optional<std::string_view> secret_key, std::string_view server_url,
                                              std::optional<std::string_view> path);

// Creates the account and its first vault (file created, never replaced),
// signs in; replies with the Secret Key it was given.
Result<std::string> register_user_cmd(CloudAccount& account, std::string_view email, std::string_view password,
                                      std::string_view secret_key, std::string_view server_url,
                                      std::optional<std::string_view> vault_path, bool save_recovery_kit,
                                      bool include_master_password_in_recovery);

// Signs out and locks; the account's stored tokens go, its Secret Key and
// device identifier stay.
Result<void> logout_cmd(CloudAccount& account);

}  // namespace pemberdax::account
