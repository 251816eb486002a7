/*
 * Keeps the open vault in step with the server from a worker thread. A pass copies the session
 * into a SyncJob, talks to the server without holding the session lock, then locks again and
 * stores the result only if vault and sign-in are still the same. The worker picks passes from an
 * immediate queue and three due times, and after_run decides from the outcome whether another
 * follows. mutex_ guards the queue, the due times and the helper threads; it is not held while the
 * session lock is taken.
 */
#include "pemberdax/account/background_sync.hpp"

#include <cstdio>

#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/merge.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

using SteadyClock = std::chrono::steady_clock;

// The job holds a decrypted copy of the vault, so it is wiped with the job, whether the job ran or
// was still queued.
SyncJob::~SyncJob() { model::wipe_record(vault); }

// All or nothing: a locked vault, a missing sign-in or a missing path gives nullopt. Vault,
// container, key and counters are copied under one lock, so they describe the same moment, and the
// pass can later tell from the counters what has changed.
std::optional<SyncJob> snapshot_sync_job(CloudAccount& account) {
  auto g = account.session().lock();
  if (!g) return std::nullopt;
  const session::SessionState& s = g->state();
  if (!s.vault_key || !s.vault || !s.vault_container || !s.access_token || !s.email || !s.server_url || !s.vault_path)
    return std::nullopt;
  SyncJob job;
  job.email = *s.email;
  job.access_token = *s.access_token;
  job.server_url = *s.server_url;
  job.vault_path = *s.vault_path;
  job.container = *s.vault_container;
  job.vault = *s.vault;
  job.key = *s.vault_key;
  job.change_count = s.local_change_count;
  job.plaintext_generation = s.plaintext_generation;
  job.auth_generation = s.auth_generation;
  job.pending = is_sync_pending(s.sync_pending, *s.vault_path);
  job.base = session::current_sync_base(s);
  job.replica_id = session::replica_id_for(s, account.services().secrets);
  return job;
}

namespace {

void emit_status(CloudAccount& account, std::string_view status) {
  (void)app::emit_str_event(account.services().events, kEventSyncStatus, status);
}

void emit_failure(CloudAccount& account, const Error& e) {
  const SyncFailureEvent event{e.message(), std::string(error_kind_name(e.kind())), e.status()};
  std::string payload;
  json::Codec<SyncFailureEvent>::write(payload, event);
  (void)app::emit_json_event(account.services().events, "sync-error", std::move(payload));
  emit_status(account, status_after_failure(e));
}

// A later pass from the same state already put its result in the file and
// the session: the file holds the session's container.
bool superseded(CloudAccount& account, const session::SessionState& s, const std::filesystem::path& path) {
  if (!s.vault_container) return false;
  Result<bool> same = storage::vault_file_unchanged(path, *s.vault_container, account.storage());
  return same && *same;
}

bool superseded(CloudAccount& account, const std::filesystem::path& path) {
  auto g = account.session().lock();
  return g && superseded(account, g->state(), path);
}

session::SessionSnapshot snapshot_of(const SyncJob& job) {
  return {job.auth_generation,
          job.plaintext_generation,
          job.email,
          job.server_url,
          job.vault_path,
          job.change_count,
          session::ContainerMark::of(job.container)};
}

// The job's e-mail, server and vault path, both counters.
constexpr auto kSameSignIn = session::SameSession::generations()
                                 .with_email(session::Match::equal)
                                 .with_server_url(session::Match::equal)
                                 .with_vault_path(session::Match::equal);

// The vault was locked, or the account signed out, since the job's copy.
bool ended_by_lock(CloudAccount& account, const SyncJob& job) {
  auto same = session::relock_if_unchanged(account.session(), snapshot_of(job), kSameSignIn.with_vault_open());
  return same && !*same;
}

}  // namespace

std::string_view status_after_failure(const Error& e) {
  return e.kind() == ErrorKind::sync_conflict ? kStatusSyncing : kStatusOffline;
}

