// The value texts of environment variables are zeroed, spare capacity
// included, before their memory goes back. The watched secret buffers are
// secret blocks: once released they must read as zeros and be handed out
// again. The test binary also routes every operator new/delete through
// malloc/free and, while a check is armed, looks at each heap block as it
// is freed: none may still hold the secret.

// Replacing the global allocation functions with malloc/free is the point of
// this file; g++ cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pemberdax/model/environments.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/testing/random.hpp"
#include "samples.hpp"

namespace {

struct Watched {
  const void* data = nullptr;
  std::size_t bytes = 0;  // capacity and terminator
};

struct FreeWatch {
  bool armed = false;
  std::string_view secret;
  std::size_t blocks_with_secret = 0;
  Watched watched[16];
  std::size_t watched_count = 0;
};

FreeWatch g_watch;

void inspect(const void* p, std::size_t n) noexcept {
  if (!g_watch.armed || p == nullptr) return;
  if (!g_watch.secret.empty() && memmem(p, n, g_watch.secret.data(), g_watch.secret.size()) != nullptr) {
    ++g_watch.blocks_with_secret;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  inspect(p, n);
  std::free(p);
}

namespace pemberdax::model {
namespace {

using testing::samples::variable;

// Long enough to live on the heap in any string; found nowhere else.
constexpr std::string_view kSecret1 = "SECRET-3f9c1a7e-0b5d-4e2a-9c6f-d81e2b7a4c10";
constexpr std::string_view kSecret2 = "SECRET-77d0e5b2-41c8-4f93-a2be-0c6d9e13f5a8";
constexpr std::string_view kPrefix = "SECRET-";

class Wipe : public ::testing::Test {
 protected:
  void TearDown() override { g_watch = FreeWatch{}; }

  static void watch(const SecretString& s) {
    ASSERT_LT(g_watch.watched_count, std::size(g_watch.watched));
    g_watch.watched[g_watch.watched_count++] = Watched{s.data(), s.capacity() + 1};
  }
  static void watch(const Environment& e) {
    for (const auto& v : e.variables) watch(v.value.literal);
  }
  static void arm() {
    g_watch.secret = kPrefix;
    g_watch.blocks_with_secret = 0;
    g_watch.armed = true;
  }
  static void disarm() { g_watch.armed = false; }

  // The block's bytes as another process reads them (the area stays mapped).
  static bool reads_as_zeros(const Watched& w) {
    std::vector<unsigned char> got(w.bytes, 0xff);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const bool read = mem >= 0 && ::pread(mem, got.data(), got.size(), reinterpret_cast<off_t>(w.data)) ==
                                      static_cast<ssize_t>(got.size());
    if (mem >= 0) ::close(mem);
    return read && std::all_of(got.begin(), got.end(), [](unsigned char b) { return b == 0; });
  }
  // A released secret block is handed out again before the area grows:
  // blocks of its size are taken until it comes back.
  static bool handed_out_again(const Watched& w) {
    ZeroizingAllocator<char> alloc;
    std::vector<char*> taken;
    bool back = false;
    for (int i = 0; i < 4096 && !back; ++i) {
      taken.push_back(alloc.allocate(w.bytes));
      back = taken.back() == w.data;
    }
    for (char* p : taken) alloc.deallocate(p, w.bytes);
    return back;
  }

  // Every watched buffer was released, all zero; nothing else carried the
  // secret out.
  static void expect_wiped(const char* what) {
    for (std::size_t i = 0; i < g_watch.watched_count; ++i) {
      const Watched& w = g_watch.watched[i];
      EXPECT_TRUE(reads_as_zeros(w)) << what << ": buffer #" << i << " held data after the call";
      EXPECT_TRUE(handed_out_again(w)) << what << ": buffer #" << i << " was not released";
    }
    EXPECT_EQ(g_watch.blocks_with_secret, 0u) << what << ": a released block held the secret";
    g_watch.watched_count = 0;
  }

  static Environment environment_with(std::vector<EnvironmentVariable> vars) {
    Environment e;
    e.id = "env";
    e.name = "n";
    e.variables = std::move(vars);
    return e;
  }
};

TEST_F(Wipe, RemovedVariables) {
  for (auto remove : {remove_variable_by_name_for_set, remove_variable_by_name_for_unset}) {
    Environment e = environment_with({variable("A", "a", true), variable("TOKEN", kSecret1, true),
                                      variable("B", "b", true), variable("TOKEN", kSecret2, true)});
    watch(e.variables[1].value.literal);
    watch(e.variables[3].value.literal);
    arm();
    remove(e.variables, "TOKEN");
    disarm();
    expect_wiped("remove by name");
    ASSERT_EQ(e.variables.size(), 2u);
    EXPECT_EQ(e.variables[0].value.literal, "a");
    EXPECT_EQ(e.variables[1].value.literal, "b");
  }
}

TEST_F(Wipe, EnvironmentOperations) {
  testing::FixedClock clock(testing::at("2024-01-01T00:00:00Z"));
  SeededRandom random(1);
  const EnvironmentContext ctx{clock, random};
  const auto owner = EnvironmentAccess::owner();
  Vault vault;
  vault.environments.push_back(environment_with({variable("TOKEN", kSecret1, true), variable("Path", "p", true)}));

  // Replacing a value releases the old one.
  watch(vault.environments[0].variables[0].value.literal);
  {
    SecretString value(kSecret2);
    watch(value);  // the caller's buffer, moved into the call
    arm();
    ASSERT_TRUE(set_environment_variable(vault, owner, "env", "TOKEN", std::move(value), true, ctx));
    disarm();
  }
  expect_wiped("set replaces");

  // The caller's buffer is wiped on every failure too.
  for (const char* name : {"PATH", "1X"}) {
    SecretString value(kSecret1);
    watch(value);
    arm();
    EXPECT_FALSE(set_environment_variable(vault, owner, "env", name, std::move(value), true, ctx));
    disarm();
    expect_wiped(name);
  }

  watch(vault.environments[0].variables[1].value.literal);  // TOKEN, now last
  arm();
  ASSERT_TRUE(unset_environment_variable(vault, owner, "env", "TOKEN", ctx));
  disarm();
  expect_wiped("unset");

  ASSERT_TRUE(set_environment_variable(vault, owner, "env", "KEY", SecretString(kSecret1), true, ctx));
  watch(vault.environments[0]);
  arm();
  ASSERT_TRUE(delete_environment(vault, owner, "env", ctx));
  disarm();
  expect_wiped("delete");
}

TEST_F(Wipe, DroppedVaultsAndCopies) {
  auto vault = std::make_unique<Vault>();
  vault->environments.push_back(environment_with({variable("A", kSecret1, true), variable("B", kSecret2, false)}));
  {
    Vault copy = *vault;  // copies are deep: their own buffers
    EXPECT_NE(copy.environments[0].variables[0].value.literal.data(),
              vault->environments[0].variables[0].value.literal.data());
    watch(copy.environments[0]);
    arm();
  }
  disarm();
  expect_wiped("copy dropped");
  // A list that grows moves its values without leaving copies behind.
  watch(vault->environments[0]);
  arm();
  for (int i = 0; i < 40; ++i) vault->environments[0].variables.push_back(variable("X", "x", true));
  vault.reset();
  disarm();
  expect_wiped("vault dropped");
}

TEST_F(Wipe, ReadingReleasesNoSecretUnwiped) {
  const std::string var1 = R"({"name":"A","value":{"kind":"literal","value":")" + std::string(kSecret1) + R"("}})";
  const std::string var2 = R"({"name":"B","value":{"value":")" + std::string(kSecret2) + R"(","kind":"literal"}})";
  const std::string good = R"({"entries":[],"vaults":[],"environments":[{"id":"e","name":"n","updated_at":)"
                           R"("2024-01-01T00:00:00Z","variables":[)" +
                           var1 + "," + var2 + "]}]}";
  const std::string failing[] = {
      // a later key of the variable, of the environment, of the document fails
      R"({"entries":[],"environments":[{"id":"e","variables":[)" + var1 + "," + var2 + R"(],"name":5}]})",
      R"({"entries":[],"environments":[{"id":"e","name":"n","variables":[)" + var1 + "," +
          R"({"name":"B","value":{"kind":"literal","value":")" + std::string(kSecret2) + R"(","x":[1,]}}]}]})",
      R"({"environments":[{"id":"e","name":"n","updated_at":"2024-01-01T00:00:00Z","variables":[)" + var1 + "]}]}",
      R"({"entries":[],"environments":[{"id":"e","variables":[["A",["literal",")" + std::string(kSecret1) +
          R"(",2]]]}]})",
      R"({"entries":[],"environments":[{"id":"e","variables":[{"name":"A","value":{"kind":"literal","value":")" +
          std::string(kSecret1) + R"(","value":"\u0041)" + std::string(kSecret2) + R"("}}]}]})",
  };
  for (const std::string& doc : failing) {
    arm();
    const bool read = vault_from_slice(doc).has_value();
    disarm();
    EXPECT_FALSE(read);
    expect_wiped(doc.c_str());
  }
  arm();
  {
    auto v = vault_from_slice(good);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->environments[0].variables.size(), 2u);
    EXPECT_EQ(v->environments[0].variables[1].value.literal, kSecret2);
  }
  disarm();
  expect_wiped("read and dropped");
}

}  // namespace
}  // namespace pemberdax::model
