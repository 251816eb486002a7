#include "pemberdax/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pemberdax::json {

namespace {

// 0 = written as is; otherwise the letter after the backslash, 'u' for \u00XX.
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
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

void write_json_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char e = kEscape.esc[c];
    if (e == 0) continue;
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

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  write_json_escaped(out, text);
  out += '"';
}

void write_json_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_json_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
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
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exp));
}

void write_json_number(std::string& out, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::u64: write_json_u64(out, n.as_u64()); break;
    case Number::Kind::i64: write_json_i64(out, n.as_i64()); break;
    case Number::Kind::f64: write_json_f64(out, n.as_f64()); break;
  }
}

void write_json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::number: write_json_number(out, v.as_number()); break;
    case Value::Kind::string: write_json_string(out, v.as_string()); break;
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

void write_member_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  write_json_string(out, key);
  out += ':';
}

void write_json_map_entry(std::string& out, bool& first, std::string_view key, const Value& v) {
  write_member_key(out, first, key);
  write_json_value(out, v);
}

void write_field_str(std::string& out, bool& first, std::string_view key, std::string_view v) {
  write_member_key(out, first, key);
  write_json_string(out, v);
}

void write_field_opt_str(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& v) {
  write_member_key(out, first, key);
  if (v) {
    write_json_string(out, *v);
  } else {
    out += "null";
  }
}

void write_field_u32(std::string& out, bool& first, std::string_view key, std::uint32_t v) {
  write_member_key(out, first, key);
  write_json_u64(out, v);
}

void write_field_u64(std::string& out, bool& first, std::string_view key, std::uint64_t v) {
  write_member_key(out, first, key);
  write_json_u64(out, v);
}

void write_field_i64(std::string& out, bool& first, std::string_view key, std::int64_t v) {
  write_member_key(out, first, key);
  write_json_i64(out, v);
}

void write_field_bool(std::string& out, bool& first, std::string_view key, bool v) {
  write_member_key(out, first, key);
  out += v ? "true" : "false";
}

void write_field_u32_list(std::string& out, bool& first, std::string_view key,
                          std::span<const std::uint32_t> v) {
  write_member_key(out, first, key);
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    write_json_u64(out, v[i]);
  }
  out += ']';
}

void PrettyWriter::indent() {
  for (unsigned i = 0; i < depth_; ++i) out_ += unit_;
}

void PrettyWriter::begin_object() {
  out_ += '{';
  ++depth_;
  has_member_ &= ~(std::uint64_t{1} << (depth_ % 64));
}

void PrettyWriter::key(std::string_view k) {
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  out_ += (has_member_ & bit) ? ",\n" : "\n";
  has_member_ |= bit;
  indent();
  write_json_string(out_, k);
  out_ += ": ";
}

void PrettyWriter::end_object() {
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
      if (items.empty()) {
        out_ += "[]";
        break;
      }
      out_ += '[';
      ++depth_;
      bool first = true;
      for (const Value& item : items) {
        out_ += first ? "\n" : ",\n";
        first = false;
        indent();
        value(item);
      }
      --depth_;
      out_ += '\n';
      indent();
      out_ += ']';
      break;
    }
    default:
      write_json_value(out_, v);
  }
}

}  // namespace pemberdax::json
