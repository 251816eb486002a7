#pragma once

// File steps shared by the platform back-ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform::detail {

// Writes `bytes` to a fresh 0600 temporary file beside `path`, flushes it
// and renames it over `path`, so a reader sees the old content or the new,
// never a part. The temporary file is removed on failure.
Result<void> replace_file(storage::FileLayer& files, RandomSource& random, const std::filesystem::path& path,
                          std::string_view bytes);

// The whole file.
Result<std::string> read_whole_file(storage::FileLayer& files, const std::filesystem::path& path);

}  // namespace pemberdax::platform::detail
