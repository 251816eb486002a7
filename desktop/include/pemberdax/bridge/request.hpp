#pragma once

// A request as the bridge's checks see it, apart from any HTTP library:
// the method, the raw path of the target (not percent-decoded), the raw
// query and the headers in the order they came.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pemberdax::bridge {

struct RequestView {
  std::string_view method;
  std::string_view path;   // before the first "?"
  std::string_view query;  // after the first "?", "" when there is none
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> first_header(std::string_view name) const;
};

// Splits a request target at its first "?".
std::pair<std::string_view, std::string_view> split_target(std::string_view target) noexcept;

// Header text as the checks accept it: tab and printable ASCII only.
bool is_header_text(std::string_view value) noexcept;

// A refusal answered as plain text before any handler runs.
struct PlainRefusal {
  int status;
  std::string_view text;
  friend bool operator==(const PlainRefusal&, const PlainRefusal&) = default;
};

}  // namespace pemberdax::bridge
