#include "pemberdax/crypto/encoding.hpp"

#include <array>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PDX_B64_AVX2 1
#else
#define PDX_B64_AVX2 0
#endif

#include <fmt/format.h>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::crypto {
namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_b64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kB64.size(); ++i) t[static_cast<std::uint8_t>(kB64[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

Error decode_error(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }
std::unexpected<Error> invalid_byte(std::size_t offset, std::uint8_t b) {
  return std::unexpected(decode_error(fmt::format("Invalid byte {}, offset {}.", b, offset)));
}

}  // namespace

namespace {

// Two symbols per 12 bits: one look-up per half of a 3-byte group.
struct PairTable {
  char t[4096][2];
  constexpr PairTable() : t() {
    for (int i = 0; i < 4096; ++i) {
      t[i][0] = kB64[static_cast<std::size_t>(i >> 6)];
      t[i][1] = kB64[static_cast<std::size_t>(i & 63)];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

void base64_encode_into(std::span<const std::uint8_t> in, char* o) noexcept {
  const std::uint8_t* p = in.data();
  const std::size_t whole = in.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kPairs.t[v >> 12], 2);
    std::memcpy(o + 2, kPairs.t[v & 0xFFF], 2);
  }
  const std::size_t rest = in.size() - whole;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[whole]} << 16;
    o[0] = kB64[(v >> 18) & 63];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[whole]} << 16) | (std::uint32_t{p[whole + 1]} << 8);
    o[0] = kB64[(v >> 18) & 63];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> in) {
  // Sized once and written in place, never filled first: the vault's
  // ciphertext runs to megabytes.
  // (The size the operation is told may be the capacity: g++ 12's library.)
  const std::size_t size = base64_encoded_size(in.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    advise_huge_pages(o, size);
    base64_encode_into(in, o);
    return size;
  });
  return out;
}

namespace {

// The exact reading of any text, errors included: what the fast path below
// falls back to whenever it meets anything but a well-formed text.
Result<SecretBytes> base64_decode_checked(std::string_view text) {
  const std::size_t n = text.size();
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

  // One symbol alone in a quad carries 6 bits, never a whole byte. A stray
  // last byte (usually white space) is the more useful report.
  if (n % 4 == 1) {
    const std::uint8_t last = byte_at(n - 1);
    if (last != '=' && kB64Table[last] == kInvalid) return invalid_byte(n - 1, last);
    return std::unexpected(decode_error("Encoded text cannot have a 6-bit remainder."));
  }

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  std::size_t last_symbol_offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = byte_at(i);
    if (b == '=') {
      // Padding only fills the third and fourth place of a quad.
      if (i % 4 < 2) return invalid_byte(padding > 0 ? first_pad : i, b);
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_byte(first_pad, '=');
    if (kB64Table[b] == kInvalid) return invalid_byte(i, b);
    ++symbols;
    last_symbol_offset = i;
  }
  if ((symbols + padding) % 4 != 0) return std::unexpected(decode_error("Invalid padding"));

  SecretBytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kB64Table[byte_at(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits below the last whole byte must be zero: one encoding per value.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::uint8_t last = byte_at(last_symbol_offset);
    secure_wipe(&acc, sizeof acc);
    return std::unexpected(decode_error(fmt::format("Invalid last symbol {}, offset {}.", last, last_symbol_offset)));
  }
  secure_wipe(&acc, sizeof acc);
  return out;
}

// One table per place in a quad, each holding the symbol's six bits already
// shifted into place; anything outside the alphabet ('=' included) sets a
// bit above the 24 data bits, so one OR of four look-ups both decodes a quad
// and tells whether it was clean.
constexpr std::uint32_t kBad = 0x80000000u;
struct QuadTables {
  std::uint32_t t[4][256];
  constexpr QuadTables() : t() {
    for (int place = 0; place < 4; ++place) {
      for (int c = 0; c < 256; ++c) {
        const std::uint8_t v = kB64Table[static_cast<std::size_t>(c)];
        t[place][c] = v == kInvalid ? kBad : std::uint32_t{v} << (6 * (3 - place));
      }
    }
  }
};
constexpr QuadTables kQuad;

inline std::uint32_t quad(const unsigned char* q) {
  return kQuad.t[0][q[0]] | kQuad.t[1][q[1]] | kQuad.t[2][q[2]] | kQuad.t[3][q[3]];
}

#if PDX_B64_AVX2
// 32 symbols to 24 bytes at a time (the nibble-table check and the
// multiply-add packing); stops at the first block holding anything outside
// the alphabet and says how far it got, so the caller goes on from there.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t quads,
                                                               std::uint8_t* out) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_ab = _mm256_set1_epi32(0x01400140);
  const __m256i pack_abcd = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t done = 0;
  // Each store writes 32 bytes of which 24 count: keep 8 bytes of room.
  while (quads - done >= 8 + 3) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(w, 4), nibble);
    const __m256i lo_nibbles = _mm256_and_si256(w, nibble);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(w, slash), hi_nibbles));
    const __m256i values = _mm256_add_epi8(w, roll);
    const __m256i ab = _mm256_maddubs_epi16(values, pack_ab);
    const __m256i abcd = _mm256_madd_epi16(ab, pack_abcd);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(abcd, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * done), bytes);
    done += 8;
  }
  return done;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

