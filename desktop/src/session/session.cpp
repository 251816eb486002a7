/*
 * Keeps the session's secrets behind one mutex and clears them on lock, sign-out or idling.
 * Commands reach the state through a SessionGuard from lock() or try_lock(), and an exception that
 * unwinds through a guard poisons the session, so later attempts fail. Locking drops the vault and
 * its key but keeps the sign-in, while sign-out clears both. Each raises a generation counter,
 * which lets other code see that what it read earlier is stale. A background thread runs the idle
 * check on every tick.
 */
#include "pemberdax/session/session.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "pemberdax/base/text.hpp"
#include "pemberdax/storage/records.hpp"

namespace pemberdax::session {

namespace {

class SteadyMonotonicClock final : public MonotonicClock {
 public:
  MonoInstant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
  static const SteadyMonotonicClock clock;
  return clock;
}

VaultLock& process_vault_lock() {
  static VaultLock lock;
  return lock;
}

ApiClientFactory default_api_client_factory() {
  return [](std::string_view base_url) { return cloud::api_client_new(base_url); };
}

SessionState::SessionState() { hold_secret_pages(&vault_key, sizeof vault_key); }

SessionState::~SessionState() {
  drop_vault(vault);
  // The key is cleared while its pages are still held.
  vault_key.reset();
  release_secret_pages(&vault_key, sizeof vault_key);
}

bool same_account_email(std::string_view a, std::string_view b) noexcept {
  return equal_ignoring_ascii_case(trim_unicode(a), trim_unicode(b));
}

void drop_vault(std::optional<model::Vault>& vault) noexcept {
  // reset() frees the memory without zeroing it, hence the wipe first.
  if (vault) model::wipe_record(*vault);
  vault.reset();
}

// The vault is wiped when the last holder lets go, whichever that is.
SharedVault share_vault(model::Vault vault) {
  return SharedVault(new model::Vault(std::move(vault)), [](model::Vault* v) {
    model::wipe_record(*v);
    delete v;
  });
}

SharedVault current_sync_base(const SessionState& s) {
  if (!s.sync_base || !s.vault_container || s.sync_base_account.empty()) return nullptr;
  // A base counts only for the account and revision it was kept for: with a base at revision 12
  // and a container at 13 the result is null.
  if (s.vault_container->account_id != s.sync_base_account) return nullptr;
  if (s.vault_container->server_revision != s.sync_base_revision) return nullptr;
  return s.sync_base;
}

// ---- the mutex ----

SessionGuard::SessionGuard(Session& s, std::unique_lock<std::mutex> lock) noexcept
    : session_(&s), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

SessionGuard::~SessionGuard() {
  // Comparing with the count at entry tells a new exception from one already in flight: a guard
  // made during unwinding sees 1 both times and does not poison. The flag is written before lock_
  // lets go of the mutex, and not at all after unlock().
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) session_->poisoned_ = true;
}

SessionState& SessionGuard::state() noexcept { return session_->state_; }

void SessionGuard::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
}

Error session_lock_poisoned_error() { return Error(std::string(kSessionLockPoisoned)); }

Result<SessionGuard> Session::lock() {
  // Blocks until the mutex is free, so a thread that holds a guard must not call this.
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(session_lock_poisoned_error());
  return SessionGuard(*this, std::move(lock));
}

std::optional<SessionGuard> Session::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // Busy and poisoned look the same to the caller.
  if (!lock.owns_lock() || poisoned_) return std::nullopt;
  return SessionGuard(*this, std::move(lock));
}

bool Session::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

// ---- lock and sign-out ----

void lock_session_state(SessionState& state) noexcept {
  // Makes session contexts and push snapshots taken before the lock fail their comparison.
  state.plaintext_generation = saturating_increment(state.plaintext_generation);
  state.vault_key.reset();  // the key block zeroes itself as it goes
  drop_vault(state.vault);
  state.entry_index.clear();
  state.view_marks.clear();
  state.sync_base.reset();
  state.sync_base_account.clear();
  state.sync_base_revision = 0;
  state.vault_container.reset();
  state.last_activity.reset();
}

void lock_session(SessionState& state, app::EventSink& events) noexcept {
  lock_session_state(state);
  (void)app::emit_unit_event(events, kEventVaultLocked);
}

