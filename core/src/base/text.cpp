/*
 * Decodes UTF-8 strictly and builds validation, lossy repair, excerpts and trimming on that one
 * decoder; percent-decoding stands apart and works on plain bytes. decode() reports a size of at
 * least 1 even for ill-formed input, which is what keeps the loops that step by it moving forward.
 * Callers differ in how they treat a bad sequence: validation stops, lossy conversion writes one
 * replacement character for it, and utf8_scalar_at() gives back a single flagged byte.
 */
#include "pemberdax/base/text.hpp"

namespace pemberdax {

namespace {

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

struct Sequence {
  char32_t code = 0;
  std::size_t size = 0;  // well-formed: its length; ill-formed: the maximal subpart
  bool valid = false;
};

// The second byte's range depends on the lead (that is what rules out
// overlong forms, surrogates and values past U+10FFFF); later bytes are
// plain continuation bytes.
Sequence decode(std::string_view s, std::size_t pos) noexcept {
  // pos must lie inside s; the lead byte is read unchecked.
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t len = 0;
  char32_t code = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, code = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, code = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // k bytes were good so far, so they form the bad part: E2 82 41 gives size 2, and decoding
    // resumes at 41.
    if (pos + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false};
    // Each step appends six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, len, true};
}

}  // namespace

Utf8Scalar utf8_scalar_at(std::string_view s, std::size_t pos) noexcept {
  const Sequence seq = decode(s, pos);
  // Consumes one byte rather than the whole bad part, so a cut-off E2 82 comes back as two stray
  // bytes in two calls.
  if (!seq.valid) return {kStrayUtf8Byte | static_cast<unsigned char>(s[pos]), 1};
  return {seq.code, seq.size};
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = decode(s, i);
    if (!seq.valid) return false;
    i += seq.size;
  }
  return true;
}

// Counts code points in well-formed text by skipping continuation bytes; stray continuation bytes
// add nothing.
std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

std::string utf8_lossy_excerpt(std::string_view bytes, std::size_t max_bytes) {
  // Each input byte gives at most 3 output bytes, so this much input is enough.
  std::string out = utf8_lossy(bytes.substr(0, max_bytes + 4));
  if (out.size() <= max_bytes && bytes.size() <= max_bytes + 4) return out;
  // Steps back to a character boundary: cutting "€uro" at 2 lands inside the euro sign and moves
  // to 0. The ellipsis comes on top, so the result can exceed max_bytes by three bytes.
  std::size_t cut = std::min(out.size(), max_bytes);
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "\u2026";
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = decode(bytes, i);
    if (seq.valid)
      out.append(bytes.substr(i, seq.size));
    else
      out += "\xEF\xBF\xBD";
    i += seq.size;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Scalar c = utf8_scalar_at(text, begin);
    if (!is_unicode_white_space(c.code)) break;
    begin += c.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the last byte that is no continuation
    // byte, at most four bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Utf8Scalar c = utf8_scalar_at(text, start);
    // The size check stops at a space followed by a stray 0x80: the space decodes as one byte, but
    // the span is two.
    if (c.size != end - start || !is_unicode_white_space(c.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? hex_digit_value(s[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_digit_value(s[i + 2]) : -1;
      if (lo >= 0) {
        // Decoded bytes are not scanned again, so "%2B" gives a plus sign even when plus_is_space
        // is set.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    // In lenient mode a malformed '%' is copied alone and scanning goes on with the next
    // character, so "%%41" gives "%A".
    out += s[i];
  }
  return out;
}

}  // namespace

// Dereferencing holds because percent_decode() returns nullopt only when strict is set.
std::string percent_decoded(std::string_view s, bool plus_is_space) { return *percent_decode(s, plus_is_space, false); }

std::optional<std::string> percent_decoded_strictly(std::string_view s) { return percent_decode(s, false, true); }

}  // namespace pemberdax
