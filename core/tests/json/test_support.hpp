#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pemberdax::testing {

inline std::string data_path(const std::string& name) { return std::string(PEMBERDAX_TEST_DATA_DIR) + "/" + name; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command` with `input` on its standard input and returns its output
// lines. Used to ask independent implementations for their verdicts.
inline std::vector<std::string> run_filter(const std::string& command, const std::string& input) {
  char tmpl[] = "/tmp/pemberdax-filter-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  {
    std::ofstream f(tmpl, std::ios::binary);
    f << input;
  }
  close(fd);
  std::vector<std::string> lines;
  const std::string cmd = command + " < " + tmpl;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string line;
    char buf[65536];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        lines.push_back(line);
        line.clear();
      }
    }
    if (!line.empty()) lines.push_back(line);
    pclose(p);
  }
  std::remove(tmpl);
  return lines;
}

inline std::string to_hex(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace pemberdax::testing
