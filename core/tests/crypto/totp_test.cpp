#include "pemberdax/crypto/totp.hpp"

#include <gtest/gtest.h>

#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/testing/process.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

// The code oathtool gives for a base32 secret at `time`, or "" when it
// cannot be run.
std::string oathtool_code(const std::string& secret, std::uint64_t time) {
  const auto lines = pemberdax::testing::run_filter(
      "oathtool --totp --base32 --now=@" + std::to_string(time) + " '" + secret + "' 2>/dev/null", "");
  if (lines.empty()) return "";
  std::string out = lines.front();
  while (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

TEST(Totp, AgreesWithOathtool) {
  if (oathtool_code("GEZDGNBV", 59).empty()) GTEST_SKIP() << "oathtool is not installed";
  SeededRandom rng(2024);
  for (int i = 0; i < 150; ++i) {
    // Key lengths from 1 byte to past the 64-byte HMAC block (hashed first).
    const std::size_t len = 1 + static_cast<std::size_t>(i % 100);
    const std::string secret = base32_encode(random_bytes(rng, len));
    std::uint64_t time = 0;
    rng.fill(std::span(reinterpret_cast<std::uint8_t*>(&time), sizeof time));
    time %= 40'000'000'000ull;  // beyond 2038 and 32-bit counters
    auto ours = generate_totp_code(secret, time);
    ASSERT_TRUE(ours) << secret;
    EXPECT_EQ(ours->code, oathtool_code(secret, time)) << secret << " at " << time;
  }
}

TEST(Totp, StepBoundaries) {
  const std::string secret = "JBSWY3DPEHPK3PXP";
  auto at60 = generate_totp_code(secret, 60), at59 = generate_totp_code(secret, 59),
       at30 = generate_totp_code(secret, 30);
  EXPECT_EQ(at60->seconds_remaining, 30u);
  EXPECT_EQ(at59->seconds_remaining, 1u);
  EXPECT_EQ(at59->code, at30->code);  // 59 still belongs to the step that began at 30
  EXPECT_EQ(generate_totp_code(secret, 61)->code, at60->code);
}

TEST(Totp, FilterKeepsVerticalTabAndUpperCases) {
  EXPECT_EQ(totp_secret_filter_chars("ab c-d\te\nf\rg\fh\vi").view(), "ABCDEFGH\vI");
  EXPECT_EQ(totp_secret_filter_chars("\xC3\xA9").view(), "\xC3\xA9");
}

}  // namespace
}  // namespace pemberdax::crypto
