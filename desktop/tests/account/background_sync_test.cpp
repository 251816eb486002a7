// The background sync against the fake service: two devices converge, a
// burst of commits is one upload, a lock in flight drops the result, an
// expired token is refreshed once, an offline device backs off quietly.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <thread>

#include "fixture.hpp"
#include "pemberdax/account/foreground_sync.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/session/commit.hpp"

namespace pemberdax::account::testing {
namespace {

using namespace std::chrono_literals;

class BackgroundSyncTest : public CloudFixture {
 public:
  static void commit_entry(Device& d, std::string name) {
    {
      auto g = d.session->lock();
      ASSERT_TRUE(g);
      ASSERT_TRUE(session::commit_change(*g, [&](model::Vault& v) -> Result<void> {
        v.entries.push_back(login_entry(name, "pw-" + name));
        return {};
      }));
    }
    d.session->schedule_background_sync();
  }
  static std::vector<std::string> entry_names(Device& d) {
    return d.with_state([](session::SessionState& s) {
      std::vector<std::string> out;
      for (const auto& e : s.vault->entries) out.push_back(e.name);
      std::sort(out.begin(), out.end());
      return out;
    });
  }
  // Polls (bounded) until `done`; the assertions after it say what matters.
  template <class F>
  static void eventually(F&& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(25ms);
  }
  // Until the upload waits at the server. A lock before that would let it
  // arrive after the release, be held again, and fail long after the lock.
  static void upload_held() {
    eventually([] {
      const auto puts = cloud().requests("PUT /api/vault");
      const json::Value* held = puts.empty() ? nullptr : puts[0].as_object().find("held");
      return held != nullptr && held->is_bool() && held->as_bool();
    });
  }
};

TEST_F(BackgroundSyncTest, TwoDevicesConverge) {
  crypto::NewVaultMaterial m = seed_account();
  Device a, b;
  sign_in_unlocked(a, m);
  sign_in_unlocked(b, m);
  commit_entry(a, "from-a");
  commit_entry(b, "from-b");
  a.account->sync().wait_idle();
  b.account->sync().wait_idle();
  // Whoever went second merged the other's upload; the first learns of it
  // on its next pass once its remembered revision is old.
  a.mono.advance(31s);
  b.mono.advance(31s);
  a.account->sync().start_sync_after_persist();
  a.account->sync().wait_idle();
  b.account->sync().start_sync_after_persist();
  b.account->sync().wait_idle();
  const std::vector<std::string> both{"from-a", "from-b"};
  EXPECT_EQ(entry_names(a), both);
  EXPECT_EQ(entry_names(b), both);
  for (Device* d : {&a, &b}) {
    EXPECT_FALSE(d->with_state([](auto& s) { return s.sync_pending; }));
    EXPECT_FALSE(std::filesystem::exists(storage::sync_pending_marker_path(d->vault_path)));
    // The file holds what the session holds.
    auto c = d->with_state([](auto& s) { return *s.vault_container; });
    EXPECT_TRUE(*storage::vault_file_unchanged(d->vault_path, c));
  }
}

TEST_F(BackgroundSyncTest, BurstOfCommitsIsOneUpload) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  const auto started = std::chrono::steady_clock::now();
  commit_entry(d, "one");
  commit_entry(d, "two");
  commit_entry(d, "three");
  // Commits that all came within one pause are one upload. A machine too
  // busy to make them inside it may upload more than once, and must still
  // leave nothing behind.
  const bool one_burst = std::chrono::steady_clock::now() - started < d.account->options().debounce;
  d.account->sync().wait_idle();
  if (one_burst) {
    EXPECT_EQ(count("PUT /api/vault"), 1u);
    EXPECT_EQ(d.event_names(),
              (std::vector<std::string>{"sync-status \"syncing\"", "vault-synced", "sync-status \"synced\""}));
  } else {
    EXPECT_GE(count("PUT /api/vault"), 1u);
    EXPECT_LE(count("PUT /api/vault"), 3u);
  }
  EXPECT_FALSE(d.with_state([](auto& s) { return s.sync_pending; }));
  EXPECT_EQ(entry_names(d), (std::vector<std::string>{"one", "three", "two"}));

