#pragma once

// The page's password and TOTP generators. Stateless: no session, no lock,
// nothing stored.

#include <cstdint>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/totp.hpp"

namespace pemberdax::share_commands {

inline constexpr std::string_view kSystemClockInvalid = "System clock is invalid";

// The core generator with the page's options; its texts unchanged.
Result<SecretString> generate_password_cmd(std::uint64_t length, bool upper, bool lower, bool num, bool sym,
                                           std::uint64_t min_sym, RandomSource& random = system_random());

// The code of `secret` at the clock's whole second. A clock before 1970
// gives "System clock is invalid" without touching the secret.
Result<crypto::TotpCode> generate_totp_code_cmd(std::string_view secret, const Clock& clock = system_clock());

}  // namespace pemberdax::share_commands
