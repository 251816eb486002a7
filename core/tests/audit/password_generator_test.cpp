/*
 * Checks the password generator from two sides: which options it refuses, with which exact text,
 * and what the accepted ones yield. Random bytes come from a seeded source, so a failing run
 * repeats; only the last test leaves the source out and uses the generator's own. The opts helper
 * builds the options and count_classes sorts the resulting characters back into the four published
 * sets, so the tests measure the output against the same sets the generator exports. The
 * statistical tests depend on their fixed seeds and loop counts together.
 */
#include "pemberdax/audit/password_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::audit {
namespace {

using testing::SeededRandom;

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

PasswordOptions opts(std::uint64_t length, bool lower, bool upper, bool num, bool sym, std::uint64_t min_sym) {
  PasswordOptions o;
  o.length = length;
  o.lower = lower;
  o.upper = upper;
  o.num = num;
  o.sym = sym;
  o.min_sym = min_sym;
  return o;
}

TEST(PasswordGenerator, RefusesWithTheExactTexts) {
  constexpr std::string_view kRange = "Password length must be between 4 and 128 characters";
  constexpr std::string_view kNoClass = "At least one character class must be enabled";
  constexpr std::string_view kShort = "Password length is too short for the selected options";
  struct Case {
    PasswordOptions o;
    std::string_view message;
  };
  // The length needed is one character for each enabled class other than symbols, plus the symbol
  // minimum. Length 7 with four classes and min_sym 5 needs 3 + 5 = 8 and is refused. In 64 bits,
  // 3 + kHuge would wrap to 2 and 3 + (kHuge - 2) to 0, and both would seem to fit into 128.
  const Case cases[] = {
      {opts(3, true, true, true, true, 1), kRange},
      {opts(129, true, true, true, true, 1), kRange},
      {opts(0, false, false, false, false, 0), kRange},
      {opts(2, false, false, false, false, 0), kRange},  // length is checked before classes
      {opts(kHuge, true, false, false, false, 0), kRange},
      {opts(12, false, false, false, false, 0), kNoClass},
      {opts(12, false, false, false, false, 5), kNoClass},  // min_sym alone enables nothing
      {opts(7, true, true, true, true, 5), kShort},
      {opts(4, false, false, false, true, 5), kShort},
      {opts(128, true, true, true, true, 128), kShort},
      // An enormous minimum must not wrap around to a small requirement.
      {opts(128, true, true, true, true, kHuge), kShort},
      {opts(128, false, false, false, true, kHuge), kShort},
      {opts(128, true, true, true, true, kHuge - 2), kShort},
  };
  for (const Case& c : cases) {
    SeededRandom r(1);
    auto res = generate_password(c.o, r);
    // This has to stop the test on failure, because the lines below read error(), which is
    // meaningful only when no password was returned.
    ASSERT_FALSE(res.has_value()) << c.message;
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(res.error().kind(), ErrorKind::invalid_input);
  }
}

struct Counts {
  std::size_t lower = 0, upper = 0, digit = 0, sym = 0, other = 0;
};
// A character found in none of the four sets lands in other, which is how a stray character
// outside the pools shows up.
Counts count_classes(std::string_view p) {
  Counts c;
  for (char ch : p) {
    if (kLowerChars.find(ch) != std::string_view::npos)
      ++c.lower;
    else if (kUpperChars.find(ch) != std::string_view::npos)
      ++c.upper;
    else if (kDigitChars.find(ch) != std::string_view::npos)
      ++c.digit;
    else if (kSymbolChars.find(ch) != std::string_view::npos)
      ++c.sym;
    else
      ++c.other;
  }
  return c;
}

TEST(PasswordGenerator, KeepsItsInvariantsOverManySeeds) {
  // Several rows sit right on a limit: length 4 with four classes leaves one place for each, and
  // length 8 with min_sym 5 needs exactly 3 + 5 = 8. Raising a minimum or lowering a length here
  // turns such a row into a refusal.
  const PasswordOptions cases[] = {
      opts(4, true, true, true, true, 0),     opts(4, true, true, true, true, 1),
      opts(8, true, true, true, true, 5),     opts(10, false, false, false, true, 10),
      opts(4, false, false, true, false, 0),  opts(4, false, false, true, false, kHuge),  // min_sym ignored
      opts(16, true, false, false, false, 0), opts(12, false, true, false, true, 3),
      opts(128, true, true, true, true, 100), opts(128, true, true, true, false, 0),
      opts(5, true, false, true, true, 0),
  };
  for (const PasswordOptions& o : cases) {
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
      // Adding the length to the spaced seed gives cases of different length different streams for
      // the same loop index.
      SeededRandom r(seed * 7919 + o.length);
      auto res = generate_password(o, r);
      ASSERT_TRUE(res.has_value()) << "length " << o.length << ": " << res.error().message();
      const std::string_view p = res->view();
      ASSERT_EQ(p.size(), o.length);
      const Counts c = count_classes(p);
      EXPECT_EQ(c.other, 0u);
      // Comparing two booleans tests both directions: an enabled class must appear at least once,
      // and a disabled one must not appear at all.
      EXPECT_EQ(c.lower > 0, o.lower) << p;
      EXPECT_EQ(c.upper > 0, o.upper) << p;
      EXPECT_EQ(c.digit > 0, o.num) << p;
      EXPECT_EQ(c.sym > 0, o.sym) << p;
      if (o.sym) {
        // With symbols enabled, a minimum of 0 still means one symbol, as in the rows with min_sym
        // 0. The result is a lower bound, since filler characters may be symbols too.
        EXPECT_GE(c.sym, std::max<std::uint64_t>(o.min_sym, 1)) << p;
      }
    }
  }
}