namespace {
void clear_cloud_fields(SessionState& state) noexcept {
  state.auth_generation = saturating_increment(state.auth_generation);
  lock_session_state(state);
  state.access_token.reset();
  state.email.reset();
  state.server_url.reset();
  state.secret_key.reset();  // SecretString zeroes itself
  state.known_server_revision.reset();
  state.server_revision_checked_at.reset();
  state.last_cloud_auth_at.reset();
}
}  // namespace

std::optional<std::string> clear_cloud_session(SessionState& state) noexcept {
  // Copied first, since clear_cloud_fields resets it.
  std::optional<std::string> email = state.email;
  clear_cloud_fields(state);
  return email;
}

void clear_session_for_account(SessionState& state, std::string_view email) noexcept {
  if (!state.email || !same_account_email(*state.email, email)) return;
  clear_cloud_fields(state);
}

// ---- the idle lock ----

bool idle_lock_check(Session& session) {
  Result<SessionGuard> guard = session.lock();
  if (!guard) return false;
  SessionState& s = guard->state();
  if (!s.unlocked() || !s.last_activity) return false;
  // Cut to whole seconds: with a limit of 300, an idle time of 299.9 counts as 299 and does not
  // lock yet.
  const auto idle =
      std::chrono::duration_cast<std::chrono::seconds>(session.services().monotonic.now() - *s.last_activity);
  if (idle < kIdleLockLimit) return false;
  lock_session_state(s);
  // Released before the event, so a listener that calls into the session does not block on this
  // guard.
  guard->unlock();
  (void)app::emit_unit_event(session.services().events, kEventVaultLocked);
  return true;
}

template <class Thread>
Thread spawn_or_die(std::function<void(std::stop_token)> body) {
  // Callers need no error path: if the system cannot start the thread, the process ends.
  try {
    return Thread(std::move(body));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// The template body is visible only here, so each thread type in use needs its own line.
template std::jthread spawn_or_die<std::jthread>(std::function<void(std::stop_token)> body);
template OwnedStackThread spawn_or_die<OwnedStackThread>(std::function<void(std::stop_token)> body);

std::jthread spawn_idle_lock_thread(std::shared_ptr<Session> session, std::chrono::nanoseconds tick) {
  // Ordinary: a lock drops the session's secrets in place; none of them passes through its frames.
  return spawn_or_die<std::jthread>([session = std::move(session), tick](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      // The predicate is always false, so this returns false both after a tick and on a stop
      // request, and the next line tells them apart. A stop wakes it without waiting out the tick.
      if (cv.wait_for(lock, stop, tick, [] { return false; })) break;
      if (stop.stop_requested()) break;
      idle_lock_check(*session);
    }
  });
}

// ---- the small commands ----

Result<bool> is_unlocked_cmd(Session& session) {
  SessionGuard g = PDX_TRY(session.lock());
  return g->unlocked();
}

Result<bool> has_cloud_session_cmd(Session& session) {
  SessionGuard g = PDX_TRY(session.lock());
  return g->has_cloud_session();
}

Result<void> lock_vault_cmd(Session& session) {
  SessionGuard g = PDX_TRY(session.lock());
  lock_session(g.state(), session.services().events);
  return {};
}

void record_user_activity_cmd(Session& session) {
  // Does not wait for a busy session; that one activity mark is lost instead.
  std::optional<SessionGuard> g = session.try_lock();
  if (!g) return;
  if ((*g)->unlocked()) (*g)->last_activity = session.services().monotonic.now();
}

std::string get_default_vault_path_cmd(const storage::EnvironmentLookup& env) {
  return utf8_lossy(storage::default_vault_path(env).string());
}

Result<std::optional<SessionAccount>> session_account_cmd(Session& session) {
  SessionGuard g = PDX_TRY(session.lock());
  // A locked vault reports no account, even while the sign-in is still there.
  if (!g->unlocked()) return std::optional<SessionAccount>();
  return std::optional<SessionAccount>(SessionAccount{g->email, g->vault_path});
}

Result<std::optional<model::Vault>> get_unlocked_vault_cmd(Session& session) {
  std::optional<model::Vault> copy;
  {
    SessionGuard g = PDX_TRY(session.lock());
    if (!g->unlocked()) return copy;
    // Copied under the mutex, so the caller gets a plaintext vault of its own that a later lock
    // does not wipe.
    copy = *g->vault;
  }
  // Normalised outside the mutex: the copy is ours alone.
  return std::optional<model::Vault>(storage::normalize_vault(std::move(*copy), session.services().clock));
}

}  // namespace pemberdax::session
