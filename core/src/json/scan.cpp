/*
 * Walks a long text 64 bytes at a time with AVX2 and stops at the first quote, backslash or
 * control byte, or once fewer than 64 bytes remain. find_special asks scan_has_avx2 first, as
 * these instructions fault on a processor without them, and then finishes the tail itself.
 */
#include "scan.hpp"

#if PDX_SCAN_AVX2
#include <immintrin.h>

namespace pemberdax::json::detail {
namespace {

__attribute__((target("avx2"))) inline std::uint32_t specials(__m256i w) {
  // AVX2 compares bytes for order only as signed, so 0x80 and above would pass as below 0x20. The
  // unsigned minimum with 0x1F equals the byte only when it is 0x00 to 0x1F.
  const __m256i hit = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(w, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(w, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_min_epu8(w, _mm256_set1_epi8(0x1F)), w));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t find_special_avx2(const char* p, std::size_t pos, std::size_t end,
                                                              bool& high) {
  __m256i seen = _mm256_setzero_si256();
  while (end - pos >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + pos));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + pos + 32));
    const std::uint64_t m = specials(a) | (std::uint64_t{specials(b)} << 32);
    if (m != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(m));
      const std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                               (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32);
      // Bytes from the stop onward are masked off; at 0 leaves an empty mask.
      if ((hi & ((std::uint64_t{1} << at) - 1)) != 0 || _mm256_movemask_epi8(seen) != 0) high = true;
      return pos + at;
    }
    seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
    pos += 64;
  }
  if (_mm256_movemask_epi8(seen) != 0) high = true;
  return pos;  // fewer than 64 bytes left: the caller goes on
}

bool scan_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace pemberdax::json::detail
#endif
