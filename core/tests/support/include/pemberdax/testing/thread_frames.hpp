#pragma once

// What a thread's frame held, looked for after the thread is gone: a text
// written into a frame of the thread under test, then read as another
// process of the same user would read this one (/proc/self/mem).

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::testing {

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

// `n` bytes at `address` as another process reads them; empty when unmapped.
inline std::vector<std::uint8_t> read_out(std::uintptr_t address, std::size_t n) {
  std::vector<std::uint8_t> got(n);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const bool read = mem >= 0 && ::pread(mem, got.data(), n, static_cast<off_t>(address)) == static_cast<ssize_t>(n);
  if (mem >= 0) ::close(mem);
  if (!read) got.clear();
  return got;
}

// Whether the text is at `address` (an address no longer mapped reads as
// nothing, without a fault).
inline bool present(const Masked& m, std::uintptr_t address) {
  std::vector<std::uint8_t> got = read_out(address, m.mask.size());
  const bool found = !got.empty() && m.at(got.data());
  secure_wipe(got.data(), got.size());
  return found;
}

// Where the frame held the text, and whether the test saw it there while
// the thread still ran (the control).
struct Seen {
  std::uintptr_t address = 0;
  bool while_running = false;
};

// The thread under test and the test, taking turns.
struct Meeting {
  std::atomic<bool> written{false}, looked{false};
};

// A frame some kilobytes into the stack, below what the C library's own
// exit path reuses and above what it gives back, writes the text and waits
// for the test to have looked.
[[gnu::noinline]] inline void hold_in_frame(const Masked& m, Seen& seen, Meeting& meet) {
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

// The test's side: waits for the frame, looks, and lets the thread go on.
inline void look_at_frame(const Masked& m, Seen& seen, Meeting& meet) {
  meet.written.wait(false);
  seen.while_running = present(m, seen.address);
  meet.looked = true;
  meet.looked.notify_all();
}

}  // namespace pemberdax::testing
