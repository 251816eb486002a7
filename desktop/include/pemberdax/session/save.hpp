#pragma once

// The two ways the user's edits reach the vault: the page's save of the
// whole vault, and the bridge's save of one captured login, which pushes to
// the cloud at once when the session is signed in.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/session/snapshot.hpp"

namespace pemberdax::session {

// The bridge's save on a locked vault (kind locked: the bridge answers 403).
inline constexpr std::string_view kBridgeVaultLocked = "vault is locked";
inline constexpr std::string_view kNoVaultPath = "no vault path";
inline constexpr std::string_view kNoVaultContainer = "no vault container";
inline constexpr std::string_view kNoVaultLoaded = "no vault loaded";
inline constexpr std::string_view kNoEncryptionKey = "no encryption key";
inline constexpr std::string_view kEntryNotCreated = "entry was not created";

// The bridge's save body.
struct SaveEntryRequest {
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> url;
};

// What the bridge's save copied for its push, and what the push returned;
// handed to the apply step under the session mutex.
struct PushSnapshot {
  std::filesystem::path vault_path;
  std::uint64_t local_change_count = 0;
  std::uint64_t plaintext_generation = 0;
  std::uint64_t auth_generation = 0;
  // The container the push started from: a sync that replaced it meanwhile
  // holds a newer copy than the push's answer.
  std::optional<ContainerMark> container;
};

// What a pushed result leaves to do once the session mutex is released.
struct PushApplied {
  bool follow_up = false;  // a sync must take it from here
  std::optional<KeptBase> kept;
};

// Applies a pushed vault to the session and the file (the mutex held).
// Returns whether a follow-up sync is wanted.
class PushApplier {
 public:
  virtual ~PushApplier() = default;
  virtual Result<PushApplied> apply_pushed(SessionState& state, const SessionServices& services,
                                           const PushSnapshot& snapshot, cloud::UploadedVault pushed) = 0;
};

// The apply used when no other is given: adopts the pushed container only
// when the session is still the one that pushed, made no change and took
// no other container since,
// writing it over the file and clearing the pending-sync marker; otherwise
// leaves everything to the background sync (follow-up wanted).
class AdoptIfUnchanged final : public PushApplier {
 public:
  Result<PushApplied> apply_pushed(SessionState& state, const SessionServices& services, const PushSnapshot& snapshot,
                                   cloud::UploadedVault pushed) override;
};

// The page's save: `page` is the vault the page sent back, read by the
// forms; the back-end-owned collections come from the held vault. `base`
// is the mark of the copy the page's change was made from (an unknown or
// forgotten one counts as none; see forms::prepare_vault_save, which may
// refuse the save with kind stale_context). `holder` is the page's own name
// for itself: the copy it now holds stays known whatever other pages do.
// Commits, then schedules the background sync, and tells the page of the
// entries whose held version was replaced ("entries-merged"); returns the
// mark of the copy the page now holds, its records as sent.
Result<std::string> save_vault_cmd(Session& session, model::Vault page,
                                   std::optional<std::string_view> base = std::nullopt,
                                   std::optional<std::string_view> holder = std::nullopt);

// Names the copy of `view` the page is about to receive (view_mark) when
// the session is unlocked; a locked one leaves it without a mark. With
// `holder`, the copy is that page's last.
void mark_view(Session& session, forms::VaultView& view, std::optional<std::string_view> holder = std::nullopt);
// The same, then the view's text appended to `out`, grown as a WipedText
// grows (the caller wipes what it holds).
void write_marked_view(Session& session, forms::VaultView& view, std::string& out,
                       std::optional<std::string_view> holder = std::nullopt);

// The page's view of the vault the session holds, with the mark of the new
// copy, appended to `out` as above; nothing of the vault is copied but its
// text, written under the mutex. false when locked.
bool write_held_view(SessionGuard& guard, std::string& out, std::optional<std::string_view> holder = std::nullopt);
Result<bool> write_held_view(Session& session, std::string& out, std::optional<std::string_view> holder = std::nullopt);

// Takes the process-wide vault lock and pushes a copy of `vault`; a
// conflict's merge starts from `merge`.
Result<cloud::UploadedVault> push_under_vault_lock(const SessionServices& services, cloud::ApiClient& client,
                                                   const model::Vault& vault,
                                                   const model::EncryptedVaultContainer& container,
                                                   const crypto::AccountKey& key, MergeBase merge = {});

// The bridge's save of a new login; returns the new entry's id. Every call
// adds one entry. A failed push is dropped: the entry is saved locally and
// the background sync uploads it later. `applier` null: AdoptIfUnchanged.
Result<std::string> bridge_mutate_vault(Session& session, const SaveEntryRequest& request,
                                        bool schedule_follow_up = true, PushApplier* applier = nullptr);

}  // namespace pemberdax::session
