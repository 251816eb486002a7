/*
 * Checks text in one forward pass, decoding each multi-byte sequence and stopping at the first
 * fault; empty text passes.
 */
#pragma once

#include <string_view>

namespace pemberdax::storage::detail {

// Well-formed UTF-8: no stray continuation bytes, overlong forms,
// surrogates or values above U+10FFFF.
inline bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Leads C0 and C1 could only start overlong forms, so the range begins at C2 and two-byte
      // values need no later check.
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    // Must precede the loop below, which reads up to len - 1 bytes ahead.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // For example, ED A0 80 decodes to D800, a surrogate, and is refused.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace pemberdax::storage::detail
