#pragma once

// The one scan both directions of text share: where the next byte that a
// JSON text cannot hold as it is (a quote, a backslash or a control byte)
// stands. Long texts (the vault's base64 ciphertext runs to megabytes) pass
// sixteen bytes at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define PDX_SCAN_AVX2 1
#else
#define PDX_SCAN_AVX2 0
#endif

namespace pemberdax::json::detail {

#if PDX_SCAN_AVX2
// Thirty-two bytes at a time for the long texts, on processors that have it
// (scan.cpp); returns where it stopped, at a special byte or with fewer than
// 64 bytes left.
std::size_t find_special_avx2(const char* p, std::size_t pos, std::size_t end, bool& high);
bool scan_has_avx2();
#endif

struct SpecialTable {
  bool special[256];
  constexpr SpecialTable() : special() {
    for (int i = 0; i < 256; ++i) special[i] = i < 0x20 || i == '"' || i == '\\';
  }
};
inline constexpr SpecialTable kSpecial;

// The first index in [pos, end) of a special byte, or `end`. `high` is set
// when a byte at or above 0x80 stands before that index (it is left alone
// otherwise), so a reader knows whether the text needs a UTF-8 check.
// Eight bytes in a word, the lowest first: the top bit of each special byte
// is set (bytes above the first special one may be marked too).
inline std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return (((w - 0x20 * kOnes) & ~w) | zero(w ^ ('"' * kOnes)) | zero(w ^ ('\\' * kOnes))) & kHighs;
}

// Looks at the word at `pos` (all of it inside the text): where its first
// special byte stands, or `pos + 8`.
inline std::size_t find_special_in_word(const char* p, std::size_t pos, bool& high) {
  std::uint64_t w;
  std::memcpy(&w, p + pos, 8);
  const std::uint64_t hit = special_bytes(w);
  const std::uint64_t before = hit == 0 ? ~std::uint64_t{0} : (hit & -hit) - 1;
  if ((w & before & 0x8080808080808080ull) != 0) high = true;
  return hit == 0 ? pos + 8 : pos + static_cast<std::size_t>(__builtin_ctzll(hit)) / 8;
}

#if defined(__SSE2__)
// The sixteen bytes at `pos`: true with `pos` moved to the first special
// byte among them, else false with `pos` moved past them. `high` is set
// when a byte before the stop is 0x80 or above.
inline bool special_in_block16(const char* p, std::size_t& pos, bool& high) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('"')), _mm_cmpeq_epi8(a, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_min_epu8(a, _mm_set1_epi8(0x1F)), a));
  const unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(a));
  if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0) {
    const unsigned at = static_cast<unsigned>(__builtin_ctz(m));
    if ((hi & ((1u << at) - 1)) != 0) high = true;
    pos += at;
    return true;
  }
  if (hi != 0) high = true;
  pos += 16;
  return false;
}
#endif

inline std::size_t find_special(const char* p, std::size_t pos, std::size_t end, bool& high) {
  [[maybe_unused]] const std::size_t start = pos;
#if defined(__SSE2__)
  // Most texts (keys, names, dates, ids) end within sixteen bytes, nearly
  // all within 48: a look or three settles them before any longer scan.
  for (int look = 0; look < 3 && end - pos >= 16; ++look)
    if (special_in_block16(p, pos, high)) return pos;
#endif
#if PDX_SCAN_AVX2
  if (end - pos >= 512 && scan_has_avx2()) {
    pos = find_special_avx2(p, pos, end, high);
    if (end - pos >= 64) return pos;
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i seen = _mm_setzero_si128();
  const auto specials = [&](__m128i w) {
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(w, control), w));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (end - pos >= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos + 16));
    const unsigned m = specials(a) | (specials(b) << 16);
    if (m != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(m));
      const unsigned hi =
          static_cast<unsigned>(_mm_movemask_epi8(a)) | (static_cast<unsigned>(_mm_movemask_epi8(b)) << 16);
      if ((hi & ((1u << at) - 1)) != 0 || _mm_movemask_epi8(seen) != 0) high = true;
      return pos + at;
    }
    seen = _mm_or_si128(seen, _mm_or_si128(a, b));
    pos += 32;
  }
  if (_mm_movemask_epi8(seen) != 0) high = true;
  if (end - pos >= 16 && special_in_block16(p, pos, high)) return pos;
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (end - pos >= 8) {
    const std::size_t at = find_special_in_word(p, pos, high);
    if (at != pos + 8) return at;
    pos = at;
  }
  // The last few bytes of a text of eight or more: the word ending with
  // the text, the bytes already looked at left out.
  if (pos < end && end - start >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + end - 8, 8);
    const std::uint64_t fresh = ~std::uint64_t{0} << (8 * (8 - (end - pos)));
    const std::uint64_t hit = special_bytes(w) & fresh;
    const std::uint64_t before = hit == 0 ? ~std::uint64_t{0} : (hit & -hit) - 1;
    if ((w & fresh & before & 0x8080808080808080ull) != 0) high = true;
    return hit == 0 ? end : end - 8 + static_cast<std::size_t>(__builtin_ctzll(hit)) / 8;
  }
#endif
  while (pos < end) {
    const auto c = static_cast<unsigned char>(p[pos]);
    if (kSpecial.special[c]) return pos;
    if (c >= 0x80) high = true;
    ++pos;
  }
  return end;
}

}  // namespace pemberdax::json::detail