  // Nothing pending: a scheduled pass only says so and asks nobody.
  cloud().control("DELETE", "requests");
  d.events.clear();
  d.session->schedule_background_sync();
  d.account->sync().wait_idle();
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_EQ(d.event_names(), (std::vector<std::string>{"sync-status \"synced\""}));

  // A periodic-style pass with an unchanged, recently learned revision
  // makes no request; an old one asks once.
  d.account->sync().start_sync_after_persist();
  d.account->sync().wait_idle();
  EXPECT_TRUE(cloud().requests().empty());
  d.mono.advance(31s);
  d.account->sync().start_sync_after_persist();
  d.account->sync().wait_idle();
  EXPECT_EQ(count("GET /api/vault/revision"), 1u);
  EXPECT_EQ(cloud().requests().size(), 1u);

  // A revision check that fails, with nothing pending, pulls instead: a
  // device with nothing new uploads nothing.
  cloud().control("DELETE", "requests");
  cloud().fault(R"({"route":"GET /api/vault/revision","status":503,"body":"down"})");
  d.mono.advance(31s);
  d.account->sync().start_sync_after_persist();
  d.account->sync().wait_idle();
  EXPECT_EQ(count("GET /api/vault"), 1u);
  EXPECT_EQ(count("PUT /api/vault"), 0u);
  EXPECT_FALSE(d.with_state([](auto& s) { return s.sync_pending; }));
}

// An upload held at the server until the vault is locked, then taken or
// refused.
constexpr const char* kHeldUploads[] = {R"({"route":"PUT /api/vault","hold":true})",
                                        R"({"route":"PUT /api/vault","hold":true,"status":503,"body":"down"})"};

TEST_F(BackgroundSyncTest, LockDuringDelayedUploadDropsTheResult) {
  // Either way the locked vault hears nothing of it, and the marker keeps
  // the change for the next unlock.
  for (const char* fault : kHeldUploads) {
    SCOPED_TRACE(fault);
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    Device d;
    sign_in_unlocked(d, m);
    cloud().fault(fault);
    commit_entry(d, "late");
    const auto committed = d.with_state([](auto& s) { return *s.vault_container; });
    upload_held();
    ASSERT_EQ(d.event_names(), (std::vector<std::string>{"sync-status \"syncing\""}));
    ASSERT_TRUE(session::lock_vault_cmd(*d.session));
    cloud().control("POST", "release");
    d.account->sync().wait_idle();
    EXPECT_EQ(d.event_names(), (std::vector<std::string>{"sync-status \"syncing\"", "vault-locked"}));
    EXPECT_TRUE(*storage::vault_file_unchanged(d.vault_path, committed));
    EXPECT_TRUE(std::filesystem::exists(storage::sync_pending_marker_path(d.vault_path)));
  }
}

// The person's own sync (no password: the held key) that a lock ended says
// so, whatever the upload came to; the marker keeps the change.
TEST_F(BackgroundSyncTest, APersonsSyncThatALockEndedSaysSo) {
  for (const char* fault : kHeldUploads) {
    SCOPED_TRACE(fault);
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    Device d(Device::held_sync_options());
    sign_in_unlocked(d, m);
    cloud().fault(fault);
    {
      auto g = d.session->lock();
      ASSERT_TRUE(g);
      ASSERT_TRUE(session::commit_change(*g, [](model::Vault& v) -> Result<void> {
        v.entries.push_back(login_entry("late", "pw-late"));
        return {};
      }));
    }
    std::optional<Result<model::Vault>> synced;
    std::thread sync(
        [&] { synced = sync_vault_cmd(*d.account, kEmail, std::nullopt, std::nullopt, url(), std::nullopt, false); });
    upload_held();
    ASSERT_TRUE(session::lock_vault_cmd(*d.session));
    cloud().control("POST", "release");
    sync.join();
    ASSERT_TRUE(synced);
    ASSERT_FALSE(*synced);
    EXPECT_EQ(synced->error().message(), kLockedDuringCloudSync);
    EXPECT_TRUE(std::filesystem::exists(storage::sync_pending_marker_path(d.vault_path)));
  }
}

TEST_F(BackgroundSyncTest, ExpiredTokenIsRefreshedOnceAndKept) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  const std::string before = d.with_state([](auto& s) { return std::string(s.access_token->view()); });
  cloud().control("POST", "expire-tokens", "{}");
  commit_entry(d, "x");
  d.account->sync().wait_idle();
  EXPECT_EQ(count("POST /api/auth/refresh"), 1u);
  EXPECT_EQ(d.event_names().back(), "sync-status \"synced\"");
  const std::string after = d.with_state([](auto& s) { return std::string(s.access_token->view()); });
  EXPECT_NE(after, before);
  EXPECT_EQ((*load_access_token_for(*d.account, kEmail, url()))->view(), after);
}

