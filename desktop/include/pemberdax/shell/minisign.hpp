#pragma once

// Checking a minisign signature (the legacy Ed25519 form over the file and
// the prehashed form over its BLAKE2b-512) against a public key, the key id
// and the trusted comment included.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"

namespace pemberdax::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public-key file's text (comment line and key line), or its key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The base64 of a public-key file, as the update settings carry it.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64);

struct VerifiedSignature {
  std::string trusted_comment;
  bool prehashed = false;
};

// `signature_text` is the .minisig file's text. Every failure starts with
// "The signature verification failed".
Result<VerifiedSignature> verify_minisign(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                          std::string_view signature_text);

}  // namespace pemberdax::shell
