#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace pemberdax {

// Where random bytes come from. Everything that draws keys, nonces, salts or
// identifiers takes one, so tests can make the draws repeatable (their
// seeded source is in the test support library, out of production's reach).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely; there is no failure to report.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator through OpenSSL's per-thread DRBG. It has
// no state of its own; an unusable OS source ends the process, since going
// on with predictable bytes would be worse.
RandomSource& system_random() noexcept;

// A uniform index in [0, bound) by rejection sampling; `bound` >= 1.
std::uint32_t uniform_index(RandomSource& rng, std::uint32_t bound);

// A random (version 4) UUID: 36 lower-case characters, 8-4-4-4-12.
std::string new_uuid_v4(RandomSource& rng);

}  // namespace pemberdax
