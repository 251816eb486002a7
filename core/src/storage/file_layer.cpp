#include "pemberdax/storage/file_layer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pemberdax::storage {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// -1 with errno set when the file cannot be opened.
int open_fd(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

ErrorKind storage_error_kind(int err, FileAccess access) noexcept {
  switch (err) {
    case ENOENT:
      return access == FileAccess::writing ? ErrorKind::storage_missing : ErrorKind::not_found;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::storage_full;
    case EROFS:
      return ErrorKind::storage_read_only;
    case EACCES:
    case EPERM:
      return ErrorKind::storage_denied;
    default:
      return ErrorKind::io;
  }
}

Error io_error_from_errno(int err, OsErrorText text, FileAccess access) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in `buf`.
  const char* description = ::strerror_r(err, buf, sizeof buf);
  const ErrorKind kind = storage_error_kind(err, access);
  if (text == OsErrorText::description) return Error(description, kind);
  return Error(fmt::format("{} (os error {})", description, err), kind);
}

std::unexpected<Error> FileLayer::last_error(FileAccess access) const {
  return std::unexpected(io_error_from_errno(errno, text_, access));
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::close() noexcept {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> FileHandle::checked_close(OsErrorText text) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(io_error_from_errno(errno, text));
  return {};
}

Result<void> FileLayer::create_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  // Walk up to the first folder that exists, then make the missing ones
  // from the top down.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR, text_, FileAccess::writing));
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder at the same moment.
    if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST) return last_error(FileAccess::writing);
  }
  return {};
}

Result<bool> FileLayer::exists(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

Result<bool> FileLayer::is_link(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode);
  if (errno == ENOENT) return false;
  return last_error();
}

// Non-blocking, so that opening a FIFO returns at once and the caller's type
// check can refuse it; regular files ignore the flag.
Result<FileHandle> FileLayer::open_read(const fs::path& path) {
  const int fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return last_error();
  return FileHandle(fd);
}

Result<std::size_t> FileLayer::read_some(FileHandle& file, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::string> FileLayer::read_all(FileHandle& file) {
  // Straight into the string, a regular file's whole size at once (one
  // byte more, to see its end): a vault file runs to megabytes.
  std::size_t expect = 16384;
  struct stat st;
  if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expect = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  std::size_t used = 0;
  for (;;) {
    // The read that finds the end needs the one byte left over; more room
    // there would move the whole file to a buffer twice its size.
    const std::size_t room = expect > used ? expect - used : 16384;
    ssize_t n = 0;
    int err = 0;
    // The size is ours, not the callback's argument: g++ 12 hands over the
    // new capacity there when the buffer grows.
    out.resize_and_overwrite(used + room, [&](char* p, std::size_t) {
      n = ::read(file.fd(), p + used, room);
      if (n < 0) err = errno;
      return used + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0) {
      if (err == EINTR) continue;
      errno = err;
      return last_error();
    }
    if (n == 0) return out;
    used += static_cast<std::size_t>(n);
  }
}

Result<FileHandle> FileLayer::create_new(const fs::path& path) {
  const int fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
  if (fd < 0) return last_error(FileAccess::writing);
  return FileHandle(fd);
}

Result<FileHandle> FileLayer::create_truncate(const fs::path& path) {
  const int fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return last_error(FileAccess::writing);
  return FileHandle(fd);
}

Result<FileHandle> FileLayer::open_lock_file(const fs::path& path) {
  const int fd = open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, kFileMode);
  if (fd < 0) return last_error(FileAccess::writing);
  return FileHandle(fd);
}

Result<void> FileLayer::write_all(FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error(FileAccess::writing);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FileLayer::set_mode(FileHandle& file, unsigned mode) {
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return last_error(FileAccess::writing);
  return {};
}

Result<void> FileLayer::sync(FileHandle& file) {
  if (::fsync(file.fd()) != 0) return last_error(FileAccess::writing);
  return {};
}

Result<void> FileLayer::lock_exclusive(FileHandle& file) {
  // flock belongs to the open file description: a second open of the same
  // file in this process waits just like another process does.
  while (::flock(file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

Result<void> FileLayer::rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error(FileAccess::writing);
  return {};
}

Result<void> FileLayer::rename_no_replace(const fs::path& from, const fs::path& to) {
  int err = 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  err = errno;
  // A file system without the flag: a hard link fails on an existing name
  // just as atomically, and the old name goes once the new one is there.
  if (err == EINVAL || err == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      err = errno;
      (void)::unlink(to.c_str());
    } else {
      err = errno;
    }
  }
  Error e = io_error_from_errno(err, text_, FileAccess::writing);
  if (err == EEXIST) return std::unexpected(Error(e.message(), ErrorKind::already_exists));
  return std::unexpected(std::move(e));
}

Result<void> FileLayer::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Result<void> FileLayer::sync_directory(const fs::path& dir) {
  const int fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return last_error();
  const FileHandle folder(fd);
  if (::fsync(folder.fd()) != 0) return last_error();
  return {};
}

FileLayer& posix_file_layer(OsErrorText text) {
  static FileLayer with_code(OsErrorText::with_code);
  static FileLayer description(OsErrorText::description);
  return text == OsErrorText::description ? description : with_code;
}

}  // namespace pemberdax::storage
