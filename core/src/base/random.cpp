/*
 * Supplies random bytes from OpenSSL and builds unbiased indices and version 4 UUIDs from
 * whichever RandomSource the caller passes in.
 */
#include "pemberdax/base/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pemberdax {

namespace {
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // RAND_bytes takes an int; fill large requests piecewise.
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t n = std::min<std::size_t>(out.size() - done, 1u << 30);
      // Aborting keeps callers from carrying on with a partly filled buffer.
      if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
        std::fputs("fatal: the system random source failed\n", stderr);
        std::abort();
      }
      done += n;
    }
  }
};
}  // namespace

RandomSource& system_random() noexcept {
  static SystemRandom instance;
  return instance;
}

// bound is a divisor, so it must not be 0. For bound 10, limit is 4294967289: the values up to it
// form whole blocks of ten, and the six above it are drawn again.
std::uint32_t uniform_index(RandomSource& rng, std::uint32_t bound) {
  // Reject the top partial block so every index is equally likely.
  const std::uint32_t limit =
      std::numeric_limits<std::uint32_t>::max() - (std::numeric_limits<std::uint32_t>::max() % bound + 1) % bound;
  for (;;) {
    std::uint8_t buf[4];
    rng.fill(buf);
    std::uint32_t v;
    std::memcpy(&v, buf, 4);
    if (v <= limit) return v % bound;
  }
}

std::string new_uuid_v4(RandomSource& rng) {
  std::uint8_t b[16];
  rng.fill(b);
  // Fixes the version nibble to 4 and the top two bits of byte 8 to binary 10: 0xFF becomes 0x4F
  // here and 0xBF there.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0xF];
  }
  return s;
}

}  // namespace pemberdax