// True when the server's revision differs from the job's container. With a known revision of 7
// checked within the cache time, a container at 7 gives false and one at 6 gives true, both
// without a request. A pending upload or fresh_revision goes past the cache.
Result<bool> check_remote_revision_cached(CloudAccount& account, cloud::ApiClient& client, const SyncJob& job) {
  std::optional<std::uint64_t> known;
  std::optional<session::MonoInstant> checked_at;
  if (auto g = account.session().lock()) {
    known = g->state().known_server_revision;
    checked_at = g->state().server_revision_checked_at;
  }
  const auto now = account.services().monotonic.now();
  if (!job.pending && !job.fresh_revision && known && checked_at) {
    const auto age = now > *checked_at ? now - *checked_at : SteadyClock::duration::zero();
    if (age <= account.options().revision_cache) return *known != job.container.server_revision;
  }
  const std::uint64_t revision = PDX_TRY(client.api_get_vault_revision());
  if (auto g = account.session().lock()) {
    g->state().known_server_revision = revision;
    g->state().server_revision_checked_at = account.services().monotonic.now();
  }
  return revision != job.container.server_revision;
}

// One attempt at the server part of a pass. It changes neither the job nor the vault in the
// session, so it can be run again after a token refresh.
Result<cloud::PulledVault> sync_job_step(CloudAccount& account, const SyncJob& job, cloud::ApiClient& client) {
  const session::SessionServices& sv = account.services();
  auto merge_base = [&] {
    return session::base_for_sync(account.session(), job.base, job.vault_path, job.container, job.key);
  };
  if (!job.pending) {
    Result<bool> changed = check_remote_revision_cached(account, client, job);
    if (changed && !*changed) {
      cloud::PulledVault same;
      same.container = job.container;
      same.vault = job.vault;
      return same;
    }
    // A rejected token is returned at once for with_token_refresh to handle. Any other error falls
    // through to the pull, which reports its own.
    if (!changed && is_unauthorized(changed.error())) return std::unexpected(std::move(changed).error());
    // Moved, or not known: pulled. Nothing is pending here, so only the
    // merge can owe the server an upload, and it says so.
    const session::SharedVault base = merge_base();
    return session::pull_and_merge_for_sync(client, job.vault, job.container, job.key, sv,
                                            {base.get(), job.replica_id});
  }
  const session::SharedVault base = merge_base();
  return cloud::pulled_from_upload(PDX_TRY(session::push_vault_resolving_conflicts(
      client, job.vault, job.container, job.key, sv, {base.get(), job.replica_id})));
}

// Chooses how a synced vault enters the session. Equal change counts, say 4 and 4, mean no edit
// came during the pass, and the result is adopted as it is. With 4 and 5 the session's vault is
// merged with the result, using taken as the common starting point, and encrypted again. If the
// encryption fails, the plan is the error. The vaults come by value because they are wiped or
// moved from here.
SyncApplyPlan build_sync_apply_plan(const CloudAccount& account, std::uint64_t job_change_count,
                                    std::uint64_t session_change_count, std::optional<model::Vault> session_vault,
                                    const std::optional<model::EncryptedVaultContainer>& session_container,
                                    const crypto::AccountKey& key, model::EncryptedVaultContainer synced_container,
                                    model::Vault synced_vault, const model::Vault* taken, std::string_view replica_id,
                                    storage::MergeReport* report) {
  const session::SessionServices& sv = account.services();
  if (job_change_count == session_change_count) {
    if (session_vault) model::wipe_record(*session_vault);
    return SyncAdopt{std::move(synced_container), std::move(synced_vault)};
  }
  model::Vault local = session_vault ? std::move(*session_vault) : synced_vault;
  // Moved in: the merge wipes both sides it drops.
  // What changed in the session since the sync took its copy, merged with
  // what the sync made of that copy.
  const storage::MergeOptions options{taken, replica_id, report};
  model::Vault merged = storage::normalize_vault(
      storage::merge_vaults(std::move(local), std::move(synced_vault), options, sv.clock), sv.clock);
  const std::uint64_t revision = synced_container.server_revision;
  if (!session_container) return SyncMerged{std::move(synced_container), std::move(merged), revision};
  Result<model::EncryptedVaultContainer> c =
      session::encrypt_into_container(merged, *session_container, key, sv.random);
  if (!c) return std::move(c).error();
  c->server_revision = revision;
  return SyncMerged{std::move(*c), std::move(merged), revision};
}

// Covers the vault a plan still holds on an early return, such as a failed save. A plan that is an
// error holds none.
WipePlanOnExit::~WipePlanOnExit() {
  if (auto* adopt = std::get_if<SyncAdopt>(&plan_)) model::wipe_record(adopt->vault);
  if (auto* merged = std::get_if<SyncMerged>(&plan_)) model::wipe_record(merged->vault);
}

