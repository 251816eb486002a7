// The reader against an independent one (Python's json module) on seeded
// random documents and their mutations: same verdict, equal values.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "test_support.hpp"

namespace pemberdax::json {
namespace {

// The oracle's canonical form: numbers show their class, doubles their bits.
void canon(std::string& out, const Value& v) {
  // Appends to out, so arrays and objects build their text by calling canon on their members. The
  // result is compared with the oracle's line as a string, so every separator and escape has to
  // match exactly.
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::number: {
      const Number& n = v.as_number();
      if (n.kind() == Number::Kind::f64) {
        // Comparing bits avoids any difference in how the two sides print decimals, and tells -0
        // from 0. For example, 0.5 becomes f:3fe0000000000000.
        std::uint64_t bits;
        const double d = n.as_f64();
        std::memcpy(&bits, &d, 8);
        char buf[32];
        std::snprintf(buf, sizeof buf, "f:%016llx", static_cast<unsigned long long>(bits));
        out += buf;
      } else {
        // The prefix keeps integers apart from doubles of equal value: 1 gives i:1, but 1.0 gives
        // f:3ff0000000000000.
        out += "i:";
        write_json_number(out, n);
      }
      break;
    }
    case Value::Kind::string: {
      // As Python writes it with ensure_ascii: non-ASCII as \u escapes.
      out += '"';
      const std::string& s = v.as_string();
      for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int n = 0;
        // The lead byte tells how many continuation bytes follow, and each adds six bits. E2 82 AC
        // starts as 2, then becomes 0x82 and then 0x20AC. Nothing is validated here: this relies
        // on the reader having refused malformed UTF-8.
        if (c >= 0xF0) {
          cp = c & 7;
          n = 3;
        } else if (c >= 0xE0) {
          cp = c & 15;
          n = 2;
        } else if (c >= 0xC0) {
          cp = c & 31;
          n = 1;
        }
        for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 63);
        i += n + 1;
        char buf[16];
        switch (cp) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            // Python leaves only the characters from space to ~ plain, so 0x7F is escaped along
            // with everything above it.
            if (cp < 0x20 || (cp > 0x7E && cp < 0x10000)) {
              std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
              out += buf;
            } else if (cp >= 0x10000) {
              // Above 0xFFFF the escape is a surrogate pair. U+1F600 leaves x = 0xF600, whose
              // upper bits give d83d and whose low ten bits give de00.
              const char32_t x = cp - 0x10000;
              std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (x >> 10)),
                            static_cast<unsigned>(0xDC00 + (x & 0x3FF)));
              out += buf;
            } else {
              out += static_cast<char>(cp);
            }
        }
      }
      out += '"';
      break;
    }
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& x : v.as_array()) {
        if (!first) out += ',';
        first = false;
        canon(out, x);
      }
      out += ']';
      break;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a Value sends it through the string case, so keys are escaped just
        // like string values.
        canon(out, Value(k));
        out += ':';
        canon(out, x);
      }
      out += '}';
      break;
    }
  }
}

