#pragma once

// File steps shared by the platform back-ends. Files are replaced with
// storage::write_file_atomic.

#include <filesystem>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform::detail {

// The whole file.
Result<std::string> read_whole_file(storage::FileLayer& files, const std::filesystem::path& path);

}  // namespace pemberdax::platform::detail
