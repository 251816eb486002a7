#pragma once

// The few file operations the vault storage needs, behind one interface so
// tests can make any single step fail. The real layer is POSIX: folders
// 0700, files 0600, exclusive creation that never follows a link, fsync of
// data and folders, flock for the lock file.
//
// Errors carry the system's description as their message, with the kind
// of storage_error_kind (`not_found` when a path read does not exist,
// `storage_missing` when the folder a write goes to is gone, `io` when
// nothing more specific fits);
// callers put their own prefix in front. The message ends in
// " (os error N)" unless the layer was made with OsErrorText::description.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"

namespace pemberdax::storage {

// How a failed system call reads: "No such file or directory (os error 2)"
// or the description alone, for the files whose errors always read so.
enum class OsErrorText : std::uint8_t { with_code, description };

// An open file (or any descriptor: a socket, a pipe's end, a process's
// pidfd); closed when it dies. The program's one owner of a descriptor.
// Each handle is its own open file description, so two locks taken through
// two handles exclude each other even within one process.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Close errors are not reported: every caller has already flushed what
  // it needs to keep.
  void close() noexcept;
  // close(2) with its error, for a file whose writes only close can still
  // fail (after fsync, on some file systems); owns nothing afterwards.
  Result<void> checked_close(OsErrorText text = OsErrorText::with_code);

 private:
  int fd_ = -1;
};

// What a failed call was doing: a path that is not there is an answer to a
// read (not_found), and a fault in a write: the folder written in is gone.
enum class FileAccess : std::uint8_t { reading, writing };

// The kind of a failed file operation's errno: not_found for a path that is
// gone when reading, storage_missing when writing, storage_full,
// storage_read_only and storage_denied for what the person can mend, io
// for the rest.
ErrorKind storage_error_kind(int err, FileAccess access = FileAccess::reading) noexcept;

// The error of a failed system call, from its errno.
Error io_error_from_errno(int err, OsErrorText text = OsErrorText::with_code, FileAccess access = FileAccess::reading);

class FileLayer {
 public:
  explicit FileLayer(OsErrorText text = OsErrorText::with_code) noexcept : text_(text) {}
  virtual ~FileLayer() = default;

  // Makes `dir` and every missing ancestor (new folders 0700). Existing
  // folders are left as they are.
  virtual Result<void> create_directories(const std::filesystem::path& dir);
  // Whether anything (a link included, not followed) exists at `path`. Only
  // "does not exist" answers false; every other failure is an error.
  virtual Result<bool> exists(const std::filesystem::path& path);
  // Whether a symbolic link is at `path` (not followed); false when nothing
  // or something else is there.
  virtual Result<bool> is_link(const std::filesystem::path& path);
  virtual Result<FileHandle> open_read(const std::filesystem::path& path);
  virtual Result<std::string> read_all(FileHandle& file);
  // Up to `buffer.size()` bytes from the file's position; 0 at its end.
  virtual Result<std::size_t> read_some(FileHandle& file, std::span<char> buffer);
  // New file, 0600; fails if anything exists at the name (links included).
  virtual Result<FileHandle> create_new(const std::filesystem::path& path);
  // Created or truncated, 0600; a link at the name is refused.
  virtual Result<FileHandle> create_truncate(const std::filesystem::path& path);
  // Opened for writing, created (0600) when missing, never truncated.
  virtual Result<FileHandle> open_lock_file(const std::filesystem::path& path);
  virtual Result<void> write_all(FileHandle& file, std::string_view bytes);
  // The permission bits of an open file (a new file starts at 0600).
  virtual Result<void> set_mode(FileHandle& file, unsigned mode);
  virtual Result<void> sync(FileHandle& file);
  // Exclusive lock of the whole file; waits without limit.
  virtual Result<void> lock_exclusive(FileHandle& file);
  // Replaces `to` atomically.
  virtual Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Moves `from` to `to` only while nothing is at `to`, in one step; kind
  // already_exists when something is.
  virtual Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual Result<void> remove_file(const std::filesystem::path& path);
  // Opens the folder and flushes its entries to disk.
  virtual Result<void> sync_directory(const std::filesystem::path& dir);

 protected:
  // The error of the last failed call, worded as this layer words them.
  std::unexpected<Error> last_error(FileAccess access = FileAccess::reading) const;

 private:
  OsErrorText text_;
};

// The real layer. It holds no state beyond how its errors read.
FileLayer& posix_file_layer(OsErrorText text = OsErrorText::with_code);

}  // namespace pemberdax::storage
