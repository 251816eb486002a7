#pragma once

// Test vectors as data files: records of `name = value` lines separated by
// blank lines, `#` starting a comment line. A value in double quotes is text
// with C escapes (\n \r \t \f \v \\ \" \xHH); otherwise it is taken as is.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/testing/files.hpp"

namespace pemberdax::crypto::testing {

struct VectorCase {
  std::string file;
  int line = 0;  // where the record starts
  std::map<std::string, std::string, std::less<>> fields;

  bool has(std::string_view name) const { return fields.find(name) != fields.end(); }
  const std::string& str(std::string_view name) const;  // fails the test when missing
  Bytes hex(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  std::string where() const { return file + ":" + std::to_string(line); }
};

std::vector<VectorCase> load_vectors(std::string_view file_name);

Bytes from_hex(std::string_view hex);
using pemberdax::testing::data_path;

}  // namespace pemberdax::crypto::testing
