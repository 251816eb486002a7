#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "test_support.hpp"

namespace pemberdax::json {
namespace {

std::string unescape_input(const std::string& s) {
  if (s == "<empty>") return "";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

std::string verdict(std::string_view input) {
  auto v = json_value_from_slice(input);
  if (!v) return v.error().text();
  return "ok " + to_json_string(*v);
}

TEST(JsonSyntax, CaseTable) {
  std::istringstream lines(testing::read_file(testing::data_path("syntax_cases.txt")));
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string input = unescape_input(line.substr(0, tab));
    EXPECT_EQ(verdict(input), line.substr(tab + 1)) << "input: " << line.substr(0, tab);
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

// Texts longer than the bulk scan's stride, with the byte that stops it at
// every place: each is found where it stands, and a bad UTF-8 byte far into
// a text (after a long plain run, or after an escape) is still refused.
TEST(JsonSyntax, LongTextsStopAtEveryByteThatMatters) {
  std::vector<std::size_t> places;
  for (std::size_t k = 0; k < 80; ++k) places.push_back(k);
  for (std::size_t k : {500, 511, 512, 513, 575, 576, 577, 639, 640, 1000, 4097}) places.push_back(k);
  for (std::size_t k : places) {
    const std::string before(k, 'a');
    const std::string after(40, 'b');
    EXPECT_EQ(
        verdict("\"" + before + "\x01" + after + "\""),
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(k + 2));
    EXPECT_EQ(verdict("\"" + before + "\\n" + after + "\""), "ok \"" + before + "\\n" + after + "\"");
    EXPECT_EQ(verdict("\"" + before + "\xC3\xA9" + after + "\""), "ok \"" + before + "\xC3\xA9" + after + "\"");
    EXPECT_EQ(verdict("\"" + before + "\xFF" + after + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(k + 43));
    EXPECT_EQ(verdict("\"" + before + "\\t" + after + "\xC3\"").substr(0, 26), "invalid unicode code point");
    EXPECT_EQ(verdict("\"" + before + "\"" + after + "\""),
              "trailing characters at line 1 column " + std::to_string(k + 3));
    std::string written;
    write_json_string(written, before + "\"" + after + "\x1f");
    EXPECT_EQ(written, "\"" + before + "\\\"" + after + "\\u001f\"");
  }
}

// Short texts, where the scan goes by words and single bytes: every length,
// each byte that must be escaped at every place, a high byte just before it.
// The writer is checked against escaping byte by byte, the reader against
// the texts it must take back.
TEST(JsonSyntax, ShortTextsStopAtEveryByteThatMatters) {
  const auto escaped_byte_by_byte = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        out += u == '\n' ? "\\n" : u == 0x1f ? "\\u001f" : "\\u0001";
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const char special : {'"', '\\', '\x01', '\n', '\x1f'}) {
        std::string text(length, 'a');
        if (at < length) text[at] = special;
        if (at > 0) text[at - 1] = '\xC3';  // a lead byte: valid only as its pair
        std::string written;
        write_json_string(written, text);
        EXPECT_EQ(written, escaped_byte_by_byte(text)) << length << " " << at;
        EXPECT_EQ(needs_json_escapes(text), at < length) << length << " " << at;
        // Every text read back: its lead byte unpaired is refused.
        EXPECT_EQ(verdict(written + "      ").substr(0, 2), at > 0 ? "in" : "ok") << length << " " << at;
      }
    }
  }
}

TEST(JsonSyntax, NestingLimitIs127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json_value_from_slice(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(verdict(deep), "recursion limit exceeded at line 1 column 128");
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_EQ(verdict(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonSyntax, SkippingHasNoNestingLimitButChecksSyntax) {
  struct Case {
    std::string input;
    std::string expected;  // "" = accepted
  };
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const Case cases[] = {
      {": " + deep, ""},
      {": {\"a\": [1, {\"b\": null}], \"c\": \"\\u0041\"}", ""},
      {": \"\xC3\x28\"", ""},  // bytes are not checked for UTF-8 when skipped
      {": [1,]", "expected value at line 1 column 6"},
      {": {\"a\":1,}", "key must be a string at line 1 column 10"},
      {": [1 2]", "expected `,` or `]` at line 1 column 6"},
      {": {\"a\" 1}", "expected `:` at line 1 column 8"},
      {": [", "EOF while parsing a list at line 1 column 3"},
      {": \"\\q\"", "invalid escape at line 1 column 5"},
      {": 1e400", ""},
      {": 01", "invalid number at line 1 column 4"},
      {" 1", "expected `:` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Reader r(c.input);
    auto res = skip_json_value_slice(r);
    EXPECT_EQ(res ? std::string() : res.error().text(), c.expected) << c.input.substr(0, 40);
    if (res) {
      EXPECT_TRUE(r.end_document().has_value()) << c.input.substr(0, 40);
    }
  }
}

// A value passed over fails with the same text at the same place as the
// same value read (two columns later, after ": ").
TEST(JsonSyntax, SkippingAndParsingAgreeOnScalarErrors) {
  const std::string inputs[] = {"-",   "1.",   "1e",       "1e+",     "1E-", "01",   "-x",
                                "1.x", "1e+x", "\"a\tb\"", "\"\\q\"", "tru", "trux", "\"abc"};
  for (const std::string& in : inputs) {
    auto parsed = json_value_from_slice(in);
    ASSERT_FALSE(parsed) << in;
    const std::string member = ": " + in;  // the reader keeps a view of it
    Reader r(member);
    auto skipped = skip_json_value_slice(r);
    ASSERT_FALSE(skipped) << in;
    const JsonReadError& p = parsed.error();
    const JsonReadError& k = skipped.error();
    EXPECT_EQ(k.code(), p.code()) << in;
    EXPECT_EQ(k.line(), p.line()) << in;
    EXPECT_EQ(k.column(), p.column() + 2) << in;
  }
}

// Checked skipping refuses exactly what the generic reader refuses, what
// the lax skip lets through included (bytes that are not UTF-8, lone
// surrogates, numbers out of range, nesting past the limit). Its callers
// word a refusal by the generic read, so only the verdicts must agree.
TEST(JsonSyntax, CheckedSkippingRefusesWhatTheGenericReaderRefuses) {
  const std::string at_limit = std::string(127, '[') + std::string(127, ']');
  const std::string past_limit = std::string(128, '[') + std::string(128, ']');
  const std::string inputs[] = {
      "\"\xC3\x28\"",
      "{\"\xff\":1}",
      "\"\\udc00\"",
      "\"\\ud800x\"",
      "\"\\ud800\\u0041\"",
      "1e400",
      "-1e400",
      "[1e400]",
      at_limit,
      past_limit,
      "{\"a\":" + past_limit + "}",
      "{\"a\":[\"ok\", \"\\u00e9\", 18446744073709551616]}",
      "[\"a\tb\"]",
      "{\"a\":1,}",
      "[1,]",
  };
  for (const std::string& in : inputs) {
    auto parsed = json_value_from_slice(in);
    Reader r(in);
    r.check_skipped();
    auto skipped = r.skip_value();
    if (skipped) skipped = r.end_document();
    EXPECT_EQ(skipped.has_value(), parsed.has_value()) << in.substr(0, 40);
  }
}

TEST(JsonSyntax, NumbersAreClassed) {
  struct Case {
    const char* input;
    Number::Kind kind;
  };
  const Case cases[] = {
      {"0", Number::Kind::u64},   {"18446744073709551615", Number::Kind::u64},
      {"-1", Number::Kind::i64},  {"-9223372036854775808", Number::Kind::i64},
      {"-0", Number::Kind::f64},  {"1.0", Number::Kind::f64},
      {"1e2", Number::Kind::f64}, {"18446744073709551616", Number::Kind::f64},
  };
  for (const Case& c : cases) {
    auto v = json_value_from_slice(c.input);
    ASSERT_TRUE(v && v->is_number()) << c.input;
    EXPECT_EQ(v->as_number().kind(), c.kind) << c.input;
  }
}

// Objects of every size come out in key order with the last value of a
// repeated key, nested ones too; the large ones take another sort.
TEST(JsonSyntax, ObjectsKeepTheLastOfARepeatedKeyAtEverySize) {
  for (int n : {1, 2, 5, 64, 65, 200}) {
    std::string doc = "{";
    Object expected;
    // Keys in falling order, each given twice, the second time with its
    // final value, and one nested object per key.
    for (int round = 0; round < 2; ++round) {
      for (int i = n - 1; i >= 0; --i) {
        const std::string key = "key" + std::to_string(1000 + i);
        if (doc.size() > 1) doc += ',';
        doc += "\"" + key + "\":{\"b\":" + std::to_string(round) + ",\"a\":" + std::to_string(i) + "}";
        Object inner;
        inner.insert_or_assign("a", Value::u64(static_cast<std::uint64_t>(i)));
        inner.insert_or_assign("b", Value::u64(static_cast<std::uint64_t>(round)));
        expected.insert_or_assign(key, Value(std::move(inner)));
      }
    }
    doc += "}";
    auto v = json_value_from_slice(doc);
    ASSERT_TRUE(v) << n << ": " << v.error().text();
    EXPECT_EQ(*v, Value(expected)) << n;
    EXPECT_EQ(to_json_string(*v), to_json_string(Value(expected))) << n;
  }
}

}  // namespace
}  // namespace pemberdax::json
