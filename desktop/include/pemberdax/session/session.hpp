#pragma once

// The program's one session: the open vault (file, container, decrypted form
// and key), the cloud sign-in, the generation counters that let slow work see
// that the session changed under it, and the last user activity. It lives
// behind one mutex; a holder that leaves by an exception marks the mutex
// poisoned for good, and every later taker is told so.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/session/entry_index.hpp"
#include "pemberdax/session/services.hpp"
#include "pemberdax/session/view_marks.hpp"
#include "pemberdax/storage/data_dir.hpp"

namespace pemberdax::session {

inline constexpr std::string_view kSessionLockPoisoned = "Session lock poisoned";
inline constexpr std::string_view kVaultLockedShort = "Vault locked";
// What the page's save and the environment commands answer on a locked vault.
inline constexpr std::string_view kVaultIsLocked = "Vault is locked";
inline constexpr std::string_view kCloudSessionExpired = "Cloud session expired; login again";
inline constexpr std::string_view kPasswordUpdateUnknownPrefix =
    "Password update status unknown after retry; unable to revalidate: ";
inline constexpr std::string_view kRemoteDownloadFailedPrefix = "Failed to download remote vault: ";

inline constexpr std::string_view kEventVaultLocked = "vault-locked";
inline constexpr std::string_view kEventVaultUnlocked = "vault-unlocked";
// Entries changed in two places at once (two devices, or a save made from
// an older copy): both changes were kept, or the one replaced is in the
// entry's history. Payload {"entries":[{"id","name"}]}.
inline constexpr std::string_view kEventEntriesMerged = "entries-merged";

// The idle lock closes a vault untouched for this long, checking this often.
inline constexpr std::chrono::seconds kIdleLockLimit{3600};
inline constexpr std::chrono::seconds kIdleLockTick{30};

// A vault copy several threads may hold at once (the base of the next
// merge); wiped when the last holder drops it.
using SharedVault = std::shared_ptr<const model::Vault>;
SharedVault share_vault(model::Vault vault);

// An attachment whose blob the server deleted while its vault was locked
// (or whose local step failed): the reference goes at the next unlock.
struct UnfinishedAttachmentDelete {
  std::filesystem::path vault_path;
  std::string attachment_id;
  friend bool operator==(const UnfinishedAttachmentDelete&, const UnfinishedAttachmentDelete&) = default;
};

struct SessionState {
  std::optional<std::filesystem::path> vault_path;
  std::optional<model::EncryptedVaultContainer> vault_container;
  HeldVault vault;
  std::optional<crypto::AccountKey> vault_key;  // wiped when it goes
  std::optional<MonoInstant> last_activity;
  std::optional<std::string> email;
  std::optional<std::string> server_url;
  std::optional<SecretString> access_token;
  std::optional<SecretString> secret_key;  // wiped when it goes
  std::optional<MonoInstant> last_cloud_auth_at;
  std::optional<std::uint64_t> known_server_revision;
  std::optional<MonoInstant> server_revision_checked_at;
  std::uint64_t local_change_count = 0;
  std::uint64_t auth_generation = 0;
  std::uint64_t plaintext_generation = 0;
  bool sync_pending = false;
  // The vault's logins by the bridge's site key; see EntryIndex::of.
  EntryIndex entry_index;
  // The copies of the vault the page was given or saved.
  ViewMarks view_marks;
  // The copy this device last shared with the server (uploaded or
  // downloaded), the base of the next merge; none until a sync or the file
  // beside the vault tells it. Dropped at every lock. It counts only while
  // the container is of its account and server revision (see
  // current_sync_base): whatever replaces the container otherwise leaves
  // it behind.
  SharedVault sync_base;
  std::string sync_base_account;
  std::uint64_t sync_base_revision = 0;

  // Kept through locks and sign-outs: the blobs are gone whatever happens.
  std::vector<UnfinishedAttachmentDelete> unfinished_attachment_deletes;

  // The vault key's page is held in memory and out of cores (see
  // hold_secret_pages) for the state's whole life.
  SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  ~SessionState();

  // Key, decrypted vault and container all held. Commands that hand out
  // secrets test this, never the vault alone.
  bool unlocked() const noexcept { return vault_key.has_value() && vault.has_value() && vault_container.has_value(); }
  bool has_cloud_session() const noexcept {
    return access_token.has_value() && email.has_value() && server_url.has_value();
  }
};

// A step that found no open vault (locked, or never unlocked): its text
// with the kind the page words in the person's language.
inline std::unexpected<Error> fail_locked(std::string_view text) { return fail(std::string(text), ErrorKind::locked); }

// Adds one; the top value stays where it is.
constexpr std::uint64_t saturating_increment(std::uint64_t v) noexcept { return v == UINT64_MAX ? v : v + 1; }

// E-mails of one account: white space trimmed at both ends, ASCII letters
// without regard to case, every other character equal.
bool same_account_email(std::string_view a, std::string_view b) noexcept;

// Wipes every text of the vault (model::wipe_record), then drops it.
void drop_vault(std::optional<model::Vault>& vault) noexcept;

class Session;

// Holds the session mutex. Leaving the scope by an exception poisons it.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&& other) noexcept = default;
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard();