// Builds random JSON text from a seed. All choices draw on one generator, so adding, dropping or
// reordering a pick changes everything after it for that seed. The standard doesn't fix how
// uniform_int_distribution maps its numbers, so another standard library may give other documents.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    // value puts whitespace before itself, so only the trailing whitespace is added here. The text
    // is valid JSON until it is mutated.
    value(out, 0);
    ws(out);
    return out;
  }

  // A few random edits that often break the syntax in interesting places.
  std::string mutate(std::string doc) {
    static const char kBytes[] = "[]{}:,\"\\-+.eE0123456789 \t\n\rtfnu\x01\x7f\xc3\xa9\xff";
    const int edits = 1 + pick(3);
    // Each document gets one to three edits. An erase can empty it, and the loop must stop then
    // because pick needs a range of at least one. The result may still be valid JSON; the oracle
    // decides.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = pick(static_cast<int>(doc.size()));
      switch (pick(3)) {
        case 0:
          doc.erase(at, 1);
          break;
        case 1:
          // The - 1 leaves out the array's closing zero byte, so it is never picked.
          doc.insert(at, 1, kBytes[pick(sizeof kBytes - 1)]);
          break;
        default:
          doc[at] = kBytes[pick(sizeof kBytes - 1)];
      }
    }
    return doc;
  }

 private:
  // Gives 0 to n - 1, both included; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static const char kWs[] = " \t\n\r";
    while (pick(4) == 0) out += kWs[pick(4)];
  }

  void text(std::string& out) {
    out += '"';
    const int n = pick(8);
    for (int i = 0; i < n; ++i) {
      // The same character can come as an escape or as raw UTF-8, as é does in cases 2 and 4, and
      // both must read to the same string. Case 3 is a surrogate pair written as two escapes.
      switch (pick(10)) {
        case 0:
          out += "\\n";
          break;
        case 1:
          out += "\\\"";
          break;
        case 2:
          out += "\\u00e9";
          break;
        case 3:
          out += "\\ud83d\\ude00";
          break;
        case 4:
          out += "\xc3\xa9";
          break;
        case 5:
          out += "\xe2\x82\xac";
          break;
        case 6:
          out += "\\/";
          break;
        default:
          out += static_cast<char>('a' + pick(26));
      }
    }
    out += '"';
  }

  void number(std::string& out) {
    // The long integers sit on either side of the unsigned and signed 64-bit limits, where a
    // number changes from integer to double. Others cover negative zero, exponents in both cases
    // and signs, and the far ends of the double range.
    static const char* kNumbers[] = {"0",
                                     "-0",
                                     "1",
                                     "-1",
                                     "123456789",
                                     "18446744073709551615",
                                     "18446744073709551616",
                                     "-9223372036854775808",
                                     "-9223372036854775809",
                                     "0.5",
                                     "-2.5e10",
                                     "1E-7",
                                     "3.141592653589793",
                                     "1e308",
                                     "4.9e-324",
                                     "123456789012345678901234567890",
                                     "0.1e1",
                                     "1e+2"};
    out += kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
  }

  void value(std::string& out, int depth) {
    ws(out);
    // Past depth 4 only the first five kinds can come up, none of which nests. Containers
    // therefore go at most five deep, well within the reader's nesting limit.
    const int kind = depth > 4 ? pick(5) : pick(7);
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        number(out);
        break;
      case 4:
        text(out);
        break;
      case 5: {
        out += '[';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        ws(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          // One key in three is the fixed "k", which makes repeats within an object likely; random
          // texts would seldom collide.
          if (pick(3) == 0) {
            out += "\"k\"";  // repeated keys keep the last value
          } else {
            text(out);
          }
          ws(out);
          out += ':';
          value(out, depth + 1);
        }
        ws(out);
        out += '}';
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(JsonDifferential, SameVerdictAndValueAsPythonJson) {
  std::vector<std::string> docs;
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    DocumentMaker maker(seed);
    std::string doc = maker.document();
    docs.push_back(doc);
    // mutate works on its own copy, so each seed adds the valid document and then its damaged
    // twin: 3000 documents in all.
    docs.push_back(maker.mutate(doc));
  }
  std::string input;
  // Documents can hold newlines and bytes that aren't UTF-8, so each is sent as hex on a line of
  // its own.
  for (const auto& d : docs) input += testing::to_hex(d) + "\n";
  const auto verdicts = testing::run_filter("/usr/bin/python3 " + testing::data_path("json_oracle.py"), input);
  // Verdicts are matched to documents by position, so a missing or extra line would shift all
  // later pairs. It also keeps the indexing below in range.
  ASSERT_EQ(verdicts.size(), docs.size()) << "the oracle did not answer every document";

  int compared = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (verdicts[i] == "SKIP") continue;  // NaN, infinities, lone surrogates: ours refuses, Python accepts
    auto ours = json_value_from_slice(docs[i]);
    if (verdicts[i] == "ERR") {
      // Only the refusal is compared, not the wording or position of the error.
      EXPECT_FALSE(ours.has_value()) << "accepted what Python refuses: " << docs[i];
    } else {
      // Has to be an ASSERT, since the lines below use the value.
      ASSERT_TRUE(ours.has_value()) << "refused what Python accepts: " << docs[i] << "\n" << ours.error().text();
      std::string c;
      canon(c, *ours);
      EXPECT_EQ(c, verdicts[i]) << docs[i];
      // And what we accept writes back to text that reads to the same value.
      auto again = json_value_from_slice(to_json_string(*ours));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *ours);
    }
    ++compared;
  }
  // Guards against an oracle that skips nearly everything: of the 3000 documents, at most 499 may
  // be skipped.
  EXPECT_GT(compared, 2500);
}

}  // namespace
}  // namespace pemberdax::json
