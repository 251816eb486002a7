/*
 * Makes Secret Keys and checks what users type for them and for the master password. Generated
 * keys are groups of alphabet characters joined by dashes; typed ones are first reduced to bare
 * upper-case characters, so dashes, white space and letter case do not matter. Both checks return
 * an error with a message and leave their input unchanged.
 */
#include "pemberdax/crypto/secret_key.hpp"

#include <fmt/format.h>

#include <array>

#include "pemberdax/base/text.hpp"

namespace pemberdax::crypto {

SecretString generate_secret_key_cmd(RandomSource& rng) {
  std::array<std::uint8_t, kSecretKeyLength> raw{};
  rng.fill(raw);
  SecretString out;
  for (std::size_t g = 0; g < kSecretKeyGroups; ++g) {
    if (g > 0) out.append("-");
    // One raw byte makes one character, so kSecretKeyLength must cover kSecretKeyGroups times
    // kSecretKeyGroupSize, or this subspan runs past raw.
    out.append(secret_key_group_to_string(std::span(raw).subspan(g * kSecretKeyGroupSize, kSecretKeyGroupSize)).view());
  }
  secure_wipe(raw.data(), raw.size());
  return out;
}

SecretString secret_key_group_to_string(std::span<const std::uint8_t> group) {
  SecretString out;
  for (std::uint8_t b : group) {
    // Only the low five bits pick a character: byte 0xE5 (229) & 31 is 5, the sixth in the
    // alphabet.
    const char c = kSecretKeyAlphabet[b & 31];  // 256 is a multiple of 32: uniform
    out.append(std::string_view(&c, 1));
  }
  return out;
}

SecretString secret_key_filter_chars(std::string_view text) {
  SecretString out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = utf8_scalar_at(text, pos);
    if (ch.code != '-' && !is_unicode_white_space(ch.code)) out.append(text.substr(pos, ch.size));
    pos += ch.size;
  }
  return out;
}

SecretString normalize_secret_key(std::string_view typed) {
  SecretString out = secret_key_filter_chars(typed);
  ascii_upper_in_place(std::span(out.data(), out.size()));
  return out;
}

Result<void> validate_secret_key(std::string_view typed) {
  const SecretString key = normalize_secret_key(typed);
  // The size is in bytes and is tested first, so a key that is both short and misspelt gets the
  // length message.
  if (key.size() != kSecretKeyLength)
    return fail(fmt::format("Secret Key deve ter {} caracteres ({} grupos de {})", kSecretKeyLength, kSecretKeyGroups,
                            kSecretKeyGroupSize),
                ErrorKind::secret_key_invalid);
  for (char c : key.view())
    if (kSecretKeyAlphabet.find(c) == std::string_view::npos)  // a non-ASCII byte never matches
      return fail("Secret Key contém caracteres inválidos", ErrorKind::secret_key_invalid);
  return {};
}

// Counts Unicode characters, not bytes, and takes anything but an ASCII letter or digit for a
// symbol: é is two bytes, counts once and sets symbol, as a space does.
Result<void> validate_master_password(std::string_view password) {
  std::size_t chars = 0;
  bool lower = false, upper = false, digit = false, symbol = false;
  for (std::size_t pos = 0; pos < password.size();) {
    const char32_t c = next_utf8_scalar(password, pos);
    ++chars;
    if (is_ascii_lower(c))
      lower = true;
    else if (is_ascii_upper(c))
      upper = true;
    else if (is_ascii_digit(c))
      digit = true;
    else
      symbol = true;
  }
  if (chars < kMasterPasswordMinChars)
    return fail("Master password must be at least 12 characters.", ErrorKind::password_too_weak);
  // Must come before the class test, or a long all-lowercase passphrase would be refused.
  if (chars >= kMasterPasswordPassphraseChars) return {};
  if (!(lower && upper && digit && symbol))
    return fail(
        "Master password must include uppercase, lowercase, number, and symbol, or be a 20+ character passphrase.",
        ErrorKind::password_too_weak);
  return {};
}

}  // namespace pemberdax::crypto