TEST_F(BackgroundSyncTest, ForbiddenIsNotRetried) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  cloud().fault(R"({"route":"PUT /api/vault","status":403,"body":"Unauthorized 401"})");
  commit_entry(d, "x");
  d.account->sync().wait_idle();
  EXPECT_EQ(count("POST /api/auth/refresh"), 0u);
  const auto names = d.event_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[1].rfind("sync-error", 0), 0u);
  EXPECT_EQ(names[2], "sync-status \"offline\"");
}

// An offline device backs off and reports once, with the kind that says
// the cloud was not reached; a server that answers every upload with a
// conflict is reachable, so the page is told "syncing" with the conflict's
// kind, never "offline". Both go through once the server is well again.
TEST_F(BackgroundSyncTest, FailingPassesReportTheirStateAndRecover) {
  struct Case {
    const char* fault;
    std::size_t offline_reports;
    bool reported_once;
    const char* kind;
  };
  const Case cases[] = {
      {R"({"route":"PUT /api/vault","drop":true,"times":-1})", 1, true, R"("kind":"transport")"},
      {R"({"route":"PUT /api/vault","conflict":true,"times":-1})", 0, false, R"("kind":"sync_conflict","status":409)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    Device d;
    sign_in_unlocked(d, m);
    cloud().fault(c.fault);
    commit_entry(d, "x");
    eventually([&] { return count("PUT /api/vault") >= 2u * cloud::kMaxVaultUploads; });
    ASSERT_GE(count("PUT /api/vault"), 2u * cloud::kMaxVaultUploads);
    auto names = d.event_names();
    auto errors = [&](std::string_view part) {
      return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](auto& n) {
        return n.starts_with("sync-error") && n.find(part) != std::string::npos;
      }));
    };
    EXPECT_EQ(static_cast<std::size_t>(std::count(names.begin(), names.end(), "sync-status \"offline\"")),
              c.offline_reports);
    if (c.reported_once) {
      EXPECT_EQ(errors(""), 1u);
    }
    // The page tells the cases apart by the kind, not by the text.
    EXPECT_GE(errors(c.kind), 1u);
    EXPECT_EQ(errors(c.kind), errors(""));

    cloud().control("DELETE", "faults");
    eventually([&] { return !d.with_state([](auto& s) { return s.sync_pending; }); });
    // The pass clears the flag before it reports; let it finish.
    d.account->sync().wait_idle();
    names = d.event_names();
    EXPECT_EQ(names.back(), "sync-status \"synced\"");
    EXPECT_FALSE(d.with_state([](auto& s) { return s.sync_pending; }));
    EXPECT_EQ(static_cast<std::size_t>(std::count(names.begin(), names.end(), "sync-status \"offline\"")),
              c.offline_reports);
    EXPECT_EQ(entry_names(d), std::vector<std::string>{"x"});
  }
}

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Thread stacks mapped in this process: a read-write mapping of the default
// stack size, or of an owned stack's size, right above its guard page. A
// thread that ended unjoined has left the task list but keeps its stack
// mapped. `owned_only` counts the owned stacks alone: those kept out of core
// files (the "dd" flag of smaps).
std::size_t stack_mappings(bool owned_only = false) {
  pthread_attr_t attr;
  std::size_t stack = 0, guard = 0;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  std::size_t n = 0;
  unsigned long long guard_end = 0;
  bool candidate = false;  // the mapping being read is a stack, flags pending
  while (std::getline(maps, line)) {
    if (line.starts_with("VmFlags:")) {
      if (candidate && (!owned_only || line.find(" dd") != std::string::npos)) ++n;
      candidate = false;
      continue;
    }
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3) continue;
    const std::string_view p(perms);
    const unsigned long long size = to - from;
    candidate = p == "rw-p" && from == guard_end &&
                (size == pemberdax::OwnedStackThread::kStackBytes || (!owned_only && size == stack));
    guard_end = (p == "---p" && (size == guard || size == page)) ? to : 0;
  }
  return n;
}

