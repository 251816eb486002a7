#pragma once

// X25519 (RFC 7748) over OpenSSL.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

using X25519Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kNonContributoryText = "Invalid X25519 shared secret: non-contributory public key";

// Clears the low three bits of byte 0 and the top bit of byte 31 and sets
// bit 254, as RFC 7748 decodes a scalar.
void x25519_clamp(std::span<std::uint8_t, 32> scalar) noexcept;

// The public key of a scalar: X25519(scalar, 9).
X25519Key x25519_public_key(std::span<const std::uint8_t, 32> scalar);

// X25519(scalar, u). A peer point of small order gives the all-zero secret,
// which is refused with kNonContributoryText.
Result<Key32> x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> u);

}  // namespace pemberdax::crypto
