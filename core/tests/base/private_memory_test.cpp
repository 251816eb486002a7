#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

// AddressSanitizer keeps its own thread stacks and heap: what these read of
// the C library's stack cache and of locked heap pages is not there.
#if defined(__SANITIZE_ADDRESS__)
#define PDX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PDX_UNDER_ASAN 1
#endif
#endif
#ifdef PDX_UNDER_ASAN
#define PDX_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer replaces thread stacks and the heap"
#define PDX_SKIP_UNLESS_MLOCK() GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op"
#else
#define PDX_SKIP_UNDER_ASAN() (void)0
#define PDX_SKIP_UNLESS_MLOCK() (void)0
#endif
#include <vector>

#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/testing/thread_frames.hpp"

extern char** environ;

namespace pemberdax {
namespace {

using testing::hold_in_frame;
using testing::look_at_frame;
using testing::Masked;
using testing::Meeting;
using testing::present;
using testing::read_out;

// What smaps says of the mapping that holds `address`: its VmFlags line
// ("lo": locked, "dd": left out of cores) and its "Locked:" kilobytes.
struct Mapping {
  std::string flags;
  long locked_kb = -1;
};

Mapping mapping_of(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  Mapping m;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      if (inside) break;
      inside = from <= address && address < to;
    }
    if (!inside) continue;
    if (line.starts_with("VmFlags:")) m.flags = line;
    if (line.starts_with("Locked:")) m.locked_kb = std::atol(line.c_str() + 7);
  }
  return m;
}

bool has_flag(const Mapping& m, std::string_view flag) {
  return m.flags.find(" " + std::string(flag)) != std::string::npos;
}

