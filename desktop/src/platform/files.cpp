#include "files.hpp"

#include <fmt/format.h>

namespace pemberdax::platform::detail {

Result<void> replace_file(storage::FileLayer& files, RandomSource& random, const std::filesystem::path& path,
                          std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".{}.tmp", new_uuid_v4(random));
  auto written = [&]() -> Result<void> {
    storage::FileHandle file = PDX_TRY(files.create_new(tmp));
    PDX_TRY_VOID(files.write_all(file, bytes));
    PDX_TRY_VOID(files.sync(file));
    file.close();
    return files.rename_replace(tmp, path);
  }();
  if (!written) (void)files.remove_file(tmp);
  return written;
}

Result<std::string> read_whole_file(storage::FileLayer& files, const std::filesystem::path& path) {
  storage::FileHandle file = PDX_TRY(files.open_read(path));
  return files.read_all(file);
}

}  // namespace pemberdax::platform::detail
