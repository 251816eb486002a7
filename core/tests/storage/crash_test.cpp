// A writer killed at any moment leaves a vault file that reads and decrypts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "faulty_layer.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::storage {
namespace {

using namespace testing;
using model::EncryptedVaultContainer;

class CrashTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir.path() / "vault.db";
  SeededRandom rng{1234};
  TestAccount account = TestAccount::make(rng);

  void SetUp() override { ASSERT_TRUE(write_vault_file_atomic(path, account.seal(vault_named("gen-0"), rng))); }

  // What the unlock path would do: read, unlock with the password, decrypt.
  std::string entry_name_after_unlock() {
    auto c = read_vault_file(path);
    if (!c) return "unreadable: " + c.error().message();
    auto key = crypto::unlock_account_key(TestAccount::email, TestAccount::password, TestAccount::secret_key, *c);
    if (!key) return "locked: " + key.error().message();
    auto v = open_vault(*c, *key);
    if (!v) return "undecryptable: " + v.error().message();
    return v->entries.at(0).name;
  }

  // Saves new generations until killed.
  [[noreturn]] void write_forever(std::uint64_t seed, FaultyLayer& layer) {
    SeededRandom child_rng(seed);
    const StorageContext ctx{layer, child_rng};
    for (int gen = 1;; ++gen) {
      auto current = read_vault_file(path, ctx);
      if (!current) ::_exit(2);
      const EncryptedVaultContainer next = account.seal(vault_named("gen-" + std::to_string(gen)), child_rng);
      // Alternate the modes so the marker is both written and removed.
      const SaveMarkerMode mode = gen % 2 ? SaveMarkerMode::MarkBeforeWrite : SaveMarkerMode::ClearAfterWrite;
      if (!save_local_vault_checked(path, *current, next, mode, account.key, ctx)) {
        ::_exit(3);
      }
    }
  }
};

bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The writer dies right before or right after the second call of each file
// step, so every step of a save gets interrupted once.
TEST_F(CrashTest, DeathAtEveryStepLeavesAReadableVault) {
  const Step steps[] = {Step::create_directories, Step::open_lock_file, Step::lock_exclusive,  Step::exists,
                        Step::open_read,          Step::read_all,       Step::create_truncate, Step::create_new,
                        Step::write_all,          Step::sync,           Step::rename_replace,  Step::sync_directory,
                        Step::remove_file};
  for (const Step step : steps) {
    for (const bool after : {false, true}) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        FaultyLayer layer;
        auto die = [&](Step s, int n) {
          // Not on the first call: the first save goes through, so there is
          // an old and a new generation to end up with.
          if (s == step && n >= 2) ::raise(SIGKILL);
        };
        (after ? layer.after : layer.before) = die;
        write_forever(static_cast<std::uint64_t>(::getpid()), layer);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(killed_by_sigkill(status)) << "step " << static_cast<int>(step) << " exit " << status;
      const std::string name = entry_name_after_unlock();
      EXPECT_TRUE(name.starts_with("gen-")) << name;
    }
  }
}

// The writer dies at moments chosen at random; the delay only spreads the
// kills over the write, nothing is timed.
TEST_F(CrashTest, RandomKillsLeaveAReadableVault) {
  SeededRandom delays(77);
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FaultyLayer layer;
      write_forever(static_cast<std::uint64_t>(::getpid()) * 1000 + round, layer);
    }
    const timespec pause{0, static_cast<long>(uniform_index(delays, 4'000'000))};
    ::nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(killed_by_sigkill(status)) << "writer stopped by itself: " << status;

    const std::string name = entry_name_after_unlock();
    ASSERT_TRUE(name.starts_with("gen-")) << "round " << round << ": " << name;
  }
}

}  // namespace
}  // namespace pemberdax::storage
