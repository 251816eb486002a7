#pragma once

// The case tables of the readers (data/read_*.txt, data/value_route.txt):
// macros, the position marker and the expected texts.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pemberdax::testing {

// Marks where an error is placed: the column is the number of bytes before
// it on its line.
inline constexpr std::string_view kMarker = "\xc2\xa6";  // ¦

struct TableCase {
  int line_no = 0;
  std::string record;
  std::string input;                  // marker removed, bytes decoded
  std::vector<std::string> expected;  // one per expectation column
};

// Replaces $NAME (upper-case letters, digits, underscores) by its definition.
inline std::string expand(const std::string& s, const std::map<std::string, std::string>& macros) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= '0' && s[j] <= '9') || s[j] == '_')) ++j;
    const auto it = macros.find(s.substr(i + 1, j - i - 1));
    if (it == macros.end()) {
      out += s[i++];
      continue;
    }
    out += it->second;
    i = j;
  }
  return out;
}

// " at line L column C" for the marker in `marked`, or "" without one.
inline std::string marker_position(const std::string& marked) {
  const std::size_t at = marked.find(kMarker);
  if (at == std::string::npos) return "";
  const std::string before = unescape_case(marked.substr(0, at));
  const std::size_t nl = before.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = nl == std::string::npos ? before.size() : before.size() - nl - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads a table: record<TAB>input<TAB>expected[<TAB>expected...]. An
// expected text ending in " @" gets the marker's position in its place.
inline std::vector<TableCase> load_table(const std::string& file) {
  std::map<std::string, std::string> macros;
  std::vector<TableCase> out;
  for (const CaseLine& line : read_cases(file)) {
    const auto& col = line.columns;
    if (!col.empty() && !col[0].empty() && col[0][0] == '=') {
      macros[col[0].substr(1)] = col.size() > 1 ? expand(col[1], macros) : "";
      continue;
    }
    if (col.size() < 3) {
      ADD_FAILURE() << file << ":" << line.line_no << ": too few columns";
      continue;
    }
    TableCase c;
    c.line_no = line.line_no;
    c.record = col[0];
    std::string marked = expand(col[1], macros);
    const std::string position = marker_position(marked);
    if (const std::size_t at = marked.find(kMarker); at != std::string::npos) marked.erase(at, kMarker.size());
    c.input = unescape_case(marked);
    for (std::size_t i = 2; i < col.size(); ++i) {
      std::string e = expand(col[i], macros);
      if (e.size() >= 2 && e.ends_with(" @")) {
        if (position.empty()) ADD_FAILURE() << file << ":" << line.line_no << ": no marker for the position";
        e = e.substr(0, e.size() - 2) + position;
      }
      c.expected.push_back(unescape_case(e));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pemberdax::testing
