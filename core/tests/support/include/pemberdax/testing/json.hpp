#pragma once

#include <string>
#include <string_view>

#include "pemberdax/json/writer.hpp"

namespace pemberdax::testing {

// `s` as a JSON string literal, for configuration files of test peers.
inline std::string json_text(std::string_view s) {
  std::string out;
  json::write_json_string(out, s);
  return out;
}

}  // namespace pemberdax::testing
