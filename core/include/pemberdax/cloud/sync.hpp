#pragma once

// Moving the vault between the local copy and the server copy: upload with
// conflict retries, download and merge, the after-merge upload test and the
// cheap revision check. Nothing here reads or writes a file; results are
// returned and the caller's vault and container are never changed.

#include <cstdint>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::cloud {

// Uploads a push makes at most: the first and two conflict retries.
inline constexpr int kMaxVaultUploads = 3;

// Fresh nonces and the clock of normalisation.
struct SyncContext {
  RandomSource& random = system_random();
  const Clock& clock = system_clock();
};

struct UploadedVault {
  model::EncryptedVaultContainer container;  // as uploaded, server_revision = the new revision
  model::Vault vault;                        // what it encrypts
};

struct PulledVault {
  model::EncryptedVaultContainer container;
  model::Vault vault;  // the merge
  bool needs_upload = false;
};

// Upload; on a sync conflict download, merge into the last merge, upload
// again (at most kMaxVaultUploads uploads, two downloads).
Result<UploadedVault> push_vault_with_conflict_retry(ApiClient& client, const model::Vault& local,
                                                     const model::EncryptedVaultContainer& local_container,
                                                     const crypto::AccountKey& key, const SyncContext& ctx = {});

// Download and merge, nothing uploaded. `local_container` supplies the key
// material when the server holds none yet.
Result<PulledVault> pull_and_merge_remote_vault(ApiClient& client, model::Vault local,
                                                const model::EncryptedVaultContainer& local_container,
                                                const crypto::AccountKey& key, const SyncContext& ctx = {});

// True when the server revision differs from `local_revision`.
Result<bool> remote_revision_changed(ApiClient& client, std::uint64_t local_revision);
// True only without force and for an unchanged revision; an error gives false.
bool remote_unchanged_flag(bool force, const Result<bool>& changed);
// 2 with force or on an error, else 1 when changed and 0 when not.
int remote_changed_tristate(bool force, const Result<bool>& changed);

bool is_sync_conflict_error(const Error& e);

// The local vault merged with the server's copy (just normalised when the
// server holds no ciphertext).
Result<model::Vault> decrypt_and_merge_remote(model::Vault local, const model::EncryptedVaultContainer& remote,
                                              const crypto::AccountKey& key, const SyncContext& ctx = {});

// A copy of `container` with a fresh encryption of `vault`.
Result<model::EncryptedVaultContainer> reencrypt_container(const model::Vault& vault,
                                                           const model::EncryptedVaultContainer& container,
                                                           const crypto::AccountKey& key, const SyncContext& ctx = {});

// A fresh encryption of `vault` with the server's revision; account id and
// the key material (salt, costs, wrapped key, wrap nonce, taken as one set)
// come from the remote container when it has them, else from the local one.
Result<model::EncryptedVaultContainer> reencrypt_container_prefer_remote(const model::Vault& vault,
                                                                         const model::EncryptedVaultContainer& local,
                                                                         const model::EncryptedVaultContainer& remote,
                                                                         const crypto::AccountKey& key,
                                                                         const SyncContext& ctx = {});

// Refuses a container that could not be unlocked again: incomplete key
// material, unusable costs, or a ciphertext that does not open with `key`.
Result<void> check_container_opens(const model::EncryptedVaultContainer& container, const crypto::AccountKey& key);

// Whether `merged` keeps local data that `remote` lacks: a record of
// `local` (by id; pins and findings as whole values) kept unchanged in
// `merged` while `remote` has no such record or another form of it, across
// vaults (but "personal"), entries, passkeys, attachment references,
// environments, the sharing key pair, pins and findings.
bool merge_keeps_local_changes(const model::Vault& local, const model::Vault& remote, const model::Vault& merged);

}  // namespace pemberdax::cloud
