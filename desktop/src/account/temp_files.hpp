#pragma once

// Files this module creates: always exclusively (O_CREAT|O_EXCL|O_NOFOLLOW),
// owner-only, in the folder where they end up, so a publish is one rename
// on one file system and nothing can be slipped in by a link.

#include <filesystem>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"

namespace pemberdax::account::detail {

// An open file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // close(2) with its result; the object no longer owns a descriptor.
  Result<void> close();

 private:
  int fd_ = -1;
};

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

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  // fsync, close, rename over the destination, fsync the folder.
  Result<void> publish(const std::filesystem::path& destination);
  Result<void> sync_and_close();
  void discard() noexcept;

 private:
  Fd fd_;
  std::filesystem::path path_;
  bool live_ = false;
};

std::string errno_text(int err);
// Writes everything, retrying short writes.
Result<void> write_all(int fd, const void* data, std::size_t size);

}  // namespace pemberdax::account::detail
