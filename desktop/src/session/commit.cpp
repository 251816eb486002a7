/*
 * Saves vault changes and keeps the merge base for syncing. An edit is made on a copy, which is
 * normalised, stamped, encrypted and written to disk, and only then put in the session. Functions
 * that take a SessionGuard work under the caller's hold on the session, while write_kept_base()
 * takes its locks itself. After a sync the server's copy becomes the merge base, first in the
 * session and then in a file. Entries touched by a merge are reported as a JSON event.
 */
#include "pemberdax/session/commit.hpp"

#include <algorithm>
#include <cstdio>

#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::session {

namespace {
// Wipes a vault copy that is dropped rather than adopted.
struct WipeUnlessKept {
  // A reference, so the guard has to be declared after the vault it watches; it is then destroyed
  // first, while the vault still exists.
  model::Vault& vault;
  bool kept = false;
  ~WipeUnlessKept() {
    if (!kept) model::wipe_record(vault);
  }
};
}  // namespace

// A missing email, a failing device store and an empty id all lead to the local replica name, so
// trouble with the store does not stop a save.
std::string replica_id_for(const SessionState& state, DeviceSecrets& secrets) {
  if (!state.email) return std::string(kLocalReplica);
  Result<std::string> id = secrets.load_or_create_device_id(*state.email);
  if (!id || id->empty()) return std::string(kLocalReplica);
  return std::move(*id);
}

Result<model::EncryptedVaultContainer> encrypt_into_container(const model::Vault& vault,
                                                              const model::EncryptedVaultContainer& container_template,
                                                              const crypto::AccountKey& key, RandomSource& random) {
  crypto::EncryptedPayload payload =
      PDX_TRY(crypto::encrypt_vault_document(vault, key, random, crypto::document_size_hint(container_template)));
  // The template's own ciphertext is not copied only to be replaced.
  model::EncryptedVaultContainer out = storage::container_without_ciphertext(container_template);
  // Nonce and ciphertext are replaced together, because the ciphertext can only be decrypted with
  // the nonce it was made with. The other fields stay as the template has them.
  out.nonce = std::move(payload.nonce);
  out.ciphertext = std::move(payload.ciphertext);
  return out;
}

// Takes over next whatever the outcome. On an error the session's vault, container and counters
// stay as they were.
Result<void> unlocked_vault_and_key(SessionGuard& guard, model::Vault next) {
  WipeUnlessKept wipe_next{next};
  SessionState& s = guard.state();
  const SessionServices& sv = guard.session().services();
  if (!s.vault_path) return fail_locked(kVaultNotOpen);
  if (!s.vault_container) return fail_locked(kContainerNotLoaded);
  if (!s.vault_key) return fail_locked(kKeyNotLoaded);
  const crypto::AccountKey key = *s.vault_key;

  if (s.vault) {
    // Has to come before the comparison with the held vault, so that a difference in the merged
    // pins counts as a change.
    next.recipient_key_pins =
        sharing::merge_recipient_key_pins(s.vault->recipient_key_pins, std::move(next.recipient_key_pins));
  }
  const std::string replica = replica_id_for(s, sv.secrets);
  // Normalised first: the stamping compares each record with the held,
  // normalised one, and a repair alone is no change of the person's.
  next = storage::normalize_vault(std::move(next), sv.clock);
  storage::stamp_changed_records(next, replica, s.vault ? &*s.vault : nullptr, sv.clock);
  // Nothing to keep: the file already holds this vault, and a pending mark
  // would make the next sync upload a revision with nothing new in it.
  if (s.vault && next == *s.vault) {
    // Saving an unchanged vault still counts as activity. The held vault stays in use and next is
    // wiped on return.
    s.last_activity = sv.monotonic.now();
    return {};
  }

  model::EncryptedVaultContainer container = PDX_TRY(encrypt_into_container(next, *s.vault_container, key, sv.random));
  // The last step that can return an error. The session is updated only after it, so a failed save
  // does not leave the session showing a change that was reported as lost.
  PDX_TRY_VOID(storage::save_local_vault_with_marker(*s.vault_path, *s.vault_container, container,
                                                     storage::SaveMarkerMode::MarkBeforeWrite, key,
                                                     {sv.files, sv.random, !s.has_cloud_session()}));

  // Container and vault change together: the next save uses this container as its template and
  // this vault for its comparison.
  s.vault_container = std::move(container);
  drop_vault(s.vault);
  s.vault.emplace(std::move(next));
  wipe_next.kept = true;  // moved into the session
  s.local_change_count = saturating_increment(s.local_change_count);
  s.sync_pending = true;
  s.last_activity = sv.monotonic.now();
  return {};
}

