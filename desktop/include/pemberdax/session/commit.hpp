#pragma once

// The one way a change reaches the vault file: a changed copy of the vault
// is stamped, normalised, encrypted and written with the pending-sync marker
// first; only when the write succeeded does the session take the new vault
// and container. Beside it the two cloud steps that the syncs and the
// bridge's save run under the process-wide vault lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/storage/merge.hpp"

namespace pemberdax::session {

inline constexpr std::string_view kVaultNotOpen = "Cofre bloqueado";
inline constexpr std::string_view kContainerNotLoaded = "Container do cofre nao carregado";
inline constexpr std::string_view kKeyNotLoaded = "Chave de criptografia nao carregada";
// The replica of stamps made without an account e-mail, or when the device
// identifier cannot be had.
inline constexpr std::string_view kLocalReplica = "local-replica";

// This device's identifier for the session's e-mail, or kLocalReplica.
std::string replica_id_for(const SessionState& state, DeviceSecrets& secrets);

// A fresh encryption of `vault` (as given) inside a copy of `container_template`:
// account id, key material, costs and revision kept, nonce and ciphertext new.
Result<model::EncryptedVaultContainer> encrypt_into_container(const model::Vault& vault,
                                                              const model::EncryptedVaultContainer& container_template,
                                                              const crypto::AccountKey& key, RandomSource& random);

// The commit, with the session mutex held through `guard`. On success the
// session holds the new vault and container, the change count is raised,
// sync is pending and activity recorded; on failure nothing changed and
// `next` is wiped. A `next` equal to the held vault once stamped and
// normalised writes nothing and leaves the change count and the pending
// mark as they were. Starts no sync: the caller does, after releasing.
Result<void> unlocked_vault_and_key(SessionGuard& guard, model::Vault next);

// A step's change: copies the unlocked vault, lets `change` edit the copy
// and commits it. A failing change leaves session and file as they were.
Result<void> commit_change(SessionGuard& guard, const std::function<Result<void>(model::Vault&)>& change);

// What a merge with the server's copy starts from: the copy this device
// last shared with the server (none: not known) and this device's replica.
struct MergeBase {
  const model::Vault* base = nullptr;
  std::string_view replica_id = kLocalReplica;
};

// The local step of attachment deletes a lock cut short: the references
// the session keeps in `unfinished_attachment_deletes` for the open vault
// are marked deleted and committed. True when the vault changed; a failed
// commit keeps them for the next unlock and is told on standard error.
bool finish_attachment_deletes(SessionGuard& guard);

// Uploads with at most three uploads, merging the server copy after each
// conflict. The caller holds the process-wide vault lock, not the session mutex.
Result<cloud::UploadedVault> push_vault_resolving_conflicts(cloud::ApiClient& client, const model::Vault& vault,
                                                            const model::EncryptedVaultContainer& local_container,
                                                            const crypto::AccountKey& key,
                                                            const SessionServices& services, MergeBase merge = {});

// Downloads and merges, uploading nothing; `needs_upload` says the result
// still differs from the server copy. The local container supplies the key
// material when the server holds no vault yet.
Result<cloud::PulledVault> pull_and_merge_for_sync(cloud::ApiClient& client, model::Vault local,
                                                   const model::EncryptedVaultContainer& local_container,
                                                   const crypto::AccountKey& key, const SessionServices& services,
                                                   MergeBase merge = {});

// The base of the next merge, once a synced result is in the vault file:
// what to write beside it after the session mutex is released.
struct KeptBase {
  SharedVault base;
  std::filesystem::path vault_path;
  model::EncryptedVaultContainer like;  // account and key material, no ciphertext
  std::uint64_t revision = 0;
  crypto::AccountKey key;
};
// With the mutex held, right after the vault file took a result made from
// the server's copy at `revision`: that copy becomes the session's base.
std::optional<KeptBase> keep_sync_base(SessionState& state, model::Vault server_copy, std::uint64_t revision);
// Without the session mutex: takes the process-wide vault lock and writes
// the base beside the vault file while the session still holds it (a lock
// or a newer base meanwhile writes nothing). A failure only costs the next
// merge after an unlock its base.
void write_kept_base(Session& session, const KeptBase& kept);
// The base for a merge of a sync that copied `held` from the session: the
// session's, else the one kept beside the vault file for that container.
SharedVault base_for_sync(const Session& session, SharedVault held, const std::filesystem::path& vault_path,
                          const model::EncryptedVaultContainer& container, const crypto::AccountKey& key);

// "entries-merged" for the entries a merge or a save found changed in two
// places; nothing when there are none.
void emit_entries_merged(app::EventSink& events, const storage::MergeReport& report);

}  // namespace pemberdax::session
