#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>

#include "fixture.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

extern char** environ;

namespace pemberdax::session::testing {
namespace {

pid_t spawn_peer(const std::string& path, const std::string& tag, int count) {
  std::string exe = SESSION_PEER_PATH, n = std::to_string(count);
  std::string p = path, t = tag;
  char* argv[] = {exe.data(), p.data(), t.data(), n.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two programs commit to one vault file at the same time: the lock file
// and the changed-on-disk check keep their writes apart, and every commit
// that reported success is in the final file.
TEST(TwoProcessesTest, ConcurrentCommitsLoseNothing) {
  pemberdax::testing::TempDir dir("pdx-two");
  const std::filesystem::path path = dir.path() / "vault.db";
  crypto::NewVaultMaterial m = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(path, m.container));

  constexpr int kEach = 25;
  const pid_t a = spawn_peer(path.string(), "a", kEach);
  const pid_t b = spawn_peer(path.string(), "b", kEach);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);

  const model::Vault final_vault =
      storage::decrypt_vault(storage::read_vault_file(path).value(), m.account_key).value();
  std::set<std::string> names;
  for (const auto& e : final_vault.entries) names.insert(e.name);
  EXPECT_EQ(final_vault.entries.size(), 2u * kEach);  // no duplicate either
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(names.contains("a-" + std::to_string(i))) << i;
    EXPECT_TRUE(names.contains("b-" + std::to_string(i))) << i;
  }
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(f.path().extension(), ".tmp") << f.path();
}

}  // namespace
}  // namespace pemberdax::session::testing
