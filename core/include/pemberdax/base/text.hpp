#pragma once

// The text rules every module shares: Unicode White_Space, UTF-8 stepping
// and the ASCII case rules. Nothing here depends on the locale.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pemberdax {

// Code given to a byte that starts no well-formed UTF-8 sequence: above
// every scalar value, so it never matches an ASCII or white-space test.
inline constexpr char32_t kStrayUtf8Byte = 0x110000;

struct Utf8Scalar {
  char32_t code;     // the scalar value, or kStrayUtf8Byte | byte
  std::size_t size;  // bytes taken from the text (at least 1)
};

// Decodes the character at `pos` (< s.size()). Malformed bytes (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF,
// cut-off sequences) are taken one byte at a time.
Utf8Scalar utf8_scalar_at(std::string_view s, std::size_t pos) noexcept;

// The same, advancing `pos` past the character.
inline char32_t next_utf8_scalar(std::string_view s, std::size_t& pos) noexcept {
  const Utf8Scalar c = utf8_scalar_at(s, pos);
  pos += c.size;
  return c.code;
}

bool is_valid_utf8(std::string_view s) noexcept;

// Number of code points in UTF-8 text: each byte that does not continue a
// sequence starts one.
std::size_t utf8_length(std::string_view text) noexcept;

// The bytes as UTF-8, each ill-formed sequence (its maximal subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// utf8_lossy of at most the first `max_bytes` bytes of output, cut on a
// character boundary, with "…" after it when anything was cut. For texts
// from outside (server error bodies) that go into error messages.
std::string utf8_lossy_excerpt(std::string_view bytes, std::size_t max_bytes);

// The White_Space property: ASCII blanks U+0009-U+000D and U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text with Unicode white space removed at both ends. Bytes that are
// not UTF-8 count as text, never as space.
std::string_view trim_unicode(std::string_view text) noexcept;

constexpr bool is_ascii_lower(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_alpha(char32_t c) noexcept { return is_ascii_lower(c) || is_ascii_upper(c); }
constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr char ascii_lower(char c) noexcept { return is_ascii_upper(c) ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) noexcept { return is_ascii_lower(c) ? static_cast<char>(c - 32) : c; }

// In place, so secret buffers need no copy; other bytes stay as they are.
constexpr void ascii_lower_in_place(std::span<char> text) noexcept {
  for (char& c : text) c = ascii_lower(c);
}
constexpr void ascii_upper_in_place(std::span<char> text) noexcept {
  for (char& c : text) c = ascii_upper(c);
}

// A hexadecimal digit's value, or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded, and '+' read as a space where asked (form fields).
// A '%' that starts no escape stays as it is written.
std::string percent_decoded(std::string_view s, bool plus_is_space = false);

// The same, but nullopt where a '%' starts no escape.
std::optional<std::string> percent_decoded_strictly(std::string_view s);

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace pemberdax
