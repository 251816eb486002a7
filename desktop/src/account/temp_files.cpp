/*
 * Builds a file under a random name next to its destination, so that the finished content can be
 * renamed into place. The expected order is create_beside, write_all on the descriptor, then
 * publish. The flag live_ records whether the name on disk still has to be unlinked, and the
 * destructor acts on it through discard.
 */
#include "temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "pemberdax/storage/atomic_file.hpp"

namespace pemberdax::account::detail {

Error os_error(int err, storage::FileAccess access) {
  return storage::io_error_from_errno(err, storage::OsErrorText::description, access);
}

std::unexpected<Error> os_failure(std::string_view prefix, int err, storage::FileAccess access) {
  return std::unexpected(os_error(err, access).prefixed(prefix));
}

Result<void> write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      // A signal that arrives before any byte is written leaves p and size untouched, so the same
      // call is repeated.
      if (errno == EINTR) continue;
      return os_failure("", errno, storage::FileAccess::writing);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  fd_.close();
  if (live_) {
    ::unlink(path_.c_str());
    live_ = false;
  }
}

Result<TempFile> TempFile::create_beside(const std::filesystem::path& destination, std::string_view label,
                                         RandomSource& random) {
  const std::filesystem::path folder =
      destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
  std::string name = destination.filename().string();
  // A destination such as "dir/" has no filename part.
  if (name.empty()) name = "attachment";
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint8_t bytes[8];
    random.fill(bytes);
    std::string suffix;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
      // High nibble first: 0xA7 becomes "a7", so the eight bytes give 16 digits.
      suffix += kHex[b >> 4];
      suffix += kHex[b & 15];
    }
    TempFile t;
    t.path_ = folder / ("." + name + "." + std::string(label) + "-" + suffix + ".tmp");
    const int fd = ::open(t.path_.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is retried with a new suffix; after eight collisions the caller gets
      // EEXIST.
      if (errno == EEXIST) continue;
      return os_failure("", errno, storage::FileAccess::writing);
    }
    t.fd_ = storage::FileHandle(fd);
    t.live_ = true;
    return t;
  }
  return os_failure("", EEXIST, storage::FileAccess::writing);
}

Result<void> TempFile::sync_and_close() {
  if (fd_.is_open() && ::fsync(fd_.fd()) != 0) return os_failure("", errno, storage::FileAccess::writing);
  return fd_.checked_close(storage::OsErrorText::description);
}

Result<void> TempFile::publish(const std::filesystem::path& destination) {
  // Content must be on disk before the rename, or a crash could leave the final name on incomplete
  // data. On failure live_ stays true, so the temporary file is still removed.
  PDX_TRY_VOID(sync_and_close());
  // Published or removed: either way the name is no longer ours.
  live_ = false;
  return storage::publish_file(path_, destination, storage::posix_file_layer(storage::OsErrorText::description));
}

}  // namespace pemberdax::account::detail