// Last way out when no plan could be built: the synced vault replaces the one in the session and
// is marked pending, so that a later pass uploads. Needs the session lock and a loaded vault key.
// The returned copy is the caller's to wipe.
model::Vault apply_synced_vault_fallback(CloudAccount& account, session::SessionState& s,
                                         const std::filesystem::path& vault_path,
                                         const model::EncryptedVaultContainer& synced_container,
                                         const model::Vault& synced_vault) {
  const session::SessionServices& sv = account.services();
  if (s.vault_container) {
    Result<model::EncryptedVaultContainer> c =
        session::encrypt_into_container(synced_vault, *s.vault_container, *s.vault_key, sv.random);
    if (c) {
      c->server_revision = synced_container.server_revision;
      Result<void> saved = storage::save_local_vault_with_marker(vault_path, *s.vault_container, *c,
                                                                 storage::SaveMarkerMode::MarkBeforeWrite, *s.vault_key,
                                                                 account.storage());
      // Without a saved file the session keeps its own vault and container.
      if (!saved) {
        s.sync_pending = true;
        return s.vault ? *s.vault : synced_vault;
      }
      s.vault_container = std::move(*c);
    } else {
      s.vault_container->server_revision = synced_container.server_revision;
    }
  }
  session::drop_vault(s.vault);
  s.vault.emplace(synced_vault);
  s.sync_pending = true;
  s.known_server_revision = synced_container.server_revision;
  s.server_revision_checked_at = sv.monotonic.now();
  (void)write_sync_pending_marker(vault_path);
  return synced_vault;
}

// Stores new tokens only while the session belongs to the same account, server and vault path.
// With ctx.unlocked false, a vault locked during the request does not matter, because the tokens
// belong to the sign-in and would otherwise be lost. An absent refresh token leaves the stored one
// alone.
void persist_refreshed_tokens(CloudAccount& account, const TokenContext& ctx, std::string_view access,
                              std::optional<std::string_view> refresh) {
  session::SameSession rule = kSameSignIn;
  if (!ctx.unlocked)
    rule.plaintext_generation = false;
  else
    rule = rule.with_vault_open();
  auto g = session::relock_if_unchanged(account.session(), ctx.snapshot, rule);
  if (!g || !*g) return;
  const session::SessionSnapshot& snap = ctx.snapshot;
  (void)store_access_token_for(account, *snap.email, *snap.server_url, access);
  if (refresh) (void)store_refresh_token_for(account, *snap.email, *snap.server_url, *refresh);
  set_session_access_token((*g)->state(), access);
}

SyncOutcome run_background_sync(CloudAccount& account, SyncJob job, bool quiet_failure) {
  return run_sync_pass(account, std::move(job), quiet_failure).outcome;
}

