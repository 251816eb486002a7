#pragma once

// Keeping the cloud copy in step without making a command wait: every
// commit asks for a sync, which runs 0.4 s after the last of a burst of
// changes; a login or unlock asks for one at once; a periodic pass runs
// every 45 s once started. All of it runs on one worker thread of its own,
// through `run_background_sync` on a `SyncJob` (a snapshot of what a sync
// needs, so the cloud is contacted without the session mutex). Progress
// goes to the front end as "sync-status", "sync-error" and "vault-synced".
//
// An offline device backs off (1 s doubling to 60 s, reset by a success)
// and reports one "offline" per spell, not one error per try.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/snapshot.hpp"
#include "pemberdax/storage/merge.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kEventSyncStatus = "sync-status";
inline constexpr std::string_view kEventVaultSynced = "vault-synced";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusSynced = "synced";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kSyncChangedOnDisk =
    "Local vault changed on disk. Lock and unlock to reload before syncing.";
inline constexpr std::string_view kSessionStateUnavailable = "Session state unavailable";

// What "sync-error" carries: the text, the error's kind by name (as a
// command's rejection carries it, so the page shows its own words), and
// the server's status when one answered (0: none).
struct SyncFailureEvent {
  std::string error;
  std::string kind;
  std::int32_t status = 0;
};

// The "sync-status" a failed pass leaves: a server that kept answering
// with conflicts is reachable, so the state stays "syncing" while the pass
// is tried again after the back-off pause; anything else is "offline".
std::string_view status_after_failure(const Error& e);

struct SyncJob {
  std::string email;
  SecretString access_token;
  std::string server_url;
  std::filesystem::path vault_path;
  model::EncryptedVaultContainer container;
  model::Vault vault;
  crypto::AccountKey key;
  std::uint64_t change_count = 0;
  std::uint64_t plaintext_generation = 0;
  std::uint64_t auth_generation = 0;
  bool pending = false;
  // Ask the server for its revision even when one was learned lately.
  bool fresh_revision = false;
  // The copy last shared with the server (none: read from beside the vault
  // file when a merge needs it) and the replica merged records are stamped for.
  session::SharedVault base;
  std::string replica_id;
  SyncJob() = default;
  SyncJob(SyncJob&&) = default;
  SyncJob& operator=(SyncJob&&) = default;
  ~SyncJob();
};

// A job when the session is unlocked, signed in and has a vault path;
// nothing otherwise (a poisoned mutex included).
std::optional<SyncJob> snapshot_sync_job(CloudAccount& account);

// What one sync pass ended with, for the scheduler.
enum class SyncOutcome : std::uint8_t {
  applied,        // result applied to the session and the file
  applied_again,  // applied, and another sync must push it
  failed,         // the cloud step failed (network, server, refresh)
  refused,        // on-disk check, save or a poisoned mutex
  dropped,        // the session changed meanwhile: nothing done
};

// One sync on the calling thread. With `quiet_failure` a failed cloud step
// emits nothing (the device is known to be offline already).
SyncOutcome run_background_sync(CloudAccount& account, SyncJob job, bool quiet_failure = false);
// The same pass, with the error of a failed or refused one for a caller
// that answers with it.
struct SyncPass {
  SyncOutcome outcome = SyncOutcome::dropped;
  std::optional<Error> error;
};
SyncPass run_sync_pass(CloudAccount& account, SyncJob job, bool quiet_failure = false);

// The cloud phase, under the process-wide vault lock: with nothing pending
// and the server revision unchanged nothing is sent; a changed revision
// pulls and merges; anything pending is pushed.
Result<cloud::PulledVault> sync_job_step(CloudAccount& account, const SyncJob& job, cloud::ApiClient& client);
// Whether the server's revision differs from the job container's; a
// revision learned within the cache time is reused for a job without
// pending changes that does not ask for a fresh one.
Result<bool> check_remote_revision_cached(CloudAccount& account, cloud::ApiClient& client, const SyncJob& job);

struct SyncAdopt {
  model::EncryptedVaultContainer container;
  model::Vault vault;
};
struct SyncMerged {
  model::EncryptedVaultContainer container;
  model::Vault vault;
  std::uint64_t revision = 0;
};
using SyncApplyPlan = std::variant<SyncAdopt, SyncMerged, Error>;

