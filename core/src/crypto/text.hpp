#pragma once

// UTF-8 walking shared by the Secret Key, e-mail and password rules.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pemberdax::crypto::detail {

// Code given to a byte that starts no valid sequence: above every scalar value.
inline constexpr char32_t kStrayByte = 0x110000;

struct Utf8Char {
  char32_t code;     // the scalar value, or kStrayByte | byte
  std::size_t size;  // bytes taken from the text (at least 1)
};

// Decodes the character at `pos`. Malformed bytes are taken one at a time,
// so they never match an ASCII or white-space test.
Utf8Char utf8_at(std::string_view s, std::size_t pos) noexcept;

// Unicode White_Space.
bool is_unicode_white_space(char32_t c) noexcept;

constexpr bool is_ascii_lower(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace pemberdax::crypto::detail
