/*
 * Opens a file through the given layer and returns its content, passing errors on.
 */
#include "files.hpp"

namespace pemberdax::platform::detail {

Result<std::string> read_whole_file(storage::FileLayer& files, const std::filesystem::path& path) {
  storage::FileHandle file = PDX_TRY(files.open_read(path));
  return files.read_all(file);
}

}  // namespace pemberdax::platform::detail
