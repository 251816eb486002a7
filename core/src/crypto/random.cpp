#include "pemberdax/crypto/random.hpp"

#include <climits>
#include <cstdlib>

#include <openssl/rand.h>

namespace pemberdax::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
      // Without an OS random source nothing here can be done safely.
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
      out = out.subspan(n);
    }
  }
};

}  // namespace

RandomSource& system_random() noexcept {
  // Stateless: OpenSSL keeps the per-thread generator.
  static SystemRandom source;
  return source;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

Bytes random_bytes(RandomSource& rng, std::size_t n) {
  Bytes b(n);
  rng.fill(b);
  return b;
}

std::string new_uuid_v4(RandomSource& rng) {
  auto b = random_array<16>(rng);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

}  // namespace pemberdax::crypto