Result<SecretBytes> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // Only a text of whole quads can be well formed; the checked reading
  // names the fault of any other.
  if (n == 0) return SecretBytes{};
  if (n % 4 != 0) return base64_decode_checked(text);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* last = in + n - 4;

  // The last quad decides the length: "xx==" one byte, "xxx=" two, else three.
  std::size_t tail = 3;
  if (last[3] == '=') tail = last[2] == '=' ? 1 : 2;
  SecretBytes out(n / 4 * 3 - 3 + tail);
  std::uint8_t* o = out.data();

  std::uint32_t bad = 0;
  const unsigned char* q = in;
#if PDX_B64_AVX2
  // The quads before the last; the table loop below takes what is left.
  if (have_avx2()) {
    const std::size_t taken = decode_blocks_avx2(in, (n - 4) / 4, o);
    q += 4 * taken;
    o += 3 * taken;
  }
#endif
  // Eight quads a round, the fault test once per round.
  for (; last - q >= 32; q += 32, o += 24) {
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t v = quad(q + 4 * k);
      bad |= v;
      o[3 * k] = static_cast<std::uint8_t>(v >> 16);
      o[3 * k + 1] = static_cast<std::uint8_t>(v >> 8);
      o[3 * k + 2] = static_cast<std::uint8_t>(v);
    }
    if (bad & kBad) break;
  }
  for (; !(bad & kBad) && q < last; q += 4, o += 3) {
    const std::uint32_t v = quad(q);
    bad |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (!(bad & kBad)) {
    // The padded places read as 'A' (zero bits); they must carry nothing,
    // and the bits below the last whole byte must be zero.
    const unsigned char pad_free[4] = {last[0], last[1], tail >= 2 ? last[2] : static_cast<unsigned char>('A'),
                                       tail == 3 ? last[3] : static_cast<unsigned char>('A')};
    const std::uint32_t v = quad(pad_free);
    const std::uint32_t spare = tail == 1 ? 0xFFFFu : tail == 2 ? 0xFFu : 0u;
    if (!(v & kBad) && (v & spare) == 0) {
      o[0] = static_cast<std::uint8_t>(v >> 16);
      if (tail >= 2) o[1] = static_cast<std::uint8_t>(v >> 8);
      if (tail == 3) o[2] = static_cast<std::uint8_t>(v);
      return out;
    }
  }
  // Something is off: the checked reading finds and names it.
  return base64_decode_checked(text);
}

std::string base32_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 4) / 5 * 8);
  std::uint64_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

std::string hex_encode_with_alphabet(std::span<const std::uint8_t> bytes, std::string_view alphabet) {
  std::string out;
  if (alphabet.size() != 16) return out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(alphabet[b >> 4]);
    out.push_back(alphabet[b & 15]);
  }
  return out;
}

}  // namespace pemberdax::crypto
