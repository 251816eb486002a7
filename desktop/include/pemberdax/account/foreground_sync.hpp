#pragma once

// The two syncs the user waits for: re-opening the vault with the master
// password (or, without one, using the key the open vault holds) and
// syncing it once (`sync_vault_cmd`), and replacing the local
// vault file by the cloud copy after copying the old file aside
// (`replace_local_vault_from_remote_cmd`). Both hold the session mutex only
// briefly and check the session before they write anything.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kNoVaultLoaded = "No vault loaded";
inline constexpr std::string_view kSessionChangedBeforeCloudSync = "Vault session changed before cloud sync started";
inline constexpr std::string_view kLockedDuringCloudSync = "Vault was locked while cloud sync was in flight";
inline constexpr std::string_view kSessionChangedDuringCloudSync =
    "Vault session changed while cloud sync was in flight";
inline constexpr std::string_view kSessionChangedDuringReplacement =
    "Session changed while remote replacement was in flight";

Result<model::Vault> foreground_sync(CloudAccount& account, std::string_view email,
                                     std::optional<std::string_view> password,
                                     std::optional<std::string_view> secret_key, std::string_view server_url,
                                     const std::filesystem::path& vault_path, bool pull);

// The session holds this account's vault open at that path.
bool holds_vault_for(CloudAccount& account, std::string_view email, std::string_view server_url,
                     const std::filesystem::path& vault_path);

// The sync without the password (the page's focus sync): for a vault the
// session holds open for that account, server and path, one pass of the
// background sync on this thread with the held key, asking the server for
// its revision afresh; the vault as the session holds it after. Anything
// else must be opened with the password first.
Result<model::Vault> sync_held_vault(CloudAccount& account, std::string_view email, std::string_view server_url,
                                     const std::filesystem::path& vault_path);

// "path" absent: the session's vault path, else the default one. Without
// "password", the held vault's sync above; with it, the password unlock
// and the sync after it.
Result<model::Vault> sync_vault_cmd(CloudAccount& account, std::string_view email,
                                    std::optional<std::string_view> password,
                                    std::optional<std::string_view> secret_key, std::string_view server_url,
                                    std::optional<std::string_view> path, bool force);

// The backup's path, or nullopt when no local vault file existed.
Result<std::optional<std::string>> replace_local_vault_from_remote_cmd(CloudAccount& account, std::string_view email,
                                                                       std::string_view password,
                                                                       std::string_view server_url,
                                                                       std::optional<std::string_view> path);

}  // namespace pemberdax::account
