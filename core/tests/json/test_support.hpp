/*
 * Turns a string's bytes into lower-case hex text for tests.
 */
#pragma once

#include <string>
#include <string_view>

#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::testing {

inline std::string to_hex(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so byte 0xE9 gives the indexes 14 and 9, never a negative one.
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace pemberdax::testing
