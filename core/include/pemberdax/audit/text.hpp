#pragma once

#include <cstddef>
#include <string_view>

namespace pemberdax::audit {

// Strips Unicode white space (the White_Space property: ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from
// both ends. Bytes that are not valid UTF-8 count as text, never as space.
std::string_view trim_unicode(std::string_view text) noexcept;

// Number of code points in UTF-8 text (each byte that does not continue a
// sequence starts one).
std::size_t utf8_length(std::string_view text) noexcept;

}  // namespace pemberdax::audit
