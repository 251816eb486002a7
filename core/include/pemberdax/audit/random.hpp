#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pemberdax::audit {

// Where generated passwords and finding ids get their randomness; tests pass
// a seeded one so every run is reproducible.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator as seeded into OpenSSL (a DRBG per thread,
// reseeded by OpenSSL itself). If OpenSSL cannot deliver, the process aborts:
// going on with predictable bytes would be worse than stopping.
class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// A uniform index in [0, bound) by rejection sampling over 32-bit draws, so
// no value is favoured the way a plain remainder would. `bound` must be >= 1.
std::uint32_t uniform_index(RandomSource& random, std::uint32_t bound);

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4(RandomSource& random);

}  // namespace pemberdax::audit
