#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
#else
#define PDX_SKIP_UNDER_ASAN() (void)0
#endif
#include <vector>

#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax {
namespace {

// A 48-byte text kept masked, so the test's own memory holds it in the
// clear only where a thread under test writes it.
struct Masked {
  std::array<std::uint8_t, 48> mask{}, masked{};
  Masked() {
    system_random().fill(mask);
    for (std::size_t i = 0; i < mask.size(); ++i) {
      mask[i] |= 0x80;
      masked[i] = static_cast<std::uint8_t>('a' + i % 26) ^ mask[i];
    }
  }
  bool at(const std::uint8_t* p) const {
    for (std::size_t i = 0; i < mask.size(); ++i)
      if ((p[i] ^ mask[i]) != masked[i]) return false;
    return true;
  }
};

// Whether the text is at `address`, read as another process would read this
// one (an address no longer mapped reads as nothing, without a fault).
bool present(const Masked& m, std::uintptr_t address) {
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::array<std::uint8_t, 48> got{};
  const bool read =
      mem >= 0 && ::pread(mem, got.data(), got.size(), static_cast<off_t>(address)) == static_cast<ssize_t>(got.size());
  if (mem >= 0) ::close(mem);
  const bool found = read && m.at(got.data());
  secure_wipe(got.data(), got.size());
  return found;
}

// The flags of the mapping that holds `address` ("dd": left out of cores).
std::string mapping_flags(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) inside = from <= address && address < to;
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

struct Seen {
  std::uintptr_t address = 0;
  bool while_running = false;
  std::string flags;
};

struct Meeting {
  std::atomic<bool> written{false}, looked{false};
};

// A frame some kilobytes into the stack, below what the C library's own
// exit path reuses and above what it gives back, writes the text and waits.
[[gnu::noinline]] void hold_in_frame(const Masked& m, Seen& seen, Meeting& meet) {
  volatile std::uint8_t pad[6 * 1024];
  pad[0] = 0;
  volatile std::uint8_t area[48];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = m.masked[i] ^ m.mask[i];
  seen.address = reinterpret_cast<std::uintptr_t>(&area[0]);
  meet.written = true;
  meet.written.notify_all();
  meet.looked.wait(false);
  (void)pad[0];
}

// Runs a thread of type T that writes the text into a frame of its own,
// looks at it from outside while the thread still runs, then joins.
template <class T>
Seen run_and_join(const Masked& m) {
  Seen seen;
  Meeting meet;
  T t([&] { hold_in_frame(m, seen, meet); });
  meet.written.wait(false);
  seen.while_running = present(m, seen.address);
  seen.flags = mapping_flags(seen.address);
  meet.looked = true;
  meet.looked.notify_all();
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

TEST(HeldSecretPages, ASmallSecretsPageStaysLockedAndOutOfCoresUntilItsLastSecretGoes) {
  PDX_SKIP_UNDER_ASAN();
  using Alloc = ZeroizingAllocator<char>;
  Alloc alloc;
  const auto page_of = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095}; };
  // Two small secrets on one page (the heap hands out neighbours).
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(alloc.allocate(64));
  char* first = nullptr;
  char* second = nullptr;
  for (std::size_t i = 0; i + 1 < blocks.size() && second == nullptr; ++i) {
    if (page_of(blocks[i]) == page_of(blocks[i + 1])) {
      first = blocks[i];
      second = blocks[i + 1];
    }
  }
  ASSERT_NE(second, nullptr);
  std::vector<char*> others;
  for (char* p : blocks)
    if (p != first && p != second) others.push_back(p);
  const auto address = reinterpret_cast<std::uintptr_t>(first);
  std::string flags = mapping_flags(address);
  EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  alloc.deallocate(first, 64);
  flags = mapping_flags(address);
  EXPECT_NE(flags.find(" lo"), std::string::npos) << "the other secret's page was let go: " << flags;
  alloc.deallocate(second, 64);
  for (char* p : others) alloc.deallocate(p, 64);
  flags = mapping_flags(address);
  EXPECT_EQ(flags.find(" lo"), std::string::npos) << flags;
  EXPECT_EQ(flags.find(" dd"), std::string::npos) << flags;
}

}  // namespace
}  // namespace pemberdax