// glibc keeps up to 40 MiB of joined threads' stacks for reuse.
constexpr std::size_t kCachedStacks = 5;

TEST_F(BackgroundSyncTest, HelpersAreJoinedWhenTheyEnd) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  ASSERT_TRUE(d.store.store_secret_key(kEmail, kSecretKey));
  const std::size_t before = thread_count();

  const std::size_t owned_before = stack_mappings(true);

  // The counts see helpers while they run: a task and an owned stack each.
  std::latch release(1);
  for (int i = 0; i < 3; ++i) d.account->sync().spawn([&] { release.wait(); });
  EXPECT_EQ(thread_count(), before + 3);
  EXPECT_GE(stack_mappings(), thread_count() - 1);  // all but the main thread's
  EXPECT_EQ(stack_mappings(true), owned_before + 3);
  release.count_down();
  // Joined, each owned stack is unmapped: none is left for reuse.
  eventually([&] { return thread_count() == before && stack_mappings(true) == owned_before; });
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(stack_mappings(true), owned_before);

  // Each cloud unlock starts helpers (the Secret Key save, the sign-in and
  // its waiter); after twelve no more stacks are mapped than threads run
  // and glibc keeps for reuse.
  for (int i = 0; i < 12; ++i) {
    auto v = unlock_cloud_vault_cmd(*d.account, kEmail, kPassword, url(), d.vault_path.string());
    ASSERT_TRUE(v) << v.error().message();
    d.account->sync().wait_idle();
    ASSERT_TRUE(session::lock_vault_cmd(*d.session));
  }
  eventually(
      [&] { return stack_mappings() <= thread_count() + kCachedStacks && stack_mappings(true) == owned_before; });
  EXPECT_LE(stack_mappings(), thread_count() + kCachedStacks);
  EXPECT_EQ(stack_mappings(true), owned_before);
  EXPECT_EQ(thread_count(), before);
}

TEST_F(BackgroundSyncTest, FileChangedOnDiskStopsTheSync) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  auto job = snapshot_sync_job(*d.account);
  ASSERT_TRUE(job);
  crypto::NewVaultMaterial other = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, other.container));
  EXPECT_EQ(run_background_sync(*d.account, std::move(*job)), SyncOutcome::refused);
  EXPECT_EQ(d.event_names(), (std::vector<std::string>{"sync-error {\"error\":" + json_text(kSyncChangedOnDisk) +
                                                           ",\"kind\":\"changed_on_disk\",\"status\":0}",
                                                       "sync-status \"offline\""}));
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(BackgroundSyncTest, NoJobWithoutCloudSessionOrVault) {
  Device d;
  EXPECT_FALSE(snapshot_sync_job(*d.account));
  d.session->schedule_background_sync();
  d.account->sync().wait_idle();
  EXPECT_TRUE(d.event_names().empty());
}

}  // namespace
}  // namespace pemberdax::account::testing
