#pragma once

#include <cstdint>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::audit {

inline constexpr std::string_view kLowerChars = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUpperChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigitChars = "0123456789";
inline constexpr std::string_view kSymbolChars = "!@#$%^&*()_+-=[]{}|;:,.<>?";

inline constexpr std::uint64_t kMinPasswordLength = 4;
inline constexpr std::uint64_t kMaxPasswordLength = 128;

// What the caller asks for; checked as given, never adjusted.
struct PasswordOptions {
  std::uint64_t length = 0;
  bool upper = false;
  bool lower = false;
  bool num = false;
  bool sym = false;
  std::uint64_t min_sym = 0;  // only read when `sym` is set
};

// A random password with one character of every chosen class, at least
// `min_sym` symbols (when symbols are chosen) and the rest from the whole
// pool, shuffled. Errors (ErrorKind::invalid_input), checked in this order:
//   "Password length must be between 4 and 128 characters"
//   "At least one character class must be enabled"
//   "Password length is too short for the selected options"
Result<SecretString> generate_password(const PasswordOptions& options, RandomSource& random);

inline Result<SecretString> generate_password(const PasswordOptions& options) {
  return generate_password(options, system_random());
}

}  // namespace pemberdax::audit
