/*
 * Builds the error texts for JSON that is well formed but not what the caller wanted. One group of
 * functions describes what was found, and the other sets such a description beside what was
 * expected and wraps it in a JsonReadError. No position is given here; Reader::fix adds one to
 * errors that have none.
 */
#include "pemberdax/json/messages.hpp"

#include <fmt/format.h>

#include "pemberdax/json/writer.hpp"

namespace pemberdax::json {

std::string found_null() { return "null"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_u64(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_i64(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_f64(double v) {
  std::string s = "floating point `";
  // Appends to s, so the number is spelled as the JSON writer spells it.
  write_json_f64(s, v);
  s += '`';
  return s;
}
std::string found_number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::u64:
      return found_u64(n.as_u64());
    case Number::Kind::i64:
      return found_i64(n.as_i64());
    case Number::Kind::f64:
      return found_f64(n.as_f64());
  }
  // Not reached while kind() returns one of the three kinds above.
  return {};
}

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the `< 0x20` test
  // and be escaped one by one, breaking up UTF-8 text.
  for (unsigned char c : s) {
    switch (c) {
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Scalars are shown with their value, while arrays and objects are named by kind only, so a large
// container can't swell the message.
std::string found_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return found_null();
    case Value::Kind::boolean:
      return found_bool(v.as_bool());
    case Value::Kind::number:
      return found_number(v.as_number());
    case Value::Kind::string:
      return found_string(v.as_string());
    case Value::Kind::array:
      return found_sequence();
    case Value::Kind::object:
      return found_map();
  }
  return {};
}

JsonReadError invalid_type(std::string_view found, std::string_view expectation) {
  return JsonReadError::custom(fmt::format("invalid type: {}, expected {}", found, expectation));
}
JsonReadError invalid_value(std::string_view found, std::string_view expectation) {
  return JsonReadError::custom(fmt::format("invalid value: {}, expected {}", found, expectation));
}
JsonReadError invalid_length(std::size_t index, std::string_view expectation) {
  return JsonReadError::custom(fmt::format("invalid length {}, expected {}", index, expectation));
}
JsonReadError missing_field(std::string_view key) {
  return JsonReadError::custom(fmt::format("missing field `{}`", key));
}
JsonReadError duplicate_field(std::string_view key) {
  return JsonReadError::custom(fmt::format("duplicate field `{}`", key));
}

// The wording follows the number of names: none gives "no variants", two give "`a` or `b`", and
// three give "one of `a`, `b`, `c`".
JsonReadError unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return JsonReadError::custom(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

}  // namespace pemberdax::json
