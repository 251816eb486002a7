#pragma once

// SHA-256, SHA-1 and their HMACs over OpenSSL.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Sha1Digest sha1(std::span<const std::uint8_t> data);
inline Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

// HMAC (RFC 2104); keys longer than the 64-byte block are hashed first.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds
// (SipHash-2-4 by default), 64-bit result: a keyed digest of short texts.
using SipKey = std::array<std::uint8_t, 16>;
std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int c_rounds = 2, int d_rounds = 4);
inline std::uint64_t siphash(const SipKey& key, std::string_view data, int c_rounds = 2, int d_rounds = 4) {
  return siphash(key, as_bytes(data), c_rounds, d_rounds);
}

// A running SHA-256 for inputs built from several pieces. The state is
// wiped when the object dies.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data) { return update(as_bytes(data)); }
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

}  // namespace pemberdax::crypto
