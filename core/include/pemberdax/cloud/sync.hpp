#pragma once

// Moving the vault between the local copy and the server copy: upload with
// conflict retries, download and merge, the after-merge upload test and the
// cheap revision check. Nothing here reads or writes a file; results are
// returned and the caller's vault and container are never changed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/storage/merge.hpp"

namespace pemberdax::cloud {

// Uploads a push makes at most: the first and two conflict retries.
inline constexpr int kMaxVaultUploads = 3;

// Fresh nonces, the clock of normalisation, and what a merge of the
// server's copy needs: the copy this device last shared with the server
// (the base; none when not known), the replica its merged records are
// stamped for, and where it tells which entries were changed on both sides.
struct SyncContext {
  RandomSource& random = system_random();
  const Clock& clock = system_clock();
  const model::Vault* base = nullptr;
  std::string_view replica_id = storage::kMergeReplica;
};

struct UploadedVault {
  model::EncryptedVaultContainer container;  // as uploaded, server_revision = the new revision
  model::Vault vault;                        // what it encrypts
  storage::MergeReport merged;               // entries a conflict's merge found changed on both sides
};

struct PulledVault {
  model::EncryptedVaultContainer container;
  model::Vault vault;  // the merge
  bool needs_upload = false;
  storage::MergeReport merged;
  // The server's copy the merge was made with: the base of the next one.
  std::optional<model::Vault> server_copy;
};

// A finished push as a sync's result: what the server now holds, which is
// also the base of the next merge.
PulledVault pulled_from_upload(UploadedVault uploaded);

// Upload; on a sync conflict download, merge into the last merge, upload
// again (at most kMaxVaultUploads uploads, two downloads). The first merge
// is made against `ctx.base`, each later one against the copy the merge
// before it downloaded.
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
// server holds no ciphertext), against `ctx.base`. With `server_copy` the
// decrypted copy is handed back (none when the server held no ciphertext).
Result<model::Vault> decrypt_and_merge_remote(model::Vault local, const model::EncryptedVaultContainer& remote,
                                              const crypto::AccountKey& key, const SyncContext& ctx = {},
                                              storage::MergeReport* report = nullptr,
                                              std::optional<model::Vault>* server_copy = nullptr);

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
// environments, the sharing key pair, pins and findings; or a record the
// merge made of both sides, which neither held.
bool merge_keeps_local_changes(const model::Vault& local, const model::Vault& remote, const model::Vault& merged);

}  // namespace pemberdax::cloud
