#pragma once

// Replies as two independent readers see them: Debian's Python json module
// and Node's JSON.parse. Each reads the text and writes it back compactly;
// a reply that both read back to the same bytes is valid JSON with its keys
// in the order written.

#include <string>
#include <vector>

#include "pemberdax/testing/process.hpp"

namespace pemberdax::commands::testing {

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

inline std::string python_roundtrip(const std::string& text) {
  return joined(pemberdax::testing::run_filter(
      std::string(pemberdax::testing::kDebianPython) +
          " -c 'import json,sys; print(json.dumps(json.loads(sys.stdin.buffer.read().decode(\"utf-8\")),"
          " separators=(\",\",\":\"), ensure_ascii=False))'",
      text));
}

inline std::string node_roundtrip(const std::string& text) {
  return joined(pemberdax::testing::run_filter(
      "node -e 'let s=\"\";process.stdin.setEncoding(\"utf8\");process.stdin.on(\"data\",d=>s+=d);"
      "process.stdin.on(\"end\",()=>console.log(JSON.stringify(JSON.parse(s))))'",
      text));
}

// The top-level keys of an object, in order, as Python reads them.
inline std::vector<std::string> python_keys(const std::string& text) {
  return pemberdax::testing::run_filter(
      std::string(pemberdax::testing::kDebianPython) +
          " -c 'import json,sys; [print(k) for k in json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))]'",
      text);
}

}  // namespace pemberdax::commands::testing
