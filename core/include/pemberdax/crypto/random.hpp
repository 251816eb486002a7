#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

// Where random bytes come from. Everything that draws keys, nonces, salts or
// identifiers takes one, so tests can make the draws repeatable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely; there is no failure to report.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator through OpenSSL's per-thread DRBG. The
// object has no state of its own; an unusable OS source ends the process.
RandomSource& system_random() noexcept;

// Repeatable bytes from a 64-bit seed (SplitMix64). For tests only: the
// output is predictable by design.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) noexcept : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

Bytes random_bytes(RandomSource& rng, std::size_t n);

template <std::size_t N>
std::array<std::uint8_t, N> random_array(RandomSource& rng) {
  std::array<std::uint8_t, N> a{};
  rng.fill(a);
  return a;
}

template <class Block>
Block random_block(RandomSource& rng) {
  Block b;
  rng.fill(b.span());
  return b;
}

// A random (version 4) UUID: 36 characters, lower-case hexadecimal, 8-4-4-4-12.
std::string new_uuid_v4(RandomSource& rng);

}  // namespace pemberdax::crypto
