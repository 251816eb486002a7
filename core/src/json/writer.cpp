/*
 * Turns JSON values into text by appending to an output buffer, compactly through the function
 * templates and indented through PrettyWriter. A string is scanned first: with no special byte it
 * is copied whole between quotes, otherwise piece by piece with escapes between. The member
 * writers share a `first` flag owned by the caller, which has to be true at the start of each
 * object and decides whether a comma leads. The caller also writes the braces around such members.
 * The templates are instantiated here for a fixed set of buffers, so a new buffer type needs a
 * line there.
 */
#include "pemberdax/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "scan.hpp"

namespace pemberdax::json {

namespace {

// 0 = written as is; otherwise the letter after the backslash, 'u' for \u00XX.
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    // The fill has to come first, as the short forms below overwrite five of these entries.
    for (int i = 0; i < 0x20; ++i) esc[i] = 'u';
    esc[static_cast<unsigned char>('\b')] = 'b';
    esc[static_cast<unsigned char>('\t')] = 't';
    esc[static_cast<unsigned char>('\n')] = 'n';
    esc[static_cast<unsigned char>('\f')] = 'f';
    esc[static_cast<unsigned char>('\r')] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool needs_json_escapes(std::string_view text) {
  bool high = false;
  return detail::find_special(text.data(), 0, text.size(), high) != text.size();
}

// `high` covers just the bytes before the stop, so it speaks for the whole text only when the scan
// reached the end; hence both tests.
bool is_plain_ascii_json_text(std::string_view text) {
  bool high = false;
  return detail::find_special(text.data(), 0, text.size(), high) == text.size() && !high;
}

// Writes the text without quotes around it. `run` marks the first byte not yet copied: for a"b the
// scan stops at 1, so a is copied, then \" is written, `run` becomes 2, and the last append adds
// b.
template <class Out>
void write_json_escaped(Out& out, std::string_view text) {
  std::size_t run = 0;
  bool high = false;  // not needed here
  for (std::size_t i = detail::find_special(text.data(), 0, text.size(), high); i < text.size();
       i = detail::find_special(text.data(), i + 1, text.size(), high)) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char e = kEscape.esc[c];
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (e == 'u') {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += e;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

namespace {

// `lead` (when not 0), the text in quotes, then `trail` (when not 0), in
// one growth step: most texts and every key need no escape.
template <class Out>
void append_quoted(Out& out, char lead, std::string_view text, char trail) {
  // The text is copied unchecked, so it must hold no byte that needs an escape. It must not point
  // into `out` either, because growing the buffer can move it.
  const std::size_t at = out.size();
  // Two for the quotes and one for each of lead and trail in use: the key id with a comma and a
  // colon takes 2 + 2 + 1 + 1 = 6 bytes.
  const std::size_t n = text.size() + 2 + (lead != 0) + (trail != 0);
  // The size is ours, not the callback's argument: g++ 12 hands over the
  // new capacity there when the buffer grows.
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    char* o = p + at;
    if (lead != 0) *o++ = lead;
    *o++ = '"';
    std::memcpy(o, text.data(), text.size());
    o += text.size();
    *o++ = '"';
    // The last byte, so `o` need not move on; the length is given by the return value.
    if (trail != 0) *o = trail;
    return at + n;
  });
}

bool needs_escape(std::string_view text) {
  bool high = false;
  return detail::find_special(text.data(), 0, text.size(), high) != text.size();
}

}  // namespace

// A clean text is scanned once and written in one step. One with a special byte is scanned again
// by write_json_escaped, which needs the position of each.
template <class Out>
void write_json_string(Out& out, std::string_view text) {
  if (!needs_escape(text)) return append_quoted(out, 0, text, 0);
  out += '"';
  write_json_escaped(out, text);
  out += '"';
}

template <class Out>
void write_json_u64(Out& out, std::uint64_t v) {
  // The largest value has 20 digits, so the conversion cannot run out of room and its error code
  // can be dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

template <class Out>
void write_json_i64(Out& out, std::int64_t v) {
  // The longest case is the lowest value, 19 digits and a minus sign, which fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Finite values keep a decimal point or an exponent in the text, so 3.0 is written as 3.0 and
// stays distinct from the integer 3. JSON has no form for NaN or infinity, so those become null
// and do not read back as numbers.
template <class Out>
void write_json_f64(Out& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The sign bit is tested rather than v < 0 so that negative zero comes out as -0.0. From here on
  // v is not negative, and the digits below carry no sign.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  // The digits without their point, to be placed again by exponent: 1234.5 arrives as 1.2345e+03
  // and leaves digits 12345 and exp 3.
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Plain notation from 0.00001 up to just below 1e16; values outside that range keep an exponent.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // Digits that belong before the point. For 1234.5 it is 4, giving 1234, the point and 5. For
      // 1500 the digits are just 15, so two zeros fill up to 4 and .0 follows.
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out.append(digits.data(), digits.size());
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits.data(), int_len);
        out += '.';
        out.append(digits.data() + int_len, digits.size() - int_len);
      }
    } else {
      // The zeros between the point and the first digit number one less than the negated exponent:
      // 0.00025 has digits 25 and exp -4, so three zeros come before 25.
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits.data(), digits.size());
    }
    return;
  }
  // The exponent is written again as an integer, which drops the zero padding: 1e-07 becomes 1e-7,
  // and 1.5e300 becomes 1.5e+300.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.data() + 1, digits.size() - 1);
  }
  out += exp < 0 ? "e-" : "e+";
  write_json_u64(out, static_cast<std::uint64_t>(std::abs(exp)));
}