Result<void> commit_change(SessionGuard& guard, const std::function<Result<void>(model::Vault&)>& change) {
  SessionState& s = guard.state();
  // Also protects the dereference of the vault on the next line.
  if (!s.unlocked()) return fail_locked(kVaultNotOpen);
  model::Vault copy = *s.vault;
  WipeUnlessKept wipe_copy{copy};
  // The callback edits only the copy, so it may fail halfway: if it changes two records and then
  // returns an error, the copy is wiped and the held vault has neither change.
  PDX_TRY_VOID(change(copy));
  wipe_copy.kept = true;  // the commit owns it now and wipes it when it fails
  return unlocked_vault_and_key(guard, std::move(copy));
}

// Marks attachments as deleted in the vault when their deletion was noted but not finished there.
// True means that at least one reference was marked and the commit succeeded; a failed commit
// gives false, as does having nothing to do.
bool finish_attachment_deletes(SessionGuard& guard) {
  SessionState& s = guard.state();
  std::vector<UnfinishedAttachmentDelete>& unfinished = s.unfinished_attachment_deletes;
  if (unfinished.empty() || !s.unlocked() || !s.vault_path) return false;
  const std::filesystem::path path = *s.vault_path;
  // The list can hold deletions for several vaults. Those with another path are neither applied
  // nor erased here.
  const auto of_this_vault = [&](const UnfinishedAttachmentDelete& d) { return d.vault_path == path; };
  if (std::none_of(unfinished.begin(), unfinished.end(), of_this_vault)) return false;
  const DateTime now = guard.session().services().clock.now();
  bool changed = false;
  Result<void> done = commit_change(guard, [&](model::Vault& v) -> Result<void> {
    for (model::AttachmentRef& r : v.attachment_refs) {
      // A reference already marked keeps its first deletion time.
      if (r.deleted_at) continue;
      const bool gone = std::any_of(unfinished.begin(), unfinished.end(), [&](const UnfinishedAttachmentDelete& d) {
        return of_this_vault(d) && d.attachment_id == r.id;
      });
      if (!gone) continue;
      storage::tombstone_attachment_ref(r, now);
      changed = true;
    }
    return {};
  });
  // The list is left as it is on this path, so a later call can try again.
  if (!done) {
    std::fprintf(stderr, "deleted attachments stay listed until the next unlock: %s\n", done.error().message().c_str());
    return false;
  }
  // Erased even when no reference matched, for example because it was already marked; otherwise
  // such an entry would cause a commit on each call.
  std::erase_if(unfinished, of_this_vault);
  return changed;
}

// Gets no session guard and stores nothing in the session; taking over the returned result is up
// to the caller.
Result<cloud::UploadedVault> push_vault_resolving_conflicts(cloud::ApiClient& client, const model::Vault& vault,
                                                            const model::EncryptedVaultContainer& local_container,
                                                            const crypto::AccountKey& key,
                                                            const SessionServices& services, MergeBase merge) {
  return cloud::push_vault_with_conflict_retry(client, vault, local_container, key,
                                               {services.random, services.clock, merge.base, merge.replica_id});
}

