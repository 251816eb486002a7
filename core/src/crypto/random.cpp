/*
 * Allocates n bytes and has the caller's random source fill them.
 */
#include "pemberdax/crypto/random.hpp"

namespace pemberdax::crypto {

Bytes random_bytes(RandomSource& rng, std::size_t n) {
  Bytes b(n);
  rng.fill(b);
  return b;
}

}  // namespace pemberdax::crypto