// `taken` is the vault the sync started from, the base of the merge of
// what changed in the session since with what the sync made of it; the
// merge tells which entries both changed in `report`.
SyncApplyPlan build_sync_apply_plan(const CloudAccount& account, std::uint64_t job_change_count,
                                    std::uint64_t session_change_count, std::optional<model::Vault> session_vault,
                                    const std::optional<model::EncryptedVaultContainer>& session_container,
                                    const crypto::AccountKey& key, model::EncryptedVaultContainer synced_container,
                                    model::Vault synced_vault, const model::Vault* taken = nullptr,
                                    std::string_view replica_id = storage::kMergeReplica,
                                    storage::MergeReport* report = nullptr);

// Wipes what a plan still holds when its scope ends (a vault moved out
// leaves nothing to wipe), so an early return frees no passwords unwiped.
class WipePlanOnExit {
 public:
  explicit WipePlanOnExit(SyncApplyPlan& plan) noexcept : plan_(plan) {}
  ~WipePlanOnExit();
  WipePlanOnExit(const WipePlanOnExit&) = delete;
  WipePlanOnExit& operator=(const WipePlanOnExit&) = delete;

 private:
  SyncApplyPlan& plan_;
};

// With the session mutex held and the key present.
model::Vault apply_synced_vault_fallback(CloudAccount& account, session::SessionState& state,
                                         const std::filesystem::path& vault_path,
                                         const model::EncryptedVaultContainer& synced_container,
                                         const model::Vault& synced_vault);

// What the token callbacks compare before storing refreshed tokens: the
// sign-in counter, e-mail, server and vault path (all set) and, for
// `unlocked`, the plaintext counter with the vault still open.
struct TokenContext {
  session::SessionSnapshot snapshot;
  bool unlocked = false;
};
void persist_refreshed_tokens(CloudAccount& account, const TokenContext& ctx, std::string_view access,
                              std::optional<std::string_view> refresh);

// The one worker of the background syncs.
class BackgroundSync final : public session::SyncScheduler {
 public:
  explicit BackgroundSync(CloudAccount& account);
  ~BackgroundSync() override;  // stops and joins the worker and helpers
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // The debounced sync after a change; returns at once.
  void schedule_background_sync() override;
  // Takes a job now and runs it on the worker; nothing without one.
  void start_sync_after_persist();
  // Passes every `periodic` from now on.
  void start_periodic();
  // Runs `body` on a helper thread (the cloud-login worker of an unlock,
  // the post-unlock waiter), joined by the worker soon after it ends, or
  // when this object goes. Ends the process when no thread can be had.
  void spawn(std::function<void()> body);
  // Ends the worker and joins every helper; nothing runs afterwards.
  void stop();

  // Blocks until nothing is due within the debounce pause, no pass runs
  // and no helper is busy; retries of an offline spell do not count.
  void wait_idle();
  std::uint64_t schedule_generation() const;

 private:
  void loop(std::stop_token stop);
  void after_run(const SyncPass& pass);
  // Joins the helpers that ended; take_finished runs with mutex_ held.
  void reap_finished();
  std::vector<OwnedStackThread> take_finished();

  CloudAccount& account_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> debounce_due_;
  std::optional<std::chrono::steady_clock::time_point> periodic_due_;
  std::optional<std::chrono::steady_clock::time_point> retry_due_;
  std::deque<SyncJob> immediate_;
  std::chrono::nanoseconds backoff_;
  bool offline_ = false;  // an "offline" was reported and no success since
  bool running_ = false;
  int active_helpers_ = 0;
  std::uint64_t next_helper_ = 0;
  std::map<std::uint64_t, OwnedStackThread> helpers_;
  std::vector<std::uint64_t> finished_;
  OwnedStackThread worker_;
};

}  // namespace pemberdax::account

namespace pemberdax::json {

template <>
struct RecordTraits<account::SyncFailureEvent> {
  using R = account::SyncFailureEvent;
  static constexpr std::string_view name = "SyncFailureEvent";
  static constexpr auto fields =
      std::tuple{field("error", &R::error), field("kind", &R::kind), field("status", &R::status)};
};

}  // namespace pemberdax::json
