/*
 * Computes a time-based one-time code from a base32 secret. The text is stripped of white space
 * and dashes and upper-cased, decoded to key bytes, and used in an HMAC-SHA1 over the number of
 * whole periods since the epoch. Secrets that are empty, malformed or too short for one byte give
 * the same error.
 */
#include "pemberdax/crypto/totp.hpp"

#include <fmt/format.h>

#include <array>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/hash.hpp"

namespace pemberdax::crypto {
namespace {

std::unexpected<Error> invalid_secret() {
  return std::unexpected(Error("Invalid TOTP secret", ErrorKind::invalid_input));
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Lenient on padding (pasted secrets often lack it), strict on the alphabet.
Result<SecretBytes> decode_totp_key(std::string_view cleaned) {
  SecretBytes key;
  // Enough for the whole key, so it is not moved while growing and leaves no copy behind.
  key.reserve(cleaned.size() * 5 / 8 + 1);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : cleaned) {
    if (c == '=') break;
    const int v = base32_value(c);
    if (v < 0) {
      secure_wipe(&acc, sizeof acc);
      return invalid_secret();
    }
    // At most 7 bits wait when 5 more arrive, so 16 are enough. MZ gives 12, then 12 * 32 + 25 =
    // 409 in 10 bits; 409 >> 2 is the byte 102, and the 2 bits left over are dropped at the end.
    acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  secure_wipe(&acc, sizeof acc);
  if (key.empty()) return invalid_secret();
  return key;
}

}  // namespace

SecretString totp_secret_filter_chars(std::string_view secret) {
  SecretString out;
  for (char c : secret) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-') continue;
    const char u = ascii_upper(c);
    out.append(std::string_view(&u, 1));
  }
  return out;
}

Result<TotpCode> generate_totp_code(std::string_view secret, std::uint64_t unix_seconds) {
  const SecretString cleaned = totp_secret_filter_chars(secret);
  if (cleaned.empty()) return invalid_secret();
  const SecretBytes key = PDX_TRY(decode_totp_key(cleaned.view()));

  const std::uint64_t counter = unix_seconds / kTotpPeriod;
  std::array<std::uint8_t, 8> msg{};
  // Big-endian, as HOTP requires: counter 1 puts 1 in the last byte.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  auto mac = hmac_sha1(key, msg);

  // offset is 0 to 15, so offset + 3 is at most 18, inside the 20-byte MAC.
  const unsigned offset = mac[19] & 0x0F;
  const std::uint32_t bin = ((std::uint32_t{mac[offset]} & 0x7F) << 24) | (std::uint32_t{mac[offset + 1]} << 16) |
                            (std::uint32_t{mac[offset + 2]} << 8) | std::uint32_t{mac[offset + 3]};
  secure_wipe(mac.data(), mac.size());
  // Leading zeros are kept (1234 becomes 001234), and in a period's first second the full period
  // remains, not zero.
  return TotpCode{fmt::format("{:06}", bin % 1000000), kTotpPeriod, kTotpPeriod - unix_seconds % kTotpPeriod};
}

}  // namespace pemberdax::crypto
