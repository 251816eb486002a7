#pragma once

// Compact and indented JSON text, written into a growing byte buffer. The
// compact writers append to a plain std::string, to a WipedText, whose
// released blocks are zeroed (documents that hold secrets), or through a
// WipingAppender into a plain string that grows as a WipedText does; all
// three are instantiated in writer.cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::json {

// Whether a JSON string of `text` holds anything but its own bytes.
bool needs_json_escapes(std::string_view text);
// Whether `text` is ASCII needing no escape: read as a JSON string's
// content, it is exactly its own bytes, with no UTF-8 to check.
bool is_plain_ascii_json_text(std::string_view text);
// The characters of a text with JSON escapes, without the quotes.
template <class Out>
void write_json_escaped(Out& out, std::string_view text);
// A quoted JSON string.
template <class Out>
void write_json_string(Out& out, std::string_view text);
// A double: shortest round-trip digits; plain notation for decimal exponents
// -5..15 (".0" after an integral value), exponent notation otherwise; null
// when not finite.
template <class Out>
void write_json_f64(Out& out, double v);
template <class Out>
void write_json_number(Out& out, const Number& n);
template <class Out>
void write_json_u64(Out& out, std::uint64_t v);
template <class Out>
void write_json_i64(Out& out, std::int64_t v);
// A whole value in compact text (objects in their key order).
template <class Out>
void write_json_value(Out& out, const Value& v);
std::string to_json_string(const Value& v);

// Member writers of a compact object: "," unless first, key, ":", value.
// `first` is set to false once a member is written.
template <class Out>
void write_member_key(Out& out, bool& first, std::string_view key);
// The same for a key known to need no escape (a record's declared keys).
template <class Out>
void write_plain_member_key(Out& out, bool& first, std::string_view key);
template <class Out>
void write_json_map_entry(Out& out, bool& first, std::string_view key, const Value& v);
template <class Out>
void write_field_str(Out& out, bool& first, std::string_view key, std::string_view v);
template <class Out>
void write_field_opt_str(Out& out, bool& first, std::string_view key, const std::optional<std::string>& v);
template <class Out>
void write_field_u32(Out& out, bool& first, std::string_view key, std::uint32_t v);
template <class Out>
void write_field_u64(Out& out, bool& first, std::string_view key, std::uint64_t v);
template <class Out>
void write_field_i64(Out& out, bool& first, std::string_view key, std::int64_t v);
template <class Out>
void write_field_bool(Out& out, bool& first, std::string_view key, bool v);
template <class Out>
void write_field_u32_list(Out& out, bool& first, std::string_view key, std::span<const std::uint32_t> v);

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
