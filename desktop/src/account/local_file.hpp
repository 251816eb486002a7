#pragma once

#include <filesystem>
#include <system_error>

namespace pemberdax::account::detail {

// Whether anything is at `p`, a link included and not followed; a path that
// cannot be looked at counts as absent.
inline bool exists_at(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace pemberdax::account::detail
