/*
 * Compares the JSON writer's output with exact expected texts and checks its doubles against
 * Python's repr as well. For that check random bit patterns are gathered first, sent as hex lines
 * to a single Python process, and the replies are matched to the values by position. A written
 * number must parse back to the same bits and have the same digits and exponent as its reply. The
 * reader supplies the parsed values for the comparison and pretty-printing tests.
 */
#include "pemberdax/json/writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "pemberdax/json/reader.hpp"
#include "test_support.hpp"

namespace pemberdax::json {
namespace {

std::string f64(double d) {
  std::string s;
  write_json_f64(s, d);
  return s;
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  write_json_string(out, std::string("\"\\\t\x01", 4));
  EXPECT_EQ(out, R"("\"\\\t\u0001")");
  out.clear();
  write_json_string(out, "/ é \x7f \b\f\n\r\x1f");
  EXPECT_EQ(out, "\"/ é \x7f \\b\\f\\n\\r\\u001f\"");
}

TEST(JsonWriter, IntegersAtTheEdges) {
  std::string out;
  write_json_u64(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  // The minimum has no positive counterpart in 64 signed bits, so negating it before writing the
  // digits would overflow.
  write_json_i64(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808");
}

TEST(JsonWriter, DoubleLayout) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain notation holds from 0.00001 up to below 1e16, with ".0" added to whole numbers. Outside
  // that range an exponent is written, with a plus sign when positive. Infinity and NaN have no
  // JSON form and become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.5, "2.5"},
      {1000.0, "1000.0"},
      {123.45, "123.45"},
      {0.00012, "0.00012"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.000001, "1e-6"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-123456.789, "-123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

// Digits and decimal exponent of a number written as text, to compare
// layouts that differ (Python's repr switches to exponents elsewhere).
std::pair<std::string, int> digits_and_exponent(std::string s) {
  // The sign is dropped here; the bit comparison in the round-trip test covers it.
  if (!s.empty() && s[0] == '-') s.erase(0, 1);
  int exp = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exp = std::stoi(s.substr(e + 1));
    s.erase(e);
  }
  std::string digits;
  int point = -1;
  for (char c : s) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits += c;
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {"0", 0};
  // The exponent is that of the first nonzero digit. For 0.00012 the digits are 000012, point is 1
  // and first is 4, so exp is 1 - 4 - 1 = -4, as in 1.2e-4.
  exp += point - static_cast<int>(first) - 1;
  digits.erase(0, first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp};
}

TEST(JsonWriter, DoublesRoundTripWithPythonsShortestDigits) {
  std::mt19937_64 rng(20261215);
  std::vector<double> values;
  std::string input;
  while (values.size() < 4000) {
    std::uint64_t bits = rng();
    // Clearing the top two bits removes the sign and the highest exponent bit, which leaves values
    // from 0 to just under 2.
    if (values.size() % 4 == 0) bits &= 0x3FFFFFFFFFFFFFFFULL;  // more ordinary magnitudes
    double d;
    std::memcpy(&d, &bits, 8);
    // A skipped draw does not grow the vector, so the loop still ends with 4000 finite values.
    if (!std::isfinite(d)) continue;
    values.push_back(d);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    input += buf;
    input += '\n';
  }
  const auto reprs = testing::run_filter("/usr/bin/python3 " + testing::data_path("float_oracle.py"), input);
  // Fatal, because the loop below indexes both lists with the same i.
  ASSERT_EQ(reprs.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string ours = f64(values[i]);
    double back = 0;
    const char* first = ours.data();
    if (*first == '-') ++first;
    std::from_chars(first, ours.data() + ours.size(), back);
    if (ours[0] == '-') back = -back;
    // Bits are compared because == would let -0.0 pass for 0.0.
    EXPECT_EQ(std::memcmp(&back, &values[i], 8), 0) << ours;
    EXPECT_EQ(digits_and_exponent(ours), digits_and_exponent(reprs[i])) << ours << " vs " << reprs[i];
  }
}

TEST(JsonWriter, ValueWritesObjectsInKeyOrder) {
  Object o;
  o.insert_or_assign("b", Value(true));
  o.insert_or_assign("B", Value::u64(1));
  o.insert_or_assign("a", Value(Array{Value(), Value::f64(0.5), Value::i64(-3)}));
  o.insert_or_assign("", Value("x"));
  // Keys are ordered by byte value: the empty key first, then "B" (0x42) before "a" (0x61).
  EXPECT_EQ(to_json_string(Value(std::move(o))), R"({"":"x","B":1,"a":[null,0.5,-3],"b":true})");
}

TEST(JsonWriter, ValuesCompareByContent) {
  auto a = json_value_from_slice(R"({"x":[1,2],"y":{"z":null}})");
  auto b = json_value_from_slice(R"({ "y" : {"z":null}, "x":[1,2] })");
  auto c = json_value_from_slice(R"({"x":[1,2.0],"y":{"z":null}})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);  // 2 and 2.0 are different numbers
}

TEST(JsonWriter, PrettyFormIndentsObjectsOnly) {
  // Empty objects and arrays stay on one line, while filled ones open a level two spaces deeper.
  // Keys come out sorted, so "l" precedes "n".
  auto v = json_value_from_slice(R"({"a":"x","n":{"m":1,"k":{}},"l":[1,{"q":[]}]})");
  ASSERT_TRUE(v);
  std::string out;
  PrettyWriter w(out);
  w.value(*v);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"l\": [\n"
            "    1,\n"
            "    {\n"
            "      \"q\": []\n"
            "    }\n"
            "  ],\n"
            "  \"n\": {\n"
            "    \"k\": {},\n"
            "    \"m\": 1\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace pemberdax::json
