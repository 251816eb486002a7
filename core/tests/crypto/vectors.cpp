/*
 * Reads test vector files into records that tests look up by field name. load_vectors walks the
 * file line by line, gathering fields into one working record and storing a copy at each blank
 * line and at the end of the file. Values are kept as text, and the VectorCase accessors convert
 * them on request. Malformed lines and bad hex throw, while a missing field is recorded as a
 * failure of the running test.
 */
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "pemberdax/testing/files.hpp"

namespace pemberdax::crypto::testing {
namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error(std::string("bad hex digit ") + c);
}

std::string unquote(const std::string& v) {
  // A value without both quotes comes back as it stands, backslashes included.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
    const char e = v[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
        // Takes exactly two digits: \x41 gives 4 * 16 + 1 = 65, the letter A.
        out.push_back(static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2])));
        i += 2;
        break;
      default:
        out.push_back(e);
        break;
    }
  }
  return out;
}

}  // namespace

Bytes from_hex(std::string_view hex) {
  // An even length keeps hex[i + 1] in range below; empty text gives no bytes.
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
  return out;
}

const std::string& VectorCase::str(std::string_view name) const {
  // Static, so the reference returned for a missing field stays valid after the call.
  static const std::string empty;
  auto it = fields.find(name);
  if (it == fields.end()) {
    ADD_FAILURE() << where() << ": no field " << name;
    return empty;
  }
  return it->second;
}

Bytes VectorCase::hex(std::string_view name) const { return from_hex(str(name)); }
// Decimal. Text with no leading number makes std::stoull throw, so a missing field ends the test
// here instead of only recording a failure.
std::uint64_t VectorCase::u64(std::string_view name) const { return std::stoull(str(name)); }

std::vector<VectorCase> load_vectors(std::string_view file_name) {
  std::ifstream in(data_path(file_name));
  if (!in) throw std::runtime_error("cannot open " + data_path(file_name));
  std::vector<VectorCase> cases;
  VectorCase current{std::string(file_name), 0, {}};
  std::string line;
  int number = 0;
  const auto flush = [&] {
    // The check for fields keeps leading or repeated blank lines from adding empty records.
    if (!current.fields.empty()) cases.push_back(current);
    current.fields.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (t.front() == '#') continue;
    // Only the first '=' splits the line, so a value may hold more of them, as in text = "Zg==".
    const auto eq = t.find('=');
    if (eq == std::string::npos) throw std::runtime_error(current.file + ":" + std::to_string(number) + ": no '='");
    // Must run before the field is stored, since an empty map is what marks the record's first
    // line.
    if (current.fields.empty()) current.line = number;
    // Trimming comes before unquoting, so spaces inside the quotes survive. A name repeated in one
    // record keeps its last value.
    current.fields[trim(t.substr(0, eq))] = unquote(trim(std::string_view(t).substr(eq + 1)));
  }
  // Stores the last record when the file doesn't end in a blank line.
  flush();
  return cases;
}

}  // namespace pemberdax::crypto::testing
