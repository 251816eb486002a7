#pragma once

// Files this module creates: always exclusively (O_CREAT|O_EXCL|O_NOFOLLOW),
// owner-only, in the folder where they end up, so a publish is one rename
// on one file system and nothing can be slipped in by a link.

#include <filesystem>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::account::detail {

// A temporary file beside `destination`, removed when this object goes
// unless it was published.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = default;
  ~TempFile();

  // "<dest name>.<label>-<random>.tmp" in the destination's folder.
  static Result<TempFile> create_beside(const std::filesystem::path& destination, std::string_view label,
                                        RandomSource& random);

  int fd() const noexcept { return fd_.fd(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  // fsync, close, rename over the destination, fsync the folder.
  Result<void> publish(const std::filesystem::path& destination);
  Result<void> sync_and_close();
  void discard() noexcept;

 private:
  storage::FileHandle fd_;
  std::filesystem::path path_;
  bool live_ = false;
};

// A failed system call's error: its description, with the kind storage
// gives it (a full disk, a read-only, refused or vanished folder, else io).
Error os_error(int err, storage::FileAccess access);
// The same behind `prefix`.
std::unexpected<Error> os_failure(std::string_view prefix, int err, storage::FileAccess access);
// Writes everything, retrying short writes.
Result<void> write_all(int fd, const void* data, std::size_t size);

}  // namespace pemberdax::account::detail
