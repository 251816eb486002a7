#pragma once

// Counting copies of secrets in a process's memory, as an attacker with the
// same user id would through /proc/PID/mem. The test never holds a secret
// in the clear: each is kept XOR-masked, compared byte by byte against what
// is read, and written in the clear only into a wiped buffer while a request
// is built. The read buffer is zeroed after every chunk, so the scan does
// not find its own last chunk again.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::testing {

// A secret of N letters and digits, random for each run, kept masked.
template <std::size_t N>
class MaskedSecret {
 public:
  static constexpr std::size_t size = N;
  MaskedSecret() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    RandomSource& rng = system_random();
    rng.fill(mask_);
    std::array<std::uint8_t, N> pick{};
    rng.fill(pick);
    for (std::size_t i = 0; i < N; ++i) {
      mask_[i] |= 0x80;  // a masked byte is never a letter
      masked_[i] = static_cast<std::uint8_t>(kAlphabet[pick[i] % (sizeof(kAlphabet) - 1)]) ^ mask_[i];
    }
    secure_wipe(pick.data(), N);
  }
  // Appends the secret in the clear to a buffer the caller wipes.
  void append_to(WipedText& out) const {
    for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<char>(masked_[i] ^ mask_[i]));
  }
  int first_byte() const { return masked_[0] ^ mask_[0]; }
  bool matches_at(const std::uint8_t* p) const {
    for (std::size_t i = 0; i < N; ++i)
      if ((p[i] ^ mask_[i]) != masked_[i]) return false;
    return true;
  }

 private:
  std::array<std::uint8_t, N> mask_{};
  std::array<std::uint8_t, N> masked_{};
};

// A matcher: how long the needle is and whether it starts at a byte.
struct Needle {
  std::size_t size;
  bool (*matches)(const void* self, const std::uint8_t* p);
  int (*first)(const void* self);
  const void* self;
};

template <std::size_t N>
Needle needle(const MaskedSecret<N>& s) {
  return Needle{
      N,
      [](const void* self, const std::uint8_t* p) { return static_cast<const MaskedSecret<N>*>(self)->matches_at(p); },
      [](const void* self) { return static_cast<const MaskedSecret<N>*>(self)->first_byte(); }, &s};
}

// A text held in the clear: for reading another process, where the test's
// own copies are not in the memory read.
inline Needle needle(const std::string_view& text) {
  return Needle{
      text.size(),
      [](const void* self, const std::uint8_t* p) {
        const auto* t = static_cast<const std::string_view*>(self);
        return std::memcmp(p, t->data(), t->size()) == 0;
      },
      [](const void* self) {
        return static_cast<int>(static_cast<unsigned char>(static_cast<const std::string_view*>(self)->front()));
      },
      &text};
}

// Copies of each needle in every readable mapping of process `pid` (0: this
// process). The kernel's shared pages ([vvar], [vsyscall]) are skipped.
// `where`, when given, gets for each copy found its address, the bytes just
// before it (what kind of buffer held it) and its mapping with the one after
// (a thread's heap is followed by its unused reserve).
// The next run of pages that hold something (resident or swapped out) in
// [at, to), at most `most` bytes long; false when there is none. Reading a
// page that was never touched through /proc/PID/mem makes it resident on
// some kernels, so a scan of a process's reserved ranges would commit
// gigabytes of zeros; such pages hold no secret and are skipped. Without a
// page map (pagemap_fd < 0) the whole range is one run.
inline bool next_held_run(int pagemap_fd, unsigned long at, unsigned long to, std::size_t most, unsigned long& from,
                          unsigned long& end) {
  if (pagemap_fd < 0) {
    from = at;
    end = std::min<unsigned long>(to, at + most);
    return at < to;
  }
  const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  constexpr std::uint64_t kHeld = (std::uint64_t{1} << 63) | (std::uint64_t{1} << 62);  // present | swapped
  std::array<std::uint64_t, 512> entries{};
  bool found = false;
  for (unsigned long p = at; p < to;) {
    const std::size_t count = std::min<std::size_t>(entries.size(), (to - p) / page);
    const ssize_t got = ::pread(pagemap_fd, entries.data(), count * sizeof(std::uint64_t),
                                static_cast<off_t>(p / page * sizeof(std::uint64_t)));
    if (got <= 0) {  // no word on these pages: read them
      if (!found) from = p;
      end = std::min<unsigned long>(to, from + most);
      return true;
    }
    const std::size_t n = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < n; ++i, p += page) {
      const bool held = (entries[i] & kHeld) != 0;
      if (!found && held) {
        found = true;
        from = p;
      } else if (found && (!held || p - from >= most)) {
        end = p;
        return true;
      }
    }
  }
  end = to;
  return found;
}

inline std::vector<std::size_t> count_in_memory(const std::vector<Needle>& needles, pid_t pid = 0,
                                                std::vector<std::string>* where = nullptr) {
  std::vector<std::size_t> counts(needles.size(), 0);
  const std::string base = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = ::open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) ::close(mem);
    if (pagemap >= 0) ::close(pagemap);
    return std::vector<std::size_t>(needles.size(), static_cast<std::size_t>(-1));
  }
  std::size_t longest = 0;
  for (const Needle& n : needles) longest = std::max(longest, n.size);
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Outside the heap, so the scan's own buffer is one mapping it can skip.
  void* mapped = ::mmap(nullptr, kChunk + longest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  auto* buf = static_cast<std::uint8_t*>(mapped);
  const auto own = reinterpret_cast<std::uintptr_t>(buf);
  std::vector<std::string> lines;
  for (std::string read; std::getline(maps, read);) lines.push_back(std::move(read));
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    if (pid == 0 && from <= own && own < to) continue;
    std::size_t carried = 0;  // bytes kept from the chunk before, for needles across the edge
    for (unsigned long at = from; at < to;) {
      unsigned long run = 0, run_end = 0;
      if (!next_held_run(pagemap, at, to, kChunk, run, run_end)) break;
      if (run != at) carried = 0;  // nothing spans pages that hold nothing
      at = run;
      const std::size_t want = run_end - at;
      const ssize_t got = ::pread(mem, buf + carried, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::size_t have = carried + static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < needles.size(); ++i) {
        const Needle& n = needles[i];
        // Candidates by their first byte only, then the whole needle.
        const int first = n.first(n.self);
        for (std::size_t p = 0; p + n.size <= have; ++p) {
          const void* hit = std::memchr(buf + p, first, have - n.size + 1 - p);
          if (hit == nullptr) break;
          p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf);
          if (n.matches(n.self, buf + p) && p + n.size > carried) {
            ++counts[i];
            if (where != nullptr) {
              std::string before;
              for (std::size_t b = p >= 40 ? p - 40 : 0; b < p; ++b)
                before += buf[b] >= 0x20 && buf[b] < 0x7f ? static_cast<char>(buf[b]) : '.';
              char address[24];
              std::snprintf(address, sizeof address, "%lx", at + p - carried);
              where->push_back(std::to_string(i) + " at " + address + " after [" + before + "] in " + line +
                               (k + 1 < lines.size() ? " / next " + lines[k + 1] : std::string()));
            }
          }
        }
      }
      carried = std::min(have, longest - 1);
      std::memmove(buf, buf + have - carried, carried);
      secure_wipe(buf + carried, kChunk + longest - carried);
      at += static_cast<unsigned long>(got);
    }
    secure_wipe(buf, kChunk + longest);
  }
  ::munmap(mapped, kChunk + longest);
  ::close(mem);
  if (pagemap >= 0) ::close(pagemap);
  return counts;
}

}  // namespace pemberdax::testing