// One pass from start to end. dropped means the result no longer concerns the session and is kept
// quiet; refused is a local obstacle, such as a changed file; failed is a failed server step, the
// only outcome after_run retries with a growing delay.
SyncPass run_sync_pass(CloudAccount& account, SyncJob job, bool quiet_failure) {
  const session::SessionServices& sv = account.services();
  auto refused = [](Error e) { return SyncPass{SyncOutcome::refused, std::move(e)}; };
  Result<bool> unchanged = storage::vault_file_unchanged(job.vault_path, job.container, account.storage());
  // A file that differs from the job's container would be overwritten by the save below, so the
  // pass ends before the server is asked. A failed comparison is treated the same.
  if (!unchanged || !*unchanged) {
    if (superseded(account, job.vault_path)) return {SyncOutcome::dropped, std::nullopt};
    const Error changed(std::string(kSyncChangedOnDisk), ErrorKind::changed_on_disk);
    emit_failure(account, changed);
    return refused(changed);
  }
  if (!quiet_failure) emit_status(account, kStatusSyncing);

  cloud::ApiClient client = build_client(account, job.server_url, job.access_token.view(), job.email);
  const TokenContext tokens{snapshot_of(job), false};
  Result<cloud::PulledVault> result = [&] {
    // Held through the server step and released with the lambda, before the session is locked for
    // the result. The step and the token callback take the session lock inside it, so the order is
    // this lock first and the session second.
    std::unique_lock vault_lock = sv.vault_lock.acquire();
    return with_token_refresh(
        client, [&](cloud::ApiClient& c) { return sync_job_step(account, job, c); },
        [&](std::string_view a, std::optional<std::string_view> r) {
          persist_refreshed_tokens(account, tokens, a, r);
        });
  }();
  if (!result) {
    // A lock or a sign-out meanwhile ended the pass: its failure is no news
    // to a locked vault, and the marker keeps the work for the next unlock.
    if (ended_by_lock(account, job)) return {SyncOutcome::dropped, std::nullopt};
    if (!quiet_failure) emit_failure(account, result.error());
    return {SyncOutcome::failed, std::move(result).error()};
  }

  bool again = false;
  // The merge holds every password: wiped whichever way the pass ends, a
  // pass dropped because the vault was locked meanwhile included.
  const model::WipeOnExit wipe_result(result->vault);
  const model::WipeOnExit wipe_copy(result->server_copy);
  storage::MergeReport merged_entries = std::move(result->merged);
  std::optional<session::KeptBase> kept;
  {
    // Edits made during the pass do not fail this check, as they show in local_change_count and
    // lead to a merge. Success also means that s.vault is there to be copied below.
    auto relocked = session::relock_if_unchanged(account.session(), snapshot_of(job), kSameSignIn.with_vault_open());
    if (!relocked) {
      const Error unavailable{std::string(kSessionStateUnavailable)};
      emit_failure(account, unavailable);
      return refused(unavailable);
    }
    if (!*relocked) return {SyncOutcome::dropped, std::nullopt};
    session::SessionGuard& g = **relocked;
    session::SessionState& s = g.state();
    const bool still_pending = result->needs_upload;
    SyncApplyPlan plan = build_sync_apply_plan(account, job.change_count, s.local_change_count, *s.vault,
                                               s.vault_container, *s.vault_key, result->container, result->vault,
                                               &job.vault, job.replica_id, &merged_entries);
    const WipePlanOnExit wipe_plan(plan);
    auto keep_base = [&](std::uint64_t revision) {
      if (result->server_copy) kept = session::keep_sync_base(s, std::move(*result->server_copy), revision);
    };
    // The session's vault and container are still unchanged at this point, since both branches
    // save before they touch them.
    auto save_failed = [&](const Error& e) {
      if (superseded(account, s, job.vault_path)) return SyncPass{SyncOutcome::dropped, std::nullopt};
      s.sync_pending = true;
      emit_failure(account, e);
      return refused(e);
    };
    if (auto* adopt = std::get_if<SyncAdopt>(&plan)) {
      // The marker goes first when an upload is still owed, so a crash in between cannot lose that
      // fact. Otherwise it is cleared only after the file holds the result.
      Result<void> saved = storage::save_local_vault_with_marker(
          job.vault_path, job.container, adopt->container,
          still_pending ? storage::SaveMarkerMode::MarkBeforeWrite : storage::SaveMarkerMode::ClearAfterWrite,
          *s.vault_key, account.storage());
      if (!saved) return save_failed(saved.error());
      s.known_server_revision = adopt->container.server_revision;
      s.server_revision_checked_at = sv.monotonic.now();
      s.vault_container = std::move(adopt->container);
      session::drop_vault(s.vault);
      s.vault.emplace(std::move(adopt->vault));
      s.sync_pending = still_pending;
      again = still_pending;
      keep_base(s.vault_container->server_revision);
    } else if (auto* merged = std::get_if<SyncMerged>(&plan)) {
      if (!s.vault_container) return {SyncOutcome::dropped, std::nullopt};
      // Compared with the session's container rather than the job's, because an edit since then
      // may have saved a newer file. The merged vault is not on the server yet, so the pending
      // mark is written first.
      Result<void> saved = storage::save_local_vault_with_marker(job.vault_path, *s.vault_container, merged->container,
                                                                 storage::SaveMarkerMode::MarkBeforeWrite, *s.vault_key,
                                                                 account.storage());
      if (!saved) return save_failed(saved.error());
      s.vault_container = std::move(merged->container);
      session::drop_vault(s.vault);
      s.vault.emplace(std::move(merged->vault));
      s.sync_pending = true;
      s.known_server_revision = merged->revision;
      s.server_revision_checked_at = sv.monotonic.now();
      again = true;
      keep_base(merged->revision);
    } else {
      std::fprintf(stderr, "sync apply plan failed: %s\n", std::get<Error>(plan).message().c_str());
      model::Vault v = apply_synced_vault_fallback(account, s, job.vault_path, result->container, result->vault);
      model::wipe_record(v);
      again = true;
    }
  }
  if (kept) session::write_kept_base(account.session(), *kept);
  (void)app::emit_unit_event(sv.events, kEventVaultSynced);
  session::emit_entries_merged(sv.events, merged_entries);
  emit_status(account, kStatusSynced);
  return {again ? SyncOutcome::applied_again : SyncOutcome::applied, std::nullopt};
}