// The minimum uses up the whole length, so no place is left for filler.
TEST(PasswordGenerator, OnlySymbolsWithFullMinimumIsAllSymbols) {
  SeededRandom r(42);
  auto res = generate_password(opts(10, false, false, false, true, 10), r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(count_classes(res->view()).sym, 10u);
}

TEST(PasswordGenerator, ShufflesTheGuaranteedCharactersAcrossPositions) {
  // Length 4 with four classes: exactly one of each, so without a fair
  // shuffle the drawing order (lower, upper, digit, symbol) would show.
  std::array<std::array<int, 4>, 4> at{};  // [position][class]
  constexpr int kRuns = 4000;
  SeededRandom r(2024);
  for (int run = 0; run < kRuns; ++run) {
    auto res = generate_password(opts(4, true, true, true, true, 1), r);
    ASSERT_TRUE(res.has_value());
    for (std::size_t pos = 0; pos < 4; ++pos) {
      const char ch = res->view()[pos];
      // Symbols are the fallthrough, so a character from outside the pools would also count as
      // class 3 here.
      const int cls = kLowerChars.find(ch) != std::string_view::npos   ? 0
                      : kUpperChars.find(ch) != std::string_view::npos ? 1
                      : kDigitChars.find(ch) != std::string_view::npos ? 2
                                                                       : 3;
      ++at[pos][cls];
    }
  }
  // Expected 1000 per cell, standard deviation about 27; the seed is fixed.
  for (std::size_t pos = 0; pos < 4; ++pos)
    for (std::size_t cls = 0; cls < 4; ++cls) {
      // With 4000 runs and four classes, the bounds lie 150 either side of 1000, over five
      // standard deviations. Unshuffled output would put 4000 in at[0][0] and 0 in the rest of
      // that row. Changing kRuns means recomputing both bounds.
      EXPECT_GT(at[pos][cls], 850) << pos << "," << cls;
      EXPECT_LT(at[pos][cls], 1150) << pos << "," << cls;
    }
}

TEST(PasswordGenerator, DrawsEveryPoolCharacter) {
  // A bias or an off-by-one in the index would leave the ends of the pool out.
  std::array<int, 256> seen{};
  SeededRandom r(7);
  for (int run = 0; run < 200; ++run) {
    auto res = generate_password(opts(128, true, true, true, true, 1), r);
    ASSERT_TRUE(res.has_value());
    // Plain char may be signed, so without the cast a byte above 127 could become a negative
    // index. The loop gathers 200 * 128 = 25600 characters, enough for each pool character to turn
    // up.
    for (char ch : res->view()) ++seen[static_cast<unsigned char>(ch)];
  }
  for (std::string_view set : {kLowerChars, kUpperChars, kDigitChars, kSymbolChars})
    for (char ch : set) EXPECT_GT(seen[static_cast<unsigned char>(ch)], 0) << ch;
}

TEST(PasswordGenerator, RealSourceWorks) {
  // No random source is passed, so the output differs between runs and only its length can be
  // compared.
  auto res = generate_password(opts(20, true, true, true, true, 2));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->size(), 20u);
}

}  // namespace
}  // namespace pemberdax::audit
