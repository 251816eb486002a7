#include "pemberdax/crypto/encoding.hpp"

#include <array>

#include <fmt/format.h>

namespace pemberdax::crypto {
namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_b64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kB64.size(); ++i) t[static_cast<std::uint8_t>(kB64[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

Error decode_error(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }
std::unexpected<Error> invalid_byte(std::size_t offset, std::uint8_t b) {
  return std::unexpected(decode_error(fmt::format("Invalid byte {}, offset {}.", b, offset)));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<SecretBytes> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

  // One symbol alone in a quad carries 6 bits, never a whole byte. A stray
  // last byte (usually white space) is the more useful report.
  if (n % 4 == 1) {
    const std::uint8_t last = byte_at(n - 1);
    if (last != '=' && kB64Table[last] == kInvalid) return invalid_byte(n - 1, last);
    return std::unexpected(decode_error("Encoded text cannot have a 6-bit remainder."));
  }

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  std::size_t last_symbol_offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = byte_at(i);
    if (b == '=') {
      // Padding only fills the third and fourth place of a quad.
      if (i % 4 < 2) return invalid_byte(padding > 0 ? first_pad : i, b);
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_byte(first_pad, '=');
    if (kB64Table[b] == kInvalid) return invalid_byte(i, b);
    ++symbols;
    last_symbol_offset = i;
  }
  if ((symbols + padding) % 4 != 0) return std::unexpected(decode_error("Invalid padding"));

  SecretBytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kB64Table[byte_at(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits below the last whole byte must be zero: one encoding per value.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::uint8_t last = byte_at(last_symbol_offset);
    secure_wipe(&acc, sizeof acc);
    return std::unexpected(decode_error(fmt::format("Invalid last symbol {}, offset {}.", last, last_symbol_offset)));
  }
  secure_wipe(&acc, sizeof acc);
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 4) / 5 * 8);
  std::uint64_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

std::string hex_encode_with_alphabet(std::span<const std::uint8_t> bytes, std::string_view alphabet) {
  std::string out;
  if (alphabet.size() != 16) return out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(alphabet[b >> 4]);
    out.push_back(alphabet[b & 15]);
  }
  return out;
}

}  // namespace pemberdax::crypto
