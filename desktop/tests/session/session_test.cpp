/*
 * Covers the session's in-memory state: what unlocking, locking, signing out, idling and a failed
 * holder do to it. State is reached through a guard on one mutex, and the commands take that guard
 * themselves, so the tests call them outside with_state. Two counters rise on teardown, one for
 * the account and one for the decrypted vault, which lets a holder of an earlier snapshot notice
 * that it is out of date. Time comes from a manual clock and events go to a recording sink, so
 * idle locking can be checked to the millisecond.
 */
#include "pemberdax/session/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"

namespace pemberdax::session::testing {
namespace {

using namespace std::chrono_literals;

class SessionStateTest : public SessionFixture {};

TEST_F(SessionStateTest, FreshSessionIsEmpty) {
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(false));
  EXPECT_EQ(has_cloud_session_cmd(*session), Result<bool>(false));
  auto v = get_unlocked_vault_cmd(*session);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  with_state([](SessionState& s) {
    EXPECT_EQ(s.auth_generation, 0u);
    EXPECT_EQ(s.plaintext_generation, 0u);
  });
}

// What each teardown does to the counters and which fields survive it.
struct TeardownCase {
  const char* name;
  std::function<void(SessionFixture&, SessionState&)> run;
  // Expected rise of auth_generation; it moves when the account leaves the session, not on a plain
  // lock.
  std::uint64_t auth_delta;
  // Expected rise of plaintext_generation; it moves when the decrypted vault is dropped, sign-out
  // included.
  std::uint64_t plaintext_delta;
  bool cloud_kept;
  std::vector<std::string> events;
};

TEST_F(SessionStateTest, GenerationsAndSurvivorsOfEveryTeardown) {
  const std::vector<TeardownCase> cases = {
      {"lock command",
       [](SessionFixture& f, SessionState& s) { lock_session(s, f.events); },
       0,
       1,
       true,
       {"vault-locked"}},
      {"tray/bridge lock", [](SessionFixture&, SessionState& s) { lock_session_state(s); }, 0, 1, true, {}},
      {"sign-out",
       [](SessionFixture&, SessionState& s) { EXPECT_EQ(clear_cloud_session(s), std::string(kEmail)); },
       1,
       1,
       false,
       {}},
      {"remove this account",
       [](SessionFixture&, SessionState& s) { clear_session_for_account(s, "  ALICE@example.COM "); },
       1,
       1,
       false,
       {}},
      {"remove another account",
       [](SessionFixture&, SessionState& s) { clear_session_for_account(s, "bob@x.org"); },
       0,
       0,
       true,
       {}},
  };
  for (const TeardownCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case brings the counters back to zero, so the deltas can be compared with
    // absolute values.
    session = make_session();
    events.clear();
    unlock_empty();
    sign_in();
    // A row that leaves the plaintext counter alone is one that matched no account, so the vault,
    // its container and the activity time must still be present.
    const bool removes_nothing = c.plaintext_delta == 0;
    with_state([&](SessionState& s) {
      // Non-default values make a reset visible. The change count and the pending flag survive in
      // each row, while the known revision goes with the account.
      s.local_change_count = 7;
      s.sync_pending = true;
      s.known_server_revision = 3;
      c.run(*this, s);
      EXPECT_EQ(s.auth_generation, c.auth_delta);
      EXPECT_EQ(s.plaintext_generation, c.plaintext_delta);
      EXPECT_EQ(s.unlocked(), removes_nothing);
      EXPECT_EQ(s.vault.has_value(), removes_nothing);
      EXPECT_EQ(s.vault_container.has_value(), removes_nothing);
      EXPECT_EQ(s.last_activity.has_value(), removes_nothing);
      EXPECT_EQ(s.has_cloud_session(), c.cloud_kept);
      EXPECT_EQ(s.secret_key.has_value(), c.cloud_kept);
      EXPECT_EQ(s.known_server_revision.has_value(), c.cloud_kept);
      EXPECT_EQ(s.vault_path, vault_path);
      EXPECT_EQ(s.local_change_count, 7u);
      EXPECT_TRUE(s.sync_pending);
    });
    EXPECT_EQ(event_names(), c.events);
  }
}

// Locking is not skipped when nothing is unlocked: two calls raise the counter to 2 and send two
// events.
TEST_F(SessionStateTest, LockCommandOnLockedSessionStillCountsAndEmits) {
  ASSERT_TRUE(lock_vault_cmd(*session));
  ASSERT_TRUE(lock_vault_cmd(*session));
  with_state([](SessionState& s) { EXPECT_EQ(s.plaintext_generation, 2u); });
  EXPECT_EQ(event_names(), (std::vector<std::string>{"vault-locked", "vault-locked"}));
  EXPECT_EQ(events.events()[0].payload_json, "null");
}

// At the maximum a counter stays put. Wrapping round to 0 would bring back numbers used earlier,
// and an old snapshot could then pass for a current one.
TEST_F(SessionStateTest, CountersSaturate) {
  with_state([](SessionState& s) {
    s.auth_generation = UINT64_MAX;
    s.plaintext_generation = UINT64_MAX;
    lock_session_state(s);
    (void)clear_cloud_session(s);
    EXPECT_EQ(s.auth_generation, UINT64_MAX);
    EXPECT_EQ(s.plaintext_generation, UINT64_MAX);
  });
}

// Surrounding white space is trimmed and ASCII letters are folded, but É and é stay different,
// unlike in the name lookup of the vault queries.
TEST_F(SessionStateTest, AccountEmailMatching) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"alice@example.com", " \tAlice@EXAMPLE.com\n", true}, {"josé@example.com", "JOSé@example.com", true},
      {"josé@example.com", "josÉ@example.com", false},  // non-ASCII case is not folded
      {"jose@example.com", "josé@example.com", false},       {"alice@example.com", "alice@example.co", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_account_email(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(SessionStateTest, LocalUnlockEmailIsNoCloudSession) {
  unlock_empty();
  EXPECT_EQ(has_cloud_session_cmd(*session), Result<bool>(false));
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(true));
}

TEST_F(SessionStateTest, UnlockedVaultCommandReturnsNormalisedCopy) {
  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(login("mail", "pw1"));
  v.entries.back().vault_id.reset();
  unlock_with(v);
  // Cleared again after the unlock, so the held entry lacks an id whatever the unlock did to it.
  // The command fills in "personal" on the copy and the held vault stays as it was.
  with_state([](SessionState& s) { s.vault->entries[0].vault_id.reset(); });
  auto got = get_unlocked_vault_cmd(*session);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->entries.at(0).vault_id, std::optional<std::string>("personal"));
  with_state([](SessionState& s) { EXPECT_FALSE(s.vault->entries[0].vault_id.has_value()); });
}