// The local vault is moved onwards, so a caller that still needs its own must pass a copy.
Result<cloud::PulledVault> pull_and_merge_for_sync(cloud::ApiClient& client, model::Vault local,
                                                   const model::EncryptedVaultContainer& local_container,
                                                   const crypto::AccountKey& key, const SessionServices& services,
                                                   MergeBase merge) {
  return cloud::pull_and_merge_remote_vault(client, std::move(local), local_container, key,
                                            {services.random, services.clock, merge.base, merge.replica_id});
}

// The returned value carries its own path, key and container without ciphertext next to the shared
// base. write_kept_base() can therefore do its work after the caller has let go of the session.
std::optional<KeptBase> keep_sync_base(SessionState& s, model::Vault server_copy, std::uint64_t revision) {
  if (!s.vault_path || !s.vault_container || !s.vault_key) {
    // With no open vault to belong to, the server's copy is wiped at once instead of being held.
    model::wipe_record(server_copy);
    return std::nullopt;
  }
  s.sync_base = share_vault(std::move(server_copy));
  s.sync_base_account = s.vault_container->account_id;
  s.sync_base_revision = revision;
  return KeptBase{s.sync_base, *s.vault_path, storage::container_without_ciphertext(*s.vault_container), revision,
                  *s.vault_key};
}

void write_kept_base(Session& session, const KeptBase& kept) {
  const SessionServices& sv = session.services();
  // Held until the function returns, so it covers both the check and the write. The session lock
  // is taken inside it and only for the check, which keeps the session free while the file is
  // written.
  auto held = sv.vault_lock.acquire();
  {
    // Only the base the session holds now: one a newer sync replaced, or
    // a lock dropped, would be older than the vault file's content.
    Result<SessionGuard> g = session.lock();
    if (!g || (*g)->sync_base != kept.base || !(*g)->vault_path || *(*g)->vault_path != kept.vault_path) return;
  }
  const Result<void> written = storage::write_sync_base(kept.vault_path, *kept.base, kept.like, kept.revision, kept.key,
                                                        {sv.files, sv.random}, sv.clock);
  // A failed write is only logged; the base in the session is untouched and can still serve the
  // next sync.
  if (!written) std::fprintf(stderr, "sync base not kept: %s\n", written.error().message().c_str());
}

// The base in memory is preferred, and the file is read only without one. Null means neither
// exists. A base read from the file is returned but not stored in the session.
SharedVault base_for_sync(const Session& session, SharedVault held, const std::filesystem::path& vault_path,
                          const model::EncryptedVaultContainer& container, const crypto::AccountKey& key) {
  if (held) return held;
  const SessionServices& sv = session.services();
  std::optional<model::Vault> kept =
      storage::read_sync_base(vault_path, container, key, {sv.files, sv.random}, sv.clock);
  if (!kept) return nullptr;
  return share_vault(std::move(*kept));
}

namespace {
struct MergedEntriesEvent {
  std::vector<storage::MergedEntry> entries;
};
}  // namespace

}  // namespace pemberdax::session

namespace pemberdax::json {
// These specialisations belong in the json namespace and must come before the Codec use below,
// which is why the session namespace is closed and opened again.
template <>
struct RecordTraits<storage::MergedEntry> {
  using R = storage::MergedEntry;
  static constexpr std::string_view name = "MergedEntry";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name)};
};
template <>
struct RecordTraits<session::MergedEntriesEvent> {
  using R = session::MergedEntriesEvent;
  static constexpr std::string_view name = "MergedEntriesEvent";
  static constexpr auto fields = std::tuple{field("entries", &R::entries)};
};
}  // namespace pemberdax::json

namespace pemberdax::session {

void emit_entries_merged(app::EventSink& events, const storage::MergeReport& report) {
  // A merge that touched no entries sends no event, so listeners do not get an empty list.
  if (report.entries.empty()) return;
  const MergedEntriesEvent event{report.entries};
  std::string payload;
  json::Codec<MergedEntriesEvent>::write(payload, event);
  (void)app::emit_json_event(events, kEventEntriesMerged, std::move(payload));
}

}  // namespace pemberdax::session
