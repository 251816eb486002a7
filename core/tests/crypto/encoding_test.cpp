#include "pemberdax/crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "pemberdax/crypto/random.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::bytes_of;
using testing::to_bytes;

TEST(Base64, RoundTripsEveryLengthAndByte) {
  SeededRandom rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    const Bytes data = random_bytes(rng, n);
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(to_bytes(*back), data);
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
          EXPECT_NE(to_bytes(*d), data) << other;
        }
      }
    }
  }
}

TEST(Base32, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "MY======"},         {"fo", "MZXQ===="},         {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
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