TEST_F(SessionStateTest, IdleLockAtTheLimitNotBefore) {
  unlock_empty();
  // One millisecond short of 3600 seconds must not lock; reaching 3600 exactly does, so the limit
  // itself is included.
  mono.advance(3599s + 999ms);
  EXPECT_FALSE(idle_lock_check(*session));
  EXPECT_TRUE(events.events().empty());
  mono.advance(1ms);
  EXPECT_TRUE(idle_lock_check(*session));
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(false));
  EXPECT_EQ(event_names(), std::vector<std::string>{"vault-locked"});
  with_state([](SessionState& s) { EXPECT_EQ(s.plaintext_generation, 1u); });
}

TEST_F(SessionStateTest, IdleLockNeedsLastActivityAndAnUnlockedVault) {
  unlock_empty();
  with_state([](SessionState& s) { s.last_activity.reset(); });
  mono.advance(10 * 3600s);
  EXPECT_FALSE(idle_lock_check(*session));
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(true));

  // A locked session with a stale activity time is left alone (no event).
  with_state([&](SessionState& s) {
    lock_session_state(s);
    // Set after the lock, because locking clears the activity time.
    s.last_activity = mono.now() - 7200s;
  });
  EXPECT_FALSE(idle_lock_check(*session));
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SessionStateTest, ActivityPostponesIdleLock) {
  unlock_empty();
  mono.advance(3000s);
  record_user_activity_cmd(*session);
  // Idle time counts from the recorded activity: 3000 seconds here although 6000 have passed since
  // the unlock, then 3000 + 600 = 3600 reaches the limit.
  mono.advance(3000s);
  EXPECT_FALSE(idle_lock_check(*session));
  mono.advance(600s);
  EXPECT_TRUE(idle_lock_check(*session));
}

