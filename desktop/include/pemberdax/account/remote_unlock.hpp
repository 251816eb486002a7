#pragma once

// Opening the vault with the master password where the cloud copy may have
// to stand in for the local one. The local copy always wins when there is
// one; the cloud is asked for the vault only when none exists at all (held
// or on disk) and the caller allows a pull. With a local copy the cloud
// sign-in is brought up on a worker thread while the key is derived.

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kLocalVaultBlocked = "LOCAL_VAULT_BLOCKED:";
inline constexpr std::string_view kLocalVaultUnreadable = "Local vault file exists but could not be read or parsed";
inline constexpr std::string_view kNoLocalVaultNoPull = "No local vault and remote pull not requested";
inline constexpr std::string_view kSessionChangedBeforeRemoteUnlock = "Session changed before remote unlock started";
inline constexpr std::string_view kSessionChangedDuringRemoteUnlock =
    "Vault session changed while remote unlock was in flight";
inline constexpr std::string_view kCloudAuthThreadPanicked = "Cloud auth thread panicked";
inline constexpr std::string_view kDesktopNotSignedIn = "desktop is not signed in";
inline constexpr std::string_view kDesktopMissingServerUrl = "desktop cloud session is missing server url";

// The cloud sign-in running beside an unlock; its result once it ends.
using CloudLoginWorker = std::shared_future<Result<void>>;

struct UnlockOutcome {
  std::optional<CloudLoginWorker> worker;  // started only with a local copy and a stale sign-in
  model::Vault vault;
  bool no_sync = false;  // the vault was just taken from the cloud copy
};

// The held container, else what the file at the path holds (nothing when
// nothing is there or it does not read as a container).
std::optional<model::EncryptedVaultContainer> local_container_or_file(
    CloudAccount& account, const std::optional<model::EncryptedVaultContainer>& held,
    const std::filesystem::path& vault_path);

Result<UnlockOutcome> remote_aware_unlock(CloudAccount& account, std::string_view email,
                                          std::optional<std::string_view> password,
                                          std::optional<std::string_view> secret_key, std::string_view server_url,
                                          const std::filesystem::path& vault_path, bool pull);

// Waits for the worker; its error, or "Cloud auth thread panicked".
Result<void> join_cloud_login_worker(const CloudLoginWorker& worker);

// Arranges the sync after an unlock and gives back its vault.
model::Vault start_post_unlock_sync(CloudAccount& account, UnlockOutcome outcome);

// The command's body: resolves path and Secret Key, unlocks, emits
// "vault-unlocked" and arranges the sync.
Result<model::Vault> unlock_cloud_vault(CloudAccount& account, std::string_view email, std::string_view password,
                                        std::string_view server_url, std::optional<std::string_view> path);
inline Result<model::Vault> unlock_cloud_vault_cmd(CloudAccount& account, std::string_view email,
                                                   std::string_view password, std::string_view server_url,
                                                   std::optional<std::string_view> path) {
  return unlock_cloud_vault(account, email, password, server_url, path);
}

// The bridge's unlock with the signed-in account; the e-mail. Without an
// application (`with_app` false) it waits for the cloud sign-in and
// reports its failure.
Result<std::string> bridge_unlock_vault(CloudAccount& account, bool with_app, std::string_view password);

}  // namespace pemberdax::account
