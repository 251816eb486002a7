#pragma once

// The local vault file "vault.db" (one encrypted container as indented JSON)
// and its companions in the same folder: "<path>.lock" (held with an
// exclusive lock by every checked write), "<path>.sync-pending" (local
// changes not uploaded yet), "<path>.sync-base" (the copy this device last
// shared with the server, the base of the next merge) and
// "<name>.<uuid>.tmp" (a write in progress, renamed over the vault file or
// the base). The file is only ever replaced whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::storage {

// The largest vault file the format can hold: the ciphertext and the wrapped
// key each within the ciphertext limit, as base64, with room for the JSON
// around them. Anything larger is refused before it is read.
inline constexpr std::uint64_t kMaxVaultFileBytes = 2 * ((crypto::kMaxCiphertextSize + 2) / 3 * 4) + 1024 * 1024;

inline constexpr std::string_view kSyncPendingContent = "pending";

inline constexpr std::string_view kChangedOnDiskMessage =
    "Local vault changed on disk. Lock and unlock the vault to reload changes before saving again.";
inline constexpr std::string_view kAlreadyExistsMessage =
    "Local vault already exists. Unlock and sync it before replacing it.";
inline constexpr std::string_view kChangedDuringReplaceMessage =
    "Local vault changed on disk while remote replacement was in flight";
inline constexpr std::string_view kIsAVaultMessage = "The file at the vault path is a vault; it stays where it is";
inline constexpr std::string_view kNoFreeSetAsideNameMessage = "Failed to find a free name to set the file aside";
// A save whose pending-sync marker is a symbolic link: the link is never
// followed (kind link_in_the_way); {} is the marker's path.
inline constexpr std::string_view kMarkerIsALinkMessage =
    "Failed to write the sync-pending marker {}: it is a link, and links are never followed";

// What a checked save does with the pending-sync marker.
enum class SaveMarkerMode : std::uint8_t {
  ClearAfterWrite = 0,  // delete it after the write (a missing one is fine)
  MarkBeforeWrite = 1,  // write and flush it before the vault file
  Keep = 2,             // leave it alone
};

// What the storage operations use from outside: the file layer and the
// source of the temporary names.
struct StorageContext {
  FileLayer& files = posix_file_layer();
  RandomSource& random = system_random();
  // A vault with no cloud account: a failure of the pending-sync marker,
  // which is part of its save, reads as a failure to write the vault file.
  bool local_vault = false;
};

std::filesystem::path sync_pending_marker_path(const std::filesystem::path& vault_path);
// Writes and flushes the pending-sync marker beside the vault file; a marker
// this call made and could not finish is taken away again.
Result<void> write_sync_pending_marker(const std::filesystem::path& vault_path, FileLayer& files);
std::filesystem::path vault_lock_path(const std::filesystem::path& vault_path);

// The base of the next merge: a container like the vault file's, under the
// same key, whose server_revision is the server revision the copy was at.
// It is only ever older than what the vault file holds, never newer, so it
// is written after the vault file that took its content.
std::filesystem::path sync_base_path(const std::filesystem::path& vault_path);
// Writes `base` encrypted under `key`, with the account and key material of
// `like` and the revision `revision`, atomically, under the lock file.
Result<void> write_sync_base(const std::filesystem::path& vault_path, const model::Vault& base,
                             const model::EncryptedVaultContainer& like, std::uint64_t revision,
                             const crypto::AccountKey& key, const StorageContext& ctx = {},
                             const Clock& clock = system_clock());
// The base kept for the vault whose container is `held`: only one of the
// same account and server revision that opens with `key`. Nothing
// otherwise; a file that is there and does not fit is removed.
std::optional<model::Vault> read_sync_base(const std::filesystem::path& vault_path,
                                           const model::EncryptedVaultContainer& held, const crypto::AccountKey& key,
                                           const StorageContext& ctx = {}, const Clock& clock = system_clock());
// Removes the base (a missing one is fine).
void remove_sync_base(const std::filesystem::path& vault_path, FileLayer& files);
// "<name>.<uuid>.tmp" next to the vault file; the name is "vault.db" when the
// path has no usable last component.
std::filesystem::path temporary_vault_path(const std::filesystem::path& vault_path, RandomSource& random);

// The container in the file. No lock is taken. A missing file fails with
// "Vault file not found at <path>" (kind not_found); any other failure to
// look at the file is reported as it is.
Result<model::EncryptedVaultContainer> read_vault_file(const std::filesystem::path& path,
                                                       const StorageContext& ctx = {});
