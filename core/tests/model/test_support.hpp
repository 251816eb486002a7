#pragma once

// Shared pieces of the model tests: data files, case-line decoding, a fixed
// clock and the "verdict" of a reader (the compact text of what it read, or
// its exact error text).

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::testing {

// Case files spell bytes that a line cannot hold as \xHH (tab, line feed,
// carriage return, raw control bytes); "<empty>" is the empty input. Every
// other backslash stays as it is, so JSON escapes such as \u0069 are
// written plainly.
inline std::string unescape_case(const std::string& s) {
  if (s == "<empty>") return "";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct CaseLine {
  int line_no = 0;
  std::vector<std::string> columns;  // split at tabs, not yet unescaped
};

// The non-comment lines of a tab-separated case file.
inline std::vector<CaseLine> read_cases(const std::string& file) {
  std::vector<CaseLine> cases;
  std::istringstream lines(read_file(data_path(file)));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    CaseLine c;
    c.line_no = n;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      c.columns.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// "ok " and the compact text of what the reader produced, or its error text.
template <class T>
std::string text_verdict(std::string_view input) {
  auto v = json::from_slice<T>(input);
  if (!v) return v.error().text();
  return "ok " + json::to_json(*v);
}

// A date-time from its RFC 3339 text; the tests only pass valid ones.
inline DateTime at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

}  // namespace pemberdax::testing