template <class Out>
void write_json_number(Out& out, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::u64:
      write_json_u64(out, n.as_u64());
      break;
    case Number::Kind::i64:
      write_json_i64(out, n.as_i64());
      break;
    case Number::Kind::f64:
      write_json_f64(out, n.as_f64());
      break;
  }
}

// Calls itself for nested arrays and objects, so stack use grows with the depth of the value.
template <class Out>
void write_json_value(Out& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::number:
      write_json_number(out, v.as_number());
      break;
    case Value::Kind::string:
      write_json_string(out, v.as_string());
      break;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json_value(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      // Members go out in the order the object holds them, with no check for equal keys.
      for (const auto& [k, item] : v.as_object()) write_json_map_entry(out, first, k, item);
      out += '}';
      break;
    }
  }
}

std::string to_json_string(const Value& v) {
  std::string out;
  write_json_value(out, v);
  return out;
}

// Skips the escape scan, so the caller must know that the key holds no quote, backslash or control
// byte; one that does would break the JSON.
template <class Out>
void write_plain_member_key(Out& out, bool& first, std::string_view key) {
  const char lead = first ? 0 : ',';
  first = false;
  append_quoted(out, lead, key, ':');
}

// Leaves the output right after the colon, so exactly one value has to follow. The usual key goes
// out with its comma and colon in one step; one that needs escapes is put together in pieces.
template <class Out>
void write_member_key(Out& out, bool& first, std::string_view key) {
  const char lead = first ? 0 : ',';
  first = false;
  if (!needs_escape(key)) return append_quoted(out, lead, key, ':');
  if (lead != 0) out += lead;
  write_json_string(out, key);
  out += ':';
}

template <class Out>
void write_json_map_entry(Out& out, bool& first, std::string_view key, const Value& v) {
  write_member_key(out, first, key);
  write_json_value(out, v);
}

template <class Out>
void write_field_str(Out& out, bool& first, std::string_view key, std::string_view v) {
  write_member_key(out, first, key);
  write_json_string(out, v);
}

// An absent value still writes its key, with null, rather than leaving the member out.
template <class Out>
void write_field_opt_str(Out& out, bool& first, std::string_view key, const std::optional<std::string>& v) {
  write_member_key(out, first, key);
  if (v) {
    write_json_string(out, std::string_view(*v));
  } else {
    out += "null";
  }
}

template <class Out>
void write_field_u32(Out& out, bool& first, std::string_view key, std::uint32_t v) {
  write_member_key(out, first, key);
  write_json_u64(out, v);
}

template <class Out>
void write_field_u64(Out& out, bool& first, std::string_view key, std::uint64_t v) {
  write_member_key(out, first, key);
  write_json_u64(out, v);
}

template <class Out>
void write_field_i64(Out& out, bool& first, std::string_view key, std::int64_t v) {
  write_member_key(out, first, key);
  write_json_i64(out, v);
}

