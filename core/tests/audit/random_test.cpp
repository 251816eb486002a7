#include "pemberdax/base/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "pemberdax/base/text.hpp"
#include "test_support.hpp"

namespace pemberdax::audit {
namespace {

using testing::ScriptedRandom;

TEST(UniformIndex, RejectsDrawsAboveTheLargestMultiple) {
  // 2^32 mod 3 == 1, so 0xFFFFFFFF is the one draw that would favour index 0.
  ScriptedRandom r{0xFFFFFFFFu, 5};
  EXPECT_EQ(uniform_index(r, 3), 2u);
  EXPECT_EQ(r.remaining(), 0u);

  // 2^32 mod 26 == 22: the last 22 values are refused, the one below is kept.
  ScriptedRandom r26{0xFFFFFFFFu, 0xFFFFFFEAu, 0xFFFFFFE9u};
  EXPECT_EQ(uniform_index(r26, 26), 0xFFFFFFE9u % 26);
  EXPECT_EQ(r26.remaining(), 0u);
}

TEST(UniformIndex, PowerOfTwoBoundsNeverReject) {
  ScriptedRandom r{0xFFFFFFFFu};
  EXPECT_EQ(uniform_index(r, 16), 15u);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Uuid, IsVersion4InLowerCaseHyphenatedForm) {
  RandomSource& os = system_random();
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4(os);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);

  // All-ones input still gets the version and variant bits forced.
  ScriptedRandom ones{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(new_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(TrimUnicode, StripsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fabc \n", "abc"},
      {"\u00A0abc\u3000", "abc"},
      {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680\u0085x", "x"},
      {"a b", "a b"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\xA0x\xA0", "\xA0x\xA0"},          // a lone byte is not NBSP
      {"x\xC2", "x\xC2"},                  // truncated sequence at the end
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}
}  // namespace
}  // namespace pemberdax::audit