bool all_zero(const std::vector<std::uint8_t>& bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

struct Seen : testing::Seen {
  std::string flags;
};

// Runs a thread of type T that writes the text into a frame of its own,
// looks at it from outside while the thread still runs, then joins.
template <class T>
Seen run_and_join(const Masked& m) {
  Seen seen;
  Meeting meet;
  T t([&] { hold_in_frame(m, seen, meet); });
  meet.written.wait(false);
  seen.flags = mapping_of(seen.address).flags;
  look_at_frame(m, seen, meet);
  t.join();
  return seen;
}

TEST(OwnedStackThread, WhatAFrameHeldIsGoneOnceTheThreadIsJoined) {
  PDX_SKIP_UNDER_ASAN();
  const Masked m;
  // The fault it mends, as a control: an ordinary thread's stack stays in
  // the C library's cache with the text in it.
  const Seen plain = run_and_join<std::thread>(m);
  ASSERT_TRUE(plain.while_running);
  EXPECT_TRUE(present(m, plain.address)) << "the ordinary thread's stack no longer shows the fault";

  const Seen owned = run_and_join<OwnedStackThread>(m);
  ASSERT_TRUE(owned.while_running);
  EXPECT_NE(owned.flags.find(" dd"), std::string::npos) << owned.flags;
  EXPECT_FALSE(present(m, owned.address));
}

TEST(OwnedStackThread, StopsAndJoinsLikeAJoiningThread) {
  std::atomic<bool> stopped{false};
  {
    OwnedStackThread t([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    EXPECT_TRUE(t.joinable());
    OwnedStackThread moved = std::move(t);
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(moved.joinable());
  }  // asks it to stop and joins
  EXPECT_TRUE(stopped);

  // A deep frame fits: the stack is a full one, with a guard below.
  std::size_t depth = 0;
  OwnedStackThread deep([&] {
    std::array<char, 4 << 20> big{};
    big[0] = 1;
    asm volatile("" : : "r"(big.data()) : "memory");
    depth = big.size();
  });
  deep.join();
  EXPECT_FALSE(deep.joinable());
  EXPECT_EQ(depth, std::size_t{4} << 20);
}

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void write_text(const Masked& m, char* at) {
  for (std::size_t i = 0; i < m.mask.size(); ++i) at[i] = static_cast<char>(m.masked[i] ^ m.mask[i]);
}

TEST(SecretBlocks, LiveOnLockedPagesLeftOutOfCoresWhichStaySoAfterTheyGo) {
  PDX_SKIP_UNLESS_MLOCK();
  ZeroizingAllocator<char> alloc;
  // A control first: a large block is an ordinary heap block, and the scan
  // tells it apart.
  char* large = alloc.allocate(kHeldSecretBlockLimit + 1);
  const Mapping heap = mapping_of(address_of(large));
  ASSERT_FALSE(heap.flags.empty());
  EXPECT_FALSE(has_flag(heap, "dd")) << heap.flags;
  alloc.deallocate(large, kHeldSecretBlockLimit + 1);

  const std::size_t sizes[] = {1, 12, 16, 17, 32, 33, 64, 100, 257, 511, kHeldSecretBlockLimit};
  std::vector<std::pair<char*, std::size_t>> blocks;
  for (int round = 0; round < 200; ++round)
    for (std::size_t n : sizes) blocks.emplace_back(alloc.allocate(n), n);
  for (const auto& [p, n] : blocks) {
    ASSERT_EQ(address_of(p) % kSecretBlockAlign, 0u);
    std::memset(p, 0x5a, n);
  }
  const auto check = [&](const char* when) {
    for (const auto& [p, n] : blocks) {
      const Mapping m = mapping_of(address_of(p));
      ASSERT_TRUE(has_flag(m, "lo")) << when << ", " << n << " bytes: " << m.flags;
      ASSERT_TRUE(has_flag(m, "dd")) << when << ", " << n << " bytes: " << m.flags;
      ASSERT_GT(m.locked_kb, 0) << when;
    }
  };
  check("while held");
  const auto kept = blocks;
  for (const auto& [p, n] : kept) alloc.deallocate(p, n);
  // The area is locked once: it stays locked with nothing in it.
  check("after all went");
}

TEST(LargeBlocks, AreMappingsOfTheirOwnOnHugePagesLeftOutOfCoresAndGoneOnceFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the address sanitizer large blocks are heap blocks";
#endif
  ZeroizingAllocator<char> alloc;
  const std::size_t n = (std::size_t{3} << 20) + 5;
  char* p = alloc.allocate(n);
  EXPECT_EQ(address_of(p) % (std::size_t{2} << 20), 0u) << "starts on a huge-page boundary";
  std::memset(p, 0x5a, n);
  const Mapping m = mapping_of(address_of(p));
  EXPECT_TRUE(has_flag(m, "dd")) << m.flags;
  EXPECT_TRUE(has_flag(m, "hg")) << m.flags;
  EXPECT_EQ(mapping_of(address_of(p) + n - 1).flags, m.flags) << "the last byte is in the same mapping";
  alloc.deallocate(p, n);
  EXPECT_TRUE(read_out(address_of(p), 64).empty()) << "unmapped once freed";

  // A text that grows past the bound moves into one, whole.
  WipedText text(1000, 'a');
  for (int i = 0; i < 12; ++i) text += text;
  EXPECT_EQ(text.size(), 1000u << 12);
  EXPECT_EQ(text.find_first_not_of('a'), WipedText::npos);
  EXPECT_TRUE(has_flag(mapping_of(address_of(text.data())), "dd"));
}

TEST(SecretBlocks, AFreedBlockReadsAsZerosBeforeItIsHandedOutAgain) {
  const Masked m;
  ZeroizingAllocator<char> alloc;
  for (std::size_t n : {std::size_t{48}, std::size_t{200}, kHeldSecretBlockLimit}) {
    char* p = alloc.allocate(n);
    write_text(m, p);
    const std::uintptr_t at = address_of(p);
    ASSERT_TRUE(present(m, at)) << "the scan does not see the text where it is";
    alloc.deallocate(p, n);
    EXPECT_TRUE(all_zero(read_out(at, n))) << n << " bytes";
    char* again = alloc.allocate(n);
    if (again == p) {
      EXPECT_TRUE(all_zero(read_out(at, n))) << n << " bytes, handed out again";
    }
    alloc.deallocate(again, n);
  }
  // Through the secret text types, regrowth included.
  std::uintptr_t at = 0;
  {
    SecretString s;
    for (int i = 0; i < 4; ++i) s.append("grow past the first buffer ");
    at = address_of(s.data());
    write_text(m, s.data());
    ASSERT_TRUE(present(m, at));
  }
  EXPECT_FALSE(present(m, at));
  EXPECT_TRUE(all_zero(read_out(at, m.mask.size())));
}

TEST(SecretBlocks, ThreadsAtOnceNeverShareABlock) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      ZeroizingAllocator<char> alloc;
      std::vector<std::pair<char*, std::size_t>> live;
      std::uint32_t state = 0x9e3779b9u * static_cast<std::uint32_t>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::size_t n = 1 + (state >> 8) % kHeldSecretBlockLimit;
        char* p = alloc.allocate(n);
        std::memset(p, 'A' + t, n);
        live.emplace_back(p, n);
        if (live.size() > 64 || (state & 1)) {
          const auto [q, size] = live[(state >> 4) % live.size()];
          for (std::size_t k = 0; k < size; ++k)
            if (q[k] != 'A' + t) {
              ++clashes;
              break;
            }
          alloc.deallocate(q, size);
          live[(state >> 4) % live.size()] = live.back();
          live.pop_back();
        }
      }
      for (const auto& [p, n] : live) alloc.deallocate(p, n);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

#ifdef PDX_UNDER_ASAN
// The area tells AddressSanitizer which bytes are handed out.
TEST(SecretBlocks, AddressSanitizerSeesAnOverrunAndAUseAfterFree) {
  ZeroizingAllocator<char> alloc;
  char* p = alloc.allocate(40);
  EXPECT_DEATH(
      {
        volatile char c = p[40];
        (void)c;
      },
      "use-after-poison");
  alloc.deallocate(p, 40);
  EXPECT_DEATH(
      {
        volatile char c = p[0];
        (void)c;
      },
      "use-after-poison");
}
#endif

constexpr const char* kNoLockChild = "PEMBERDAX_SECRET_BLOCKS_CHILD";

// Under a memory-lock limit of 0, in a fresh process (the limit is set
// before its first secret block): the area is only left out of cores, and
// past its end blocks come from the heap, still marked and wiped.
TEST(SecretBlocks, UnderALockLimitOfNothingBlocksAreStillWipedAndLeftOutOfCores) {
  PDX_SKIP_UNLESS_MLOCK();
  ::rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &before), 0);
  ::rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &none), 0);
  std::string filter = "--gtest_filter=SecretBlocks.ChildUnderNoLockLimit";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back(std::string(kNoLockChild) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data());
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &before), 0);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