// ---- the worker ----

BackgroundSync::BackgroundSync(CloudAccount& account)
    : account_(account), backoff_(account.options().offline_backoff_first) {
  worker_ = session::spawn_or_die<OwnedStackThread>([this](std::stop_token stop) { loop(stop); });
}

BackgroundSync::~BackgroundSync() { stop(); }

// The worker ends first, then the helpers. Joining goes round until the map is empty, since a
// helper may start another while it is being joined. A second call finds nothing to do, so the
// destructor can follow an explicit stop.
void BackgroundSync::stop() {
  worker_.request_stop();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (;;) {
    std::map<std::uint64_t, OwnedStackThread> helpers;
    {
      std::lock_guard lk(mutex_);
      // Swapped out so that the join runs without mutex_, which each helper needs for its last
      // step.
      helpers.swap(helpers_);
      finished_.clear();
    }
    if (helpers.empty()) break;
    helpers.clear();  // joins; a helper may have started another
  }
}

void BackgroundSync::reap_finished() {
  std::vector<OwnedStackThread> done;
  {
    std::lock_guard lk(mutex_);
    done = take_finished();
  }
  done.clear();  // joins outside the mutex: each has only its return left
}

std::vector<OwnedStackThread> BackgroundSync::take_finished() {
  std::vector<OwnedStackThread> done;
  for (std::uint64_t id : finished_) {
    // stop may have taken the thread already; its id then has no entry and is passed over.
    if (auto it = helpers_.find(id); it != helpers_.end()) {
      done.push_back(std::move(it->second));
      helpers_.erase(it);
    }
  }
  finished_.clear();
  return done;
}

// Each call pushes the due time back: with a debounce of 2 s, calls at 0 s and 1.5 s give one pass
// at 3.5 s. Raising generation_ lets the sleeping worker notice the change.
void BackgroundSync::schedule_background_sync() {
  {
    std::lock_guard lk(mutex_);
    ++generation_;
    debounce_due_ = SteadyClock::now() + account_.options().debounce;
  }
  wake_.notify_all();
}

// Copies the session now, not when the worker gets to it. Does nothing when the vault is locked or
// nobody is signed in. The copy is made before mutex_ is taken.
void BackgroundSync::start_sync_after_persist() {
  std::optional<SyncJob> job = snapshot_sync_job(account_);
  if (!job) return;
  {
    std::lock_guard lk(mutex_);
    immediate_.push_back(std::move(*job));
  }
  wake_.notify_all();
}

void BackgroundSync::start_periodic() {
  {
    std::lock_guard lk(mutex_);
    periodic_due_ = SteadyClock::now() + account_.options().periodic;
  }
  wake_.notify_all();
}

void BackgroundSync::spawn(std::function<void()> body) {
  reap_finished();
  // The thread is filed before it can finish, so its end always finds it.
  std::lock_guard lk(mutex_);
  const std::uint64_t id = next_helper_++;
  // Counted before the thread starts, so wait_idle cannot miss it.
  ++active_helpers_;
  helpers_.emplace(id, session::spawn_or_die<OwnedStackThread>([this, id, body = std::move(body)](std::stop_token) {
                     body();
                     {
                       std::lock_guard done(mutex_);
                       --active_helpers_;
                       finished_.push_back(id);
                     }
                     idle_.notify_all();
                     wake_.notify_all();  // the worker joins it
                   }));
}

void BackgroundSync::wait_idle() {
  std::unique_lock lk(mutex_);
  // A waiting retry or periodic pass does not count as work, otherwise this could wait for as long
  // as the server is away.
  idle_.wait(lk, [&] { return !running_ && immediate_.empty() && !debounce_due_ && active_helpers_ == 0; });
}

std::uint64_t BackgroundSync::schedule_generation() const {
  std::lock_guard lk(mutex_);
  return generation_;
}

