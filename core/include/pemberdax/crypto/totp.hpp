#pragma once

// Six-digit TOTP codes (RFC 6238 with HMAC-SHA-1, 30-second steps from the
// Unix epoch). The caller reads the clock and passes the time in.

#include <cstdint>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::crypto {

inline constexpr std::uint64_t kTotpPeriod = 30;

struct TotpCode {
  std::string code;                     // exactly 6 digits
  std::uint64_t period = kTotpPeriod;   // always 30
  std::uint64_t seconds_remaining = 0;  // 1 to 30
  friend bool operator==(const TotpCode&, const TotpCode&) = default;
};

// Drops space, tab, line feed, form feed, carriage return and "-", and
// upper-cases a to z; a vertical tab and everything else stay.
SecretString totp_secret_filter_chars(std::string_view secret);

// The code for `unix_seconds` from a base32 secret as pasted. Everything after
// the first "=" is ignored. The only failure is "Invalid TOTP secret".
Result<TotpCode> generate_totp_code(std::string_view secret, std::uint64_t unix_seconds);

}  // namespace pemberdax::crypto
