#pragma once

// Text forms of byte strings: strict standard base64 (every key, nonce and
// ciphertext that travels as text), base32 and hexadecimal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// Length of the encoding of `bytes` bytes (padding included).
constexpr std::size_t base64_encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }
// The encoding written at `out`, which has room for base64_encoded_size of
// the input: for a text made of several pieces, each but the last a whole
// number of 3-byte groups.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept;
// Bytes a text of well-formed base64 decodes to, read from its length and
// padding alone (for a text refused before it is decoded).
constexpr std::size_t base64_decoded_size(std::string_view text) noexcept {
  std::size_t n = text.size() / 4 * 3;
  for (std::size_t i = 0; i < 2 && i < text.size() && text[text.size() - 1 - i] == '='; ++i) --n;
  return n;
}

// Strict decoding: canonical padding, zero bits after the last data bit,
// nothing outside the alphabet (white space included). The error message is
// the decoder's own description, one of
//   "Invalid byte {}, offset {}."  "Encoded text cannot have a 6-bit remainder."
//   "Invalid last symbol {}, offset {}."  "Invalid padding"
// Decoded bytes land in a wiping buffer since most of them are key material.
Result<SecretBytes> base64_decode(std::string_view text);

// RFC 4648 section 6 alphabet, with "=" padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// Two characters per byte, high nibble first, taken from a 16-character
// alphabet ("0123456789abcdef" gives ordinary lower-case hex). An alphabet
// of any other length gives the empty text.
std::string hex_encode_with_alphabet(std::span<const std::uint8_t> bytes, std::string_view alphabet);
inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return hex_encode_with_alphabet(bytes, "0123456789abcdef");
}

}  // namespace pemberdax::crypto