  SessionState& state() noexcept;
  SessionState* operator->() noexcept { return &state(); }
  Session& session() noexcept { return *session_; }
  // Releases before the end of the scope (a no-op when already released).
  void unlock();

 private:
  friend class Session;
  SessionGuard(Session& s, std::unique_lock<std::mutex> lock) noexcept;
  Session* session_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// Schedules the sync that follows a change (the background sync's job).
class SyncScheduler {
 public:
  virtual ~SyncScheduler() = default;
  virtual void schedule_background_sync() = 0;
};

class Session {
 public:
  explicit Session(SessionServices services) : services_(std::move(services)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Blocks; "Session lock poisoned" when a holder failed.
  Result<SessionGuard> lock();
  // Does not wait: nullopt when another thread holds it or it is poisoned.
  std::optional<SessionGuard> try_lock();
  bool poisoned() const;

  const SessionServices& services() const noexcept { return services_; }

  // The sync that follows each committed change. Unset: nothing is scheduled.
  void set_sync_scheduler(SyncScheduler* scheduler) noexcept { scheduler_ = scheduler; }
  void schedule_background_sync() {
    if (scheduler_ != nullptr) scheduler_->schedule_background_sync();
  }

 private:
  friend class SessionGuard;
  SessionServices services_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // read and written with mutex_ held
  SessionState state_;
  SyncScheduler* scheduler_ = nullptr;
};

Error session_lock_poisoned_error();

// ---- steps on the state (the caller holds the mutex) ----

// The session's merge base when it is the base of the held container.
SharedVault current_sync_base(const SessionState& state);

// Steps 1-5 of a lock: plaintext generation +1, key wiped, vault wiped and
// dropped, container and last activity cleared, the entry index, the
// page's copies and the merge base forgotten.
// Every lock path runs this.
void lock_session_state(SessionState& state) noexcept;
// The lock command's step: the above, then "vault-locked" (result ignored).
void lock_session(SessionState& state, app::EventSink& events) noexcept;
// Sign-out: both counters +1, the vault locked, every cloud field and the
// Secret Key cleared; returns the e-mail that was signed in. No event.
std::optional<std::string> clear_cloud_session(SessionState& state) noexcept;
// The same clearing, only when the session's e-mail is that account's.
void clear_session_for_account(SessionState& state, std::string_view email) noexcept;

// The idle lock's check: locks (and emits "vault-locked" after releasing
// the mutex) when the vault is unlocked and untouched for kIdleLockLimit.
// A poisoned mutex skips the check. Returns whether it locked.
bool idle_lock_check(Session& session);

// Runs idle_lock_check every `tick` until the thread is asked to stop. The
// shell keeps the thread for the life of the process. A thread that cannot
// be started ends the process ("failed to spawn thread").
std::jthread spawn_idle_lock_thread(std::shared_ptr<Session> session, std::chrono::nanoseconds tick = kIdleLockTick);

// Starts a thread or ends the process with "failed to spawn thread". The
// type names the stack's owner: OwnedStackThread (the program's, wiped and
// unmapped at join) for threads whose frames hold vault data, a key, a
// password or a token; std::jthread for the ordinary ones.
template <class Thread>
Thread spawn_or_die(std::function<void(std::stop_token)> body);
extern template std::jthread spawn_or_die<std::jthread>(std::function<void(std::stop_token)> body);
extern template OwnedStackThread spawn_or_die<OwnedStackThread>(std::function<void(std::stop_token)> body);

// ---- the small commands ----
Result<bool> is_unlocked_cmd(Session& session);
Result<bool> has_cloud_session_cmd(Session& session);
Result<void> lock_vault_cmd(Session& session);
// Never waits and never fails: busy or poisoned means nothing is recorded.
void record_user_activity_cmd(Session& session);
// The data folder's vault file as text, unconvertible bytes as U+FFFD.
std::string get_default_vault_path_cmd(const storage::EnvironmentLookup& env = storage::process_environment());
// A normalised copy of the unlocked vault; nullopt when locked.
Result<std::optional<model::Vault>> get_unlocked_vault_cmd(Session& session);
// The account and vault file of the unlocked vault; nullopt when locked.
struct SessionAccount {
  std::optional<std::string> email;
  std::optional<std::filesystem::path> vault_path;
};
Result<std::optional<SessionAccount>> session_account_cmd(Session& session);

}  // namespace pemberdax::session
