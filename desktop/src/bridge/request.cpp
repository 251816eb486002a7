/*
 * Cuts and searches a request's text through views, copying nothing, so what comes back is valid
 * only while that text lives.
 */
#include "pemberdax/bridge/request.hpp"

#include "pemberdax/base/text.hpp"

namespace pemberdax::bridge {

std::optional<std::string_view> RequestView::first_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equal_ignoring_ascii_case(k, name)) return v;
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) noexcept {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  // Only the first question mark splits: "/entries?a=1?b" gives "/entries" and "a=1?b".
  return {target.substr(0, q), target.substr(q + 1)};
}

bool is_header_text(std::string_view value) noexcept {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace pemberdax::bridge
