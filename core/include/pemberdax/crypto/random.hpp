#pragma once

// Drawing keys, nonces and salts from the shared random source.

#include <array>
#include <cstdint>
#include <span>

#include "pemberdax/base/random.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

using pemberdax::RandomSource;
using pemberdax::system_random;

Bytes random_bytes(RandomSource& rng, std::size_t n);

template <std::size_t N>
std::array<std::uint8_t, N> random_array(RandomSource& rng) {
  std::array<std::uint8_t, N> a{};
  rng.fill(a);
  return a;
}

// A fresh key of any of the SecretBlock roles.
template <class Block>
Block random_block(RandomSource& rng) {
  Block b;
  rng.fill(b.span());
  return b;
}

}  // namespace pemberdax::crypto