void BackgroundSync::after_run(const SyncPass& pass) {
  // Runs without mutex_: taking a job takes the session mutex.
  switch (pass.outcome) {
    case SyncOutcome::applied:
    case SyncOutcome::applied_again: {
      std::lock_guard lk(mutex_);
      offline_ = false;
      backoff_ = account_.options().offline_backoff_first;
      retry_due_.reset();
      if (pass.outcome == SyncOutcome::applied_again) {
        ++generation_;
        debounce_due_ = SteadyClock::now() + account_.options().debounce;
      }
      break;
    }
    case SyncOutcome::failed: {
      // Taken before mutex_ is locked. The retry is for an owed upload only; with nothing pending
      // or a locked vault none is set.
      std::optional<SyncJob> next = snapshot_sync_job(account_);
      std::lock_guard lk(mutex_);
      // A server that answers with conflicts is no offline spell: its next
      // try speaks again.
      offline_ = !pass.error || status_after_failure(*pass.error) == kStatusOffline;
      if (next && next->pending) {
        retry_due_ = SteadyClock::now() + backoff_;
        // The delay doubles up to the maximum: a first delay of 5 s with a maximum of 30 s waits
        // 5, 10, 20, 30 and 30 s.
        backoff_ = std::min(backoff_ * 2, account_.options().offline_backoff_max);
      }
      break;
    }
    case SyncOutcome::refused:
    case SyncOutcome::dropped:
      break;
  }
}

void BackgroundSync::loop(std::stop_token stop) {
  std::unique_lock lk(mutex_);
  while (!stop.stop_requested()) {
    if (!finished_.empty()) {
      std::vector<OwnedStackThread> done = take_finished();
      lk.unlock();
      done.clear();
      lk.lock();
      continue;
    }
    const auto now = SteadyClock::now();
    enum class Pass { none, immediate, scheduled, retry, periodic } pass = Pass::none;
    std::optional<SyncJob> job;
    // Jobs in the queue go first, then an edit, a retry and the periodic pass. One source is
    // served per round; the others keep their due times.
    if (!immediate_.empty()) {
      pass = Pass::immediate;
      job = std::move(immediate_.front());
      immediate_.pop_front();
    } else if (debounce_due_ && *debounce_due_ <= now) {
      pass = Pass::scheduled;
      // Cleared before the pass runs, so an edit during the pass sets a new time and is not lost.
      debounce_due_.reset();
    } else if (retry_due_ && *retry_due_ <= now) {
      pass = Pass::retry;
      retry_due_.reset();
    } else if (periodic_due_ && *periodic_due_ <= now) {
      pass = Pass::periodic;
      // Counted from now and not from the missed time, so a long pause brings one pass and not a
      // burst. With a period of 60 s due at 60 and noticed at 200, the next is 260.
      periodic_due_ = now + account_.options().periodic;
    }
    if (pass == Pass::none) {
      idle_.notify_all();
      std::optional<SteadyClock::time_point> due;
      for (const auto& d : {debounce_due_, retry_due_, periodic_due_})
        if (d && (!due || *d < *due)) due = d;
      // The state at the start of the wait. A wake-up goes through only if one of these differs or
      // a helper has finished; retry_due_ is absent because only the worker itself sets it.
      const std::uint64_t seen = generation_;
      const std::size_t queued = immediate_.size();
      const auto periodic = periodic_due_;
      auto woken = [&] {
        return generation_ != seen || immediate_.size() != queued || periodic_due_ != periodic || !finished_.empty();
      };
      if (due)
        wake_.wait_until(lk, stop, *due, woken);
      else
        wake_.wait(lk, stop, woken);
      continue;
    }
    // Set before the unlock: the queue entry or due time is already gone, and wait_idle would see
    // an idle worker.
    running_ = true;
    const bool quiet = offline_;
    lk.unlock();
    SyncPass result;
    bool ran = true;
    // Copied at run time, so that edits made during the debounce are included. Immediate jobs
    // bring their own copy.
    if (pass != Pass::immediate) job = snapshot_sync_job(account_);
    if (!job) {
      ran = false;
    } else if (pass == Pass::scheduled && !job->pending) {
      emit_status(account_, kStatusSynced);
      ran = false;
    } else if (pass == Pass::retry && !job->pending) {
      ran = false;
    } else {
      result = run_sync_pass(account_, std::move(*job), quiet);
    }
    job.reset();
    // Before running_ is cleared, so wait_idle sees a follow-up pass that after_run schedules.
    if (ran) after_run(result);
    lk.lock();
    running_ = false;
  }
  idle_.notify_all();
}

}  // namespace pemberdax::account