TEST_F(SessionStateTest, ActivityIsNotRecordedWhenLockedOrBusy) {
  record_user_activity_cmd(*session);
  with_state([](SessionState& s) { EXPECT_FALSE(s.last_activity.has_value()); });

  unlock_empty();
  const MonoInstant before = with_state([](SessionState& s) { return *s.last_activity; });
  mono.advance(5s);
  {
    auto held = session->lock();
    ASSERT_TRUE(held);
    // Runs on another thread while this one holds the mutex. If the call waited for it, the join
    // would not return and the test would hang.
    std::thread other([&] { record_user_activity_cmd(*session); });  // must not wait for us
    other.join();
  }
  with_state([&](SessionState& s) { EXPECT_EQ(*s.last_activity, before); });
}

TEST_F(SessionStateTest, IdleLockThreadLocksAndStops) {
  unlock_empty();
  mono.advance(3600s);
  {
    std::jthread t = spawn_idle_lock_thread(session, 1ms);
    // Waits for at most 5000 rounds of about a millisecond, so a thread that fails to lock ends in
    // a failed check and not in a hang.
    for (int i = 0; i < 5000 && is_unlocked_cmd(*session) == Result<bool>(true); ++i) std::this_thread::sleep_for(1ms);
  }  // the thread is asked to stop and joined here
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(false));
  EXPECT_EQ(event_names(), std::vector<std::string>{"vault-locked"});
}