TEST(SecretBlocks, ChildUnderNoLockLimit) {
  if (std::getenv(kNoLockChild) == nullptr) GTEST_SKIP() << "runs as the child of the test above";
  // Root may lock past the limit: give that up first.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
  caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  caps[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
  // The limit bites (a control for the flags below).
  alignas(4096) static char page[4096];
  ASSERT_NE(::mlock(page, sizeof page), 0);

  const Masked m;
  ZeroizingAllocator<char> alloc;
  char* first = alloc.allocate(64);
  const Mapping area = mapping_of(address_of(first));
  EXPECT_TRUE(has_flag(area, "dd")) << area.flags;
  EXPECT_FALSE(has_flag(area, "lo")) << area.flags;
  write_text(m, first);
  ASSERT_TRUE(present(m, address_of(first)));
  alloc.deallocate(first, 64);
  EXPECT_TRUE(all_zero(read_out(address_of(first), 64)));

  // Fill the area; the next block comes from the heap.
  std::vector<char*> filled;
  char* past = nullptr;
  const auto in_area = [&](const char* p) {
    return address_of(p) >= address_of(first) && address_of(p) < address_of(first) + kSecretAreaBytes;
  };
  for (std::size_t i = 0; i <= kSecretAreaBytes / kHeldSecretBlockLimit + 1 && past == nullptr; ++i) {
    char* p = alloc.allocate(kHeldSecretBlockLimit);
    if (in_area(p))
      filled.push_back(p);
    else
      past = p;
  }
  ASSERT_NE(past, nullptr) << "the area never filled";
  EXPECT_GE(filled.size() * kHeldSecretBlockLimit, kSecretAreaBytes / 2);
  const Mapping heap = mapping_of(address_of(past));
  EXPECT_TRUE(has_flag(heap, "dd")) << heap.flags;
  EXPECT_FALSE(has_flag(heap, "lo")) << heap.flags;
  // Past the first 16 bytes, which the C library's free list takes over.
  char* text = past + 64;
  write_text(m, text);
  ASSERT_TRUE(present(m, address_of(text)));
  alloc.deallocate(past, kHeldSecretBlockLimit);
  EXPECT_TRUE(all_zero(read_out(address_of(past) + 16, kHeldSecretBlockLimit - 16)));
  // The filled blocks end with the child (wiping them would touch 64 MiB).
}

TEST(HeldSecretPages, APageStaysLockedAndOutOfCoresUntilItsLastSecretGoes) {
  PDX_SKIP_UNDER_ASAN();
  const auto page_of = [](const void* p) { return address_of(p) & ~std::uintptr_t{4095}; };
  // Two small secrets on one page (the heap hands out neighbours).
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(static_cast<char*>(::operator new(64)));
  char* first = nullptr;
  char* second = nullptr;
  for (std::size_t i = 0; i + 1 < blocks.size() && second == nullptr; ++i) {
    if (page_of(blocks[i]) == page_of(blocks[i + 1])) {
      first = blocks[i];
      second = blocks[i + 1];
    }
  }
  ASSERT_NE(second, nullptr);
  for (char* p : blocks) hold_secret_pages(p, 64);
  const auto address = address_of(first);
  Mapping m = mapping_of(address);
  EXPECT_TRUE(has_flag(m, "lo")) << m.flags;
  EXPECT_TRUE(has_flag(m, "dd")) << m.flags;
  release_secret_pages(first, 64);
  m = mapping_of(address);
  EXPECT_TRUE(has_flag(m, "lo")) << "the other secret's page was let go: " << m.flags;
  release_secret_pages(second, 64);
  for (char* p : blocks)
    if (p != first && p != second) release_secret_pages(p, 64);
  m = mapping_of(address);
  EXPECT_FALSE(has_flag(m, "lo")) << m.flags;
  EXPECT_FALSE(has_flag(m, "dd")) << m.flags;
  for (char* p : blocks) ::operator delete(p);
}

}  // namespace
}  // namespace pemberdax
