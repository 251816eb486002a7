#pragma once

// The Secret Key (40 random symbols, shown as 8 groups of 5) and the
// master-password policy.

#include <cstdint>
#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/random.hpp"

namespace pemberdax::crypto {

// Upper-case letters without I and O, then the digits 2 to 9.
inline constexpr std::string_view kSecretKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kSecretKeyLength = 40;
inline constexpr std::size_t kSecretKeyGroups = 8;
inline constexpr std::size_t kSecretKeyGroupSize = 5;

inline constexpr std::size_t kMasterPasswordMinChars = 12;
inline constexpr std::size_t kMasterPasswordPassphraseChars = 20;

// A new Secret Key in display form: "XXXXX-XXXXX-...", 47 characters.
SecretString generate_secret_key_cmd(RandomSource& rng = system_random());

// Each byte becomes the alphabet symbol at (byte AND 31).
SecretString secret_key_group_to_string(std::span<const std::uint8_t> group);

// Drops "-" and every Unicode white-space character; keeps everything else.
SecretString secret_key_filter_chars(std::string_view text);

// The form that enters every key derivation: filtered, ASCII letters
// upper-cased. Accepts anything.
SecretString normalize_secret_key(std::string_view typed);

// Normalises, then: not 40 bytes -> "Secret Key deve ter 40 caracteres (8
// grupos de 5)"; a symbol outside the alphabet -> "Secret Key contém
// caracteres inválidos"; both of kind secret_key_invalid.
Result<void> validate_secret_key(std::string_view typed);

// At least 12 characters ("Master password must be at least 12
// characters."); below 20 characters it needs an ASCII lower-case letter, an
// upper-case letter, a digit and a symbol (anything else, non-ASCII letters
// included). Refusals are of kind password_too_weak.
Result<void> validate_master_password(std::string_view password);

}  // namespace pemberdax::crypto
