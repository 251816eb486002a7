#pragma once

// Shared checks of the fuzz targets. A reader may only answer with a record
// or a JsonReadError; a thrown exception, a broken round trip or an error
// without its text is a finding, reported by aborting so libFuzzer keeps the
// input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "pemberdax/json/error.hpp"

namespace pemberdax::fuzz {

[[noreturn]] inline void finding(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) finding(what, detail);
}

// Errors of a byte reader always carry a line and column; errors of a
// value reader never do. Either way the message must say something.
inline void check_bytes_error(const json::JsonReadError& e, std::string_view reader) {
  check(!e.kind_text().empty(), reader, "error without a message");
  check(e.has_position(), reader, e.text());
  check(e.text().find(" at line ") != std::string::npos, reader, e.text());
}

inline void check_value_error(const json::JsonReadError& e, std::string_view reader) {
  check(!e.kind_text().empty(), reader, "error without a message");
  check(!e.has_position(), reader, e.text());
}

// Runs one input through `body`; anything thrown out of it is a finding.
template <class Body>
int guarded(const std::uint8_t* data, std::size_t size, Body&& body) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    body(input);
  } catch (const std::exception& e) {
    finding("exception escaped a reader", e.what());
  } catch (...) {
    finding("unknown exception escaped a reader");
  }
  return 0;
}

}  // namespace pemberdax::fuzz
