#pragma once

// Compact and indented JSON text, written into a growing byte buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::json {

// The characters of a text with JSON escapes, without the quotes.
void write_json_escaped(std::string& out, std::string_view text);
// A quoted JSON string.
void write_json_string(std::string& out, std::string_view text);
// A double: shortest round-trip digits; plain notation for decimal exponents
// -5..15 (".0" after an integral value), exponent notation otherwise; null
// when not finite.
void write_json_f64(std::string& out, double v);
void write_json_number(std::string& out, const Number& n);
void write_json_u64(std::string& out, std::uint64_t v);
void write_json_i64(std::string& out, std::int64_t v);
// A whole value in compact text (objects in their key order).
void write_json_value(std::string& out, const Value& v);
std::string to_json_string(const Value& v);

// Member writers of a compact object: "," unless first, key, ":", value.
// `first` is set to false once a member is written.
void write_member_key(std::string& out, bool& first, std::string_view key);
void write_json_map_entry(std::string& out, bool& first, std::string_view key, const Value& v);
void write_field_str(std::string& out, bool& first, std::string_view key, std::string_view v);
void write_field_opt_str(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& v);
void write_field_u32(std::string& out, bool& first, std::string_view key, std::uint32_t v);
void write_field_u64(std::string& out, bool& first, std::string_view key, std::uint64_t v);
void write_field_i64(std::string& out, bool& first, std::string_view key, std::int64_t v);
void write_field_bool(std::string& out, bool& first, std::string_view key, bool v);
void write_field_u32_list(std::string& out, bool& first, std::string_view key,
                          std::span<const std::uint32_t> v);

// The indented form: members one per line, `unit` repeated per level,
// ": " after keys, no line feed after the outermost closing brace.
class PrettyWriter {
 public:
  PrettyWriter(std::string& out, std::string_view unit = "  ", unsigned depth = 0)
      : out_(out), unit_(unit), depth_(depth) {}

  void begin_object();
  void key(std::string_view k);  // separator, newline, indentation, key, ": "
  void end_object();
  void string_value(std::string_view v) { write_json_string(out_, v); }
  void u64_value(std::uint64_t v) { write_json_u64(out_, v); }
  void value(const Value& v);
  // For scalars written in their compact form.
  std::string& out() { return out_; }

 private:
  void indent();
  std::string& out_;
  std::string_view unit_;
  unsigned depth_;
  // Whether the innermost open object has a member yet; 64 levels is far
  // beyond anything this writer is given.
  std::uint64_t has_member_ = 0;
};

}  // namespace pemberdax::json
