#include "pemberdax/base/text.hpp"

#include <gtest/gtest.h>

namespace pemberdax {
namespace {

TEST(Utf8Excerpt, CutsOnACharacterBoundaryOnlyWhenLonger) {
  const std::string ellipsis = "\u2026";
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"nine char", 8, "nine cha" + ellipsis},
      // "é" is two bytes: a cut inside it backs up to before it.
      {"abcdefg\xC3\xA9xyz", 8, "abcdefg" + ellipsis},
      // Ill-formed bytes become U+FFFD (three bytes) before the cut.
      {"ab\xFF\xFF\xFF", 8, "ab\xEF\xBF\xBD\xEF\xBF\xBD" + ellipsis},
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy_excerpt(c.in, c.max), c.want) << c.in;

  // A huge body costs only the excerpt.
  const std::string huge(60u * 1024 * 1024, 'x');
  EXPECT_EQ(utf8_lossy_excerpt(huge, 4096), std::string(4096, 'x') + ellipsis);
}

TEST(PercentDecoding, LenientKeepsBrokenEscapesStrictRefusesThem) {
  const struct {
    std::string in;
    bool plus_is_space;
    std::string lenient;
    std::optional<std::string> strict;
  } cases[] = {
      {"a%20b%2Fc", false, "a b/c", "a b/c"},
      {"%e2%80%A6", false, "\u2026", "\u2026"},
      {"a+b", true, "a b", "a+b"},
      {"a+b", false, "a+b", "a+b"},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
      // A '%' with fewer than two hex digits after it, at the end too.
      {"100%", false, "100%", std::nullopt},
      {"%4", false, "%4", std::nullopt},
      {"%4g%41", false, "%4gA", std::nullopt},
      {"%%41", false, "%A", std::nullopt},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decoded(c.in, c.plus_is_space), c.lenient) << c.in;
    EXPECT_EQ(percent_decoded_strictly(c.in), c.strict) << c.in;
  }
}

}  // namespace
}  // namespace pemberdax
