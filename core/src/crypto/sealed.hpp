#pragma once

// The one shape of every AEAD message that travels as two base64 texts
// (vault, wrapped account key, share payload): decode, check sizes, open.

#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/crypto/vault_keys.hpp"

namespace pemberdax::crypto::detail {

struct SealedTexts {
  std::string_view nonce_prefix;       // before the decoder's description
  std::string_view ciphertext_prefix;  // likewise
  std::string_view size_label;         // of the size rule
};

struct DecodedSealed {
  Nonce nonce;
  SecretBytes sealed;  // ciphertext with its tag
};

// Decodes the nonce, then the ciphertext, applies the size rule (16 MiB)
// and then the nonce rule.
Result<DecodedSealed> decode_sealed(std::string_view ciphertext, std::string_view nonce, const SealedTexts& texts);

// Decrypts in place; the buffer wipes itself on release. A tag that does
// not check out is an error of `kind`.
Result<void> open_sealed(std::span<const std::uint8_t, kKeySize> key, DecodedSealed& message,
                         std::string_view failure_prefix, ErrorKind kind = ErrorKind::crypto);

// A fresh nonce, the AEAD without associated data, both as base64.
Result<EncryptedPayload> seal_to_texts(std::span<const std::uint8_t, kKeySize> key,
                                       std::span<const std::uint8_t> plaintext, RandomSource& rng,
                                       std::string_view failure_prefix);

// The same, sealing `buffer` where it lies: the tag is appended to it and
// the nonce and the whole buffer are encoded.
Result<EncryptedPayload> seal_in_place_to_texts(std::span<const std::uint8_t, kKeySize> key, WipedText& buffer,
                                                RandomSource& rng, std::string_view failure_prefix);

}  // namespace pemberdax::crypto::detail
