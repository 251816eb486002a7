/*
 * Fills buffers from OpenSSL's generator and turns raw bytes into evenly spread indexes and
 * version 4 UUIDs. The index and UUID helpers draw only through the RandomSource they are given,
 * so a repeatable source gives repeatable results.
 */
#include "pemberdax/audit/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "pemberdax/audit/text.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::audit {

void OsRandom::fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; ask in slices so huge spans stay correct.
  while (!out.empty()) {
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    // A failed draw ends the process, because fill has no way to report an error and callers would
    // go on with predictable bytes.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("pemberdax: the system random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::uint32_t uniform_index(RandomSource& random, std::uint32_t bound) {
  if (bound <= 1) return 0;
  // Accept only draws below the largest multiple of `bound` that fits.
  const std::uint64_t span = std::uint64_t{1} << 32;
  // Draws at or above the limit would favour low indexes. For bound 10, 2^32 % 10 is 6, so the
  // last 6 values are drawn again.
  const std::uint64_t limit = span - span % bound;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    random.fill(b);
    const std::uint64_t x = std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 |
                            std::uint64_t{b[2]} << 16 | std::uint64_t{b[3]} << 24;
    secure_wipe(b.data(), b.size());
    if (x < limit) return static_cast<std::uint32_t>(x % bound);
  }
}

std::string new_uuid_v4(RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  random.fill(b);
  // The high nibble of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode_with_alphabet(b, kHexLower);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4);
  out.append("-").append(hex, 16, 4).append("-").append(hex, 20, 12);
  return out;
}

}  // namespace pemberdax::audit
