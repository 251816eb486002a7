#include "pemberdax/crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "pemberdax/crypto/random.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::bytes_of;

TEST(Base64, RoundTripsEveryLengthAndByte) {
  SeededRandom rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    const Bytes data = random_bytes(rng, n);
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(testing::to_bytes(*back), data);
  }
}

// Any single-byte change to a canonical text either fails or decodes to
// different bytes; it never yields the same value (one text per value).
TEST(Base64, EveryValueHasOneText) {
  SeededRandom rng(11);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (std::size_t n = 1; n < 12; ++n) {
    const Bytes data = random_bytes(rng, n);
    const std::string text = base64_encode(data);
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (char c : alphabet) {
        if (c == text[i]) continue;
        std::string other = text;
        other[i] = c;
        auto d = base64_decode(other);
        if (d) {
          EXPECT_NE(testing::to_bytes(*d), data) << other;
        }
      }
    }
  }
}

// Texts long enough for the bulk path: a stray byte anywhere, the last quad
// included, is named at its offset; so are spare bits in the last symbol.
TEST(Base64, LongTextsKeepEveryRule) {
  SeededRandom rng(13);
  for (std::size_t n : {std::size_t{300}, std::size_t{301}, std::size_t{302}}) {
    const std::string text = base64_encode(random_bytes(rng, n));
    for (std::size_t i = 0; i < text.size(); i += 7) {
      if (text[i] == '=') continue;
      for (char bad : {' ', '=', '-', '\x80', '\0'}) {
        if (bad == '=' && i + 4 >= text.size()) continue;  // may be padding there
        std::string other = text;
        other[i] = bad;
        auto d = base64_decode(other);
        ASSERT_FALSE(d) << i;
        EXPECT_EQ(d.error().message(), "Invalid byte " + std::to_string(static_cast<unsigned char>(bad)) + ", offset " +
                                           std::to_string(i) + ".");
      }
    }
    if (n % 3 != 0) {
      std::string spare = text;
      const std::size_t last = spare.find('=') - 1;
      spare[last] = spare[last] == 'B' ? 'C' : 'B';  // low bit set: never canonical here
      auto d = base64_decode(spare);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "Invalid last symbol " + std::to_string(static_cast<unsigned char>(spare[last])) +
                                         ", offset " + std::to_string(last) + ".");
    }
  }
}

TEST(Base32, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(base32_encode(bytes_of(data)), text);
}

TEST(Hex, UsesTheGivenAlphabetHighNibbleFirst) {
  const Bytes b{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(b), "009fa0ff");
  EXPECT_EQ(hex_encode_with_alphabet(b, "0123456789ABCDEF"), "009FA0FF");
  EXPECT_EQ(hex_encode_with_alphabet(b, "abcdefghijklmnop"), "aajpkapp");
  EXPECT_EQ(hex_encode_with_alphabet({}, "0123456789abcdef"), "");
}

}  // namespace
}  // namespace pemberdax::crypto