// The file's exact bytes, for `replace_local_vault_if_unchanged`.
Result<std::string> read_vault_file_bytes(const std::filesystem::path& path, const StorageContext& ctx = {});

// Writes a temporary file in the vault's folder, flushes it, renames it over
// the vault file and flushes the folder. On any failure the old file is
// untouched and the temporary file is gone. Takes no lock. A vault file that
// is a symbolic link is saved through it: its final target is replaced.
Result<void> write_vault_file_atomic(const std::filesystem::path& path, const model::EncryptedVaultContainer& container,
                                     const StorageContext& ctx = {});

// Every member of `c` but the ciphertext, which stays empty: the start of a
// new container under the same key, without a copy of the old ciphertext.
model::EncryptedVaultContainer container_without_ciphertext(const model::EncryptedVaultContainer& c);

// Equal as JSON values: member order and layout do not count, every member
// (server_revision too) does.
Result<bool> vault_containers_equal(const model::EncryptedVaultContainer& a, const model::EncryptedVaultContainer& b);
// Whether the file still holds `expected`. Takes no lock.
Result<bool> vault_file_unchanged(const std::filesystem::path& path, const model::EncryptedVaultContainer& expected,
                                  const StorageContext& ctx = {});

// The three checked writes. Each holds the lock file from before it reads
// until its write is done, and refuses a new container that does not
// decrypt with `key` before touching anything, so a readable vault is never
// replaced by one that cannot be opened.

// Writes `next` only when the file still holds `expected`; otherwise fails
// with kChangedOnDiskMessage (kind changed_on_disk).
Result<void> save_local_vault_checked(const std::filesystem::path& path, const model::EncryptedVaultContainer& expected,
                                      const model::EncryptedVaultContainer& next, SaveMarkerMode mode,
                                      const crypto::AccountKey& key, const StorageContext& ctx = {});
Result<void> save_local_vault_keep_marker(const std::filesystem::path& path,
                                          const model::EncryptedVaultContainer& expected,
                                          const model::EncryptedVaultContainer& next, const crypto::AccountKey& key,
                                          const StorageContext& ctx = {});
Result<void> save_local_vault_with_marker(const std::filesystem::path& path,
                                          const model::EncryptedVaultContainer& expected,
                                          const model::EncryptedVaultContainer& next, SaveMarkerMode mode,
                                          const crypto::AccountKey& key, const StorageContext& ctx = {});

// An encrypted copy of the vault in a file the person chose
// (write_chosen_file: no link followed, no lock file beside it, an existing
// file replaced only when `replace`, else kAlreadyExistsMessage with kind
// file_exists, or kLinkAtDestinationMessage for a link); missing folders are
// made; then removes a marker and a base of that path.
Result<void> export_vault_container(const std::filesystem::path& path, const model::EncryptedVaultContainer& container,
                                    const crypto::AccountKey& key, bool replace, const StorageContext& ctx = {});

// Writes `container` only when nothing exists at the path; then removes the
// marker and the base. Otherwise fails with kAlreadyExistsMessage (ErrorKind::vault_exists).
Result<void> create_local_vault_if_absent(const std::filesystem::path& path,
                                          const model::EncryptedVaultContainer& container,
                                          const crypto::AccountKey& key, const StorageContext& ctx = {});

// Writes `next` only when the file's bytes are exactly `expected_bytes`;
// then removes the marker and the base. Otherwise fails with
// kChangedDuringReplaceMessage (kind changed_on_disk).
Result<void> replace_local_vault_if_unchanged(const std::filesystem::path& path, std::string_view expected_bytes,
                                              const model::EncryptedVaultContainer& next, const crypto::AccountKey& key,
                                              const StorageContext& ctx = {});

// Moves a file that holds no vault ("<name>.not-a-vault-<UTC stamp>[-N]"
// beside it) so a new vault can be made at the path; gives the new path.
// Under the lock, in one rename that never replaces anything, and only
// while the file still does not read as a vault (else kIsAVaultMessage,
// kind invalid_input); a missing file fails as reading it does.
Result<std::filesystem::path> set_aside_vault_file(const std::filesystem::path& path, DateTime now,
                                                   const StorageContext& ctx = {});

// Under the lock, removes temporary files a crashed save left beside the
// vault ("<name>.<id>.tmp"). The checked writes do this too; call it when a
// vault is opened.
Result<void> remove_stale_vault_temporaries(const std::filesystem::path& path, const StorageContext& ctx = {});

}  // namespace pemberdax::storage
