/*
 * Decodes UTF-8 one character at a time and tests for white space. pos must lie inside the text;
 * as a bad byte still counts as one, a loop that advances by size reaches the end.
 */
#include "text.hpp"

namespace pemberdax::crypto::detail {

Utf8Char utf8_at(std::string_view s, std::size_t pos) noexcept {
  // Outside Unicode, so a stray 0x85 or 0xA0 byte is not taken for white space.
  const auto stray = [](unsigned char byte) { return Utf8Char{kStrayByte | byte, 1}; };
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  char32_t code = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they are strays.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return stray(lead);
  }
  if (pos + len > s.size()) return stray(lead);
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = b(pos + i);
    if ((c & 0xC0) != 0x80) return stray(lead);
    // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
    code = (code << 6) | (c & 0x3F);
  }
  // An overlong E0 80 80 decodes to 0, below its min of 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return stray(lead);
  return {code, len};
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace pemberdax::crypto::detail