// A holder that leaves by an exception poisons the mutex for good.
TEST_F(SessionStateTest, PoisonedMutexTable) {
  unlock_empty();
  std::thread([&] {
    try {
      // The guard is still held when the exception unwinds through its scope, which is what marks
      // the mutex as poisoned.
      auto g = session->lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(session->poisoned());

  const Error poisoned{std::string(kSessionLockPoisoned)};
  EXPECT_EQ(is_unlocked_cmd(*session).error(), poisoned);
  EXPECT_EQ(has_cloud_session_cmd(*session).error(), poisoned);
  EXPECT_EQ(lock_vault_cmd(*session).error(), poisoned);
  EXPECT_EQ(get_unlocked_vault_cmd(*session).error(), poisoned);
  record_user_activity_cmd(*session);  // silently nothing
  mono.advance(7200s);
  EXPECT_FALSE(idle_lock_check(*session));  // skips
  EXPECT_TRUE(events.events().empty());     // the failed lock emitted nothing
}

TEST_F(SessionStateTest, NormalReleaseNeverPoisons) {
  { auto g = session->lock(); }
  {
    auto g = session->lock();
    g->unlock();
    try {
      throw std::runtime_error("after release");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(session->poisoned());
}

TEST_F(SessionStateTest, WipeVaultZeroesSecretBuffers) {
  model::Vault v = storage::new_empty_vault();
  // One hundred characters is too long for the small-string storage of common libraries, so the
  // text lives in a heap buffer that can be watched through a pointer.
  const std::string long_secret(100, 'S');
  v.entries.push_back(login("entry", long_secret));
  v.entries[0].notes = long_secret;
  model::EntrySnapshot old;
  old.name = "old";
  old.password = long_secret;
  v.entries[0].history.push_back(old);
  v.sharing_keypair.emplace();
  v.sharing_keypair->public_key = "pub";
  v.sharing_keypair->private_key = long_secret;
  // What a hand-written list of fields missed: names of passkeys,
  // attachments and variables, and the unknown keys kept for writing back.
  v.stored_passkeys.emplace_back().user_name = long_secret;
  v.stored_passkeys[0].extra_fields.insert_or_assign("futureKey", json::Value(long_secret));
  v.attachment_refs.emplace_back().display_name = long_secret;
  v.environments.emplace_back().variables.emplace_back().name = long_secret;
  const char* pw = v.entries[0].password->data();
  const std::size_t cap = v.entries[0].password->capacity();
  const char* hist = v.entries[0].history[0].password->data();
  const char* display = v.attachment_refs[0].display_name.data();
  model::wipe_record(v);
  // The buffers are still owned (cleared, not freed), so their bytes can be read.
  EXPECT_EQ(v.entries[0].password->data(), pw);
  // Checks the full capacity and not just the former length, since leftovers of a longer text may
  // sit behind the end.
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(pw[i], '\0') << i;
  for (std::size_t i = 0; i < long_secret.size(); ++i) ASSERT_EQ(hist[i], '\0') << i;
  for (std::size_t i = 0; i < long_secret.size(); ++i) ASSERT_EQ(display[i], '\0') << i;
  EXPECT_TRUE(v.entries[0].notes->empty());
  EXPECT_TRUE(v.sharing_keypair->private_key.empty());
  EXPECT_TRUE(v.sharing_keypair->public_key.empty());
  EXPECT_TRUE(v.stored_passkeys[0].user_name->empty());
  EXPECT_TRUE(v.stored_passkeys[0].extra_fields.find("futureKey")->as_string().empty());
  EXPECT_TRUE(v.environments[0].variables[0].name.empty());
}

TEST_F(SessionStateTest, DefaultVaultPathFollowsTheDataFolder) {
  // The variable lookup is passed in, so the test needs no real environment. The byte FF is not
  // valid UTF-8 and comes out as the replacement character, bytes EF BF BD.
  const std::string path = get_default_vault_path_cmd([](std::string_view name) -> std::optional<std::string> {
    if (name == "PEMBERDAX_TEST_DATA_DIR") return std::string("/tmp/pdx-data\xff");
    return std::nullopt;
  });
  EXPECT_EQ(path, "/tmp/pdx-data\xEF\xBF\xBD/vault.db");
}

}  // namespace
}  // namespace pemberdax::session::testing

namespace pemberdax::session::testing {
namespace {

// Records, for each event, whether the session mutex was free when it came.
class ProbingSink final : public app::EventSink {
 public:
  // Filled in after construction, because the session needs the sink first; it must be set before
  // the first event arrives.
  Session* session = nullptr;
  std::vector<std::pair<std::string, bool>> seen;
  void deliver(std::string_view name, std::string) noexcept override {
    bool free = false;  // asked from another thread: the emitter may hold the mutex itself
    // A try, not a wait: the emitter is blocked in this join, so waiting for a mutex it holds
    // would deadlock.
    std::thread([&] { free = session->try_lock().has_value(); }).join();
    seen.emplace_back(std::string(name), free);
  }
};

TEST(SessionEventsTest, IdleLockEmitsAfterReleasingTheMutexTheCommandWhileHoldingIt) {
  ProbingSink sink;
  MemorySecrets secrets;
  ManualMonotonicClock mono;
  Session session(SessionServices{.events = sink, .secrets = secrets, .monotonic = mono});
  sink.session = &session;
  // Sets the fields by hand in place of a real unlock. The guard ends with the lambda, so the
  // mutex is free when the next call needs it.
  auto unlock = [&] {
    auto g = session.lock();
    g->state().vault_path = "/nonexistent/vault.db";
    g->state().vault_container.emplace();
    g->state().vault_key.emplace();
    g->state().vault.emplace();
    g->state().last_activity = mono.now();
  };
  unlock();
  mono.advance(kIdleLockLimit);
  ASSERT_TRUE(idle_lock_check(session));
  unlock();
  ASSERT_TRUE(lock_vault_cmd(session));
  // The first event comes from the idle lock, with the mutex free; the second comes from the
  // command, which still holds it, so a listener that waited for the mutex there would deadlock.
  EXPECT_EQ(sink.seen, (std::vector<std::pair<std::string, bool>>{{"vault-locked", true}, {"vault-locked", false}}));
}

}  // namespace
}  // namespace pemberdax::session::testing