template <class Out>
void write_field_bool(Out& out, bool& first, std::string_view key, bool v) {
  write_member_key(out, first, key);
  out += v ? "true" : "false";
}

template <class Out>
void write_field_u32_list(Out& out, bool& first, std::string_view key, std::span<const std::uint32_t> v) {
  write_member_key(out, first, key);
  out += '[';
  // The comma goes before each item but the first, so an empty list comes out as [].
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    write_json_u64(out, v[i]);
  }
  out += ']';
}

// The buffers every writer is built for.
#define PDX_INSTANTIATE_WRITERS(Out)                                                                        \
  template void write_json_escaped<Out>(Out&, std::string_view);                                            \
  template void write_json_string<Out>(Out&, std::string_view);                                             \
  template void write_json_f64<Out>(Out&, double);                                                          \
  template void write_json_number<Out>(Out&, const Number&);                                                \
  template void write_json_u64<Out>(Out&, std::uint64_t);                                                   \
  template void write_json_i64<Out>(Out&, std::int64_t);                                                    \
  template void write_json_value<Out>(Out&, const Value&);                                                  \
  template void write_member_key<Out>(Out&, bool&, std::string_view);                                       \
  template void write_plain_member_key<Out>(Out&, bool&, std::string_view);                                 \
  template void write_json_map_entry<Out>(Out&, bool&, std::string_view, const Value&);                     \
  template void write_field_str<Out>(Out&, bool&, std::string_view, std::string_view);                      \
  template void write_field_opt_str<Out>(Out&, bool&, std::string_view, const std::optional<std::string>&); \
  template void write_field_u32<Out>(Out&, bool&, std::string_view, std::uint32_t);                         \
  template void write_field_u64<Out>(Out&, bool&, std::string_view, std::uint64_t);                         \
  template void write_field_i64<Out>(Out&, bool&, std::string_view, std::int64_t);                          \
  template void write_field_bool<Out>(Out&, bool&, std::string_view, bool);                                 \
  template void write_field_u32_list<Out>(Out&, bool&, std::string_view, std::span<const std::uint32_t>);
PDX_INSTANTIATE_WRITERS(std::string)
PDX_INSTANTIATE_WRITERS(WipedText)
PDX_INSTANTIATE_WRITERS(WipingAppender)
#undef PDX_INSTANTIATE_WRITERS

void PrettyWriter::indent() {
  for (unsigned i = 0; i < depth_; ++i) out_ += unit_;
}

// Writes no newline yet, so that an object closed without members stays {}. The bit is cleared
// because an earlier object at this depth may have left it set, which would put a comma before the
// first key here.
void PrettyWriter::begin_object() {
  out_ += '{';
  ++depth_;
  has_member_ &= ~(std::uint64_t{1} << (depth_ % 64));
}

// Ends the line before it and starts its own, so the value that follows must be written without a
// newline at its end.
void PrettyWriter::key(std::string_view k) {
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  out_ += (has_member_ & bit) ? ",\n" : "\n";
  has_member_ |= bit;
  indent();
  write_json_string(out_, k);
  out_ += ": ";
}

void PrettyWriter::end_object() {
  // Read before the depth drops, while the bit still belongs to the object being closed.
  const bool had_members = has_member_ & (std::uint64_t{1} << (depth_ % 64));
  --depth_;
  if (had_members) {
    out_ += '\n';
    indent();
  }
  out_ += '}';
}

void PrettyWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
    case Value::Kind::array: {
      const auto& items = v.as_array();
      // Kept on one line, as an empty object is.
      if (items.empty()) {
        out_ += "[]";
        break;
      }
      out_ += '[';
      // Arrays track their commas in a local flag, but still raise the depth so that items, and
      // objects within them, indent one step further.
      ++depth_;
      bool first = true;
      for (const Value& item : items) {
        out_ += first ? "\n" : ",\n";
        first = false;
        indent();
        value(item);
      }
      // Lowered before the bracket so that it lines up with the line that opened the array.
      --depth_;
      out_ += '\n';
      indent();
      out_ += ']';
      break;
    }
    default:
      // Scalars look the same in both forms, so the compact writer handles them.
      write_json_value(out_, v);
  }
}

}  // namespace pemberdax::json
