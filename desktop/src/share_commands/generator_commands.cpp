/*
 * Passes password options and the current time from the caller's side to the password generator
 * and the TOTP code maker, returning their results as they are.
 */
#include "pemberdax/share_commands/generator_commands.hpp"

#include "pemberdax/audit/password_generator.hpp"

namespace pemberdax::share_commands {

Result<SecretString> generate_password_cmd(std::uint64_t length, bool upper, bool lower, bool num, bool sym,
                                           std::uint64_t min_sym, RandomSource& random) {
  const audit::PasswordOptions options{
      .length = length, .upper = upper, .lower = lower, .num = num, .sym = sym, .min_sym = min_sym};
  return audit::generate_password(options, random);
}

Result<crypto::TotpCode> generate_totp_code_cmd(std::string_view secret, const Clock& clock) {
  const DateTime now = clock.now();
  // Checked before the cast: a clock before 1970 gives negative seconds, and -1 would become 2^64
  // - 1 as an unsigned number.
  if (now.seconds < 0) return fail(std::string(kSystemClockInvalid), ErrorKind::failure);
  return crypto::generate_totp_code(secret, static_cast<std::uint64_t>(now.seconds));
}

}  // namespace pemberdax::share_commands
