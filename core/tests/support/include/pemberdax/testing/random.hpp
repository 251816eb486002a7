#pragma once

// A repeatable random source for tests, benchmarks and fuzz targets. It
// lives here, off the include path of every production library, so no
// production caller can hand a key, nonce or salt draw a source that
// repeats.

#include <cstdint>
#include <span>

#include "pemberdax/base/random.hpp"

namespace pemberdax {

// Repeatable bytes from a 64-bit seed (SplitMix64).
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) noexcept : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    std::size_t i = 0;
    while (i < out.size()) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * b));
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace pemberdax

// Tests of the crypto module name it through its namespace, as they did when
// the crypto header re-exported it.
namespace pemberdax::crypto {
using pemberdax::SeededRandom;
}  // namespace pemberdax::crypto
