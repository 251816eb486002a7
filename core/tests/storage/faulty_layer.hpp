/*
 * Wraps the real file layer so a test can make one chosen file operation fail, or run its own code
 * around it. Each override hands its step and a lambda calling the base class to run(), which
 * counts the call, runs the before hook, then either returns the injected error or does the real
 * work and runs the after hook. The public fields are read on every call, so a test can change
 * them between operations.
 */
#pragma once

#include <cerrno>
#include <functional>

#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::storage::testing {

// The values index counts_, so a new step must still fit in that array.
enum class Step {
  none,
  create_directories,
  exists,
  open_read,
  read_all,
  create_new,
  create_truncate,
  open_lock_file,
  write_all,
  sync,
  lock_exclusive,
  rename_replace,
  remove_file,
  sync_directory,
  set_mode,
};

// The real layer, except that one step can fail (on its nth call) or run a
// hook first; the hook sees the step and its call number.
class FaultyLayer : public FileLayer {
 public:
  // No override passes none, so the default injects nothing.
  Step fail_at = Step::none;
  // Counted from 1, and only that call fails: with 2, the first and third calls of the step reach
  // the real layer.
  int fail_on_call = 1;
  int fail_errno = EIO;
  std::function<void(Step, int)> before;
  // Skipped for the injected failure, but run when the real operation itself returns an error.
  std::function<void(Step, int)> after;

  Result<void> create_directories(const std::filesystem::path& p) override {
    return run(Step::create_directories, [&] { return FileLayer::create_directories(p); });
  }
  Result<bool> exists(const std::filesystem::path& p) override {
    return run(Step::exists, [&] { return FileLayer::exists(p); });
  }
  Result<FileHandle> open_read(const std::filesystem::path& p) override {
    return run(Step::open_read, [&] { return FileLayer::open_read(p); });
  }
  Result<std::string> read_all(FileHandle& f) override {
    return run(Step::read_all, [&] { return FileLayer::read_all(f); });
  }
  // Reading in pieces is the same step as reading whole.
  Result<std::size_t> read_some(FileHandle& f, std::span<char> buffer) override {
    // Shares read_all's counter, so with fail_on_call = 3 a file read in pieces fails at its third
    // piece.
    return run(Step::read_all, [&] { return FileLayer::read_some(f, buffer); });
  }
  Result<FileHandle> create_new(const std::filesystem::path& p) override {
    return run(Step::create_new, [&] { return FileLayer::create_new(p); });
  }
  Result<FileHandle> create_truncate(const std::filesystem::path& p) override {
    return run(Step::create_truncate, [&] { return FileLayer::create_truncate(p); });
  }
  Result<FileHandle> open_lock_file(const std::filesystem::path& p) override {
    return run(Step::open_lock_file, [&] { return FileLayer::open_lock_file(p); });
  }
  Result<void> write_all(FileHandle& f, std::string_view bytes) override {
    return run(Step::write_all, [&] { return FileLayer::write_all(f, bytes); });
  }
  Result<void> set_mode(FileHandle& f, unsigned mode) override {
    return run(Step::set_mode, [&] { return FileLayer::set_mode(f, mode); });
  }
  Result<void> sync(FileHandle& f) override {
    return run(Step::sync, [&] { return FileLayer::sync(f); });
  }
  Result<void> lock_exclusive(FileHandle& f) override {
    return run(Step::lock_exclusive, [&] { return FileLayer::lock_exclusive(f); });
  }
  Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return run(Step::rename_replace, [&] { return FileLayer::rename_replace(from, to); });
  }
  Result<void> remove_file(const std::filesystem::path& p) override {
    return run(Step::remove_file, [&] { return FileLayer::remove_file(p); });
  }
  Result<void> sync_directory(const std::filesystem::path& p) override {
    return run(Step::sync_directory, [&] { return FileLayer::sync_directory(p); });
  }

  // Includes the call that was made to fail.
  int calls(Step s) const { return counts_[static_cast<int>(s)]; }

 private:
  template <class F>
  auto run(Step s, F&& real) -> decltype(real()) {
    // Counted before the hook, so a hook that calls the layer again gets the next number.
    const int n = ++counts_[static_cast<int>(s)];
    if (before) before(s, n);
    // Tested after the before hook, which can therefore still arm or cancel the failure for this
    // very call. Returning here leaves the disk untouched.
    if (s == fail_at && n == fail_on_call)
      return std::unexpected(io_error_from_errno(fail_errno, OsErrorText::with_code, access_of(s)));
    auto r = real();
    if (after) after(s, n);
    return r;
  }
  // As the real layer words each step's failure.
  static FileAccess access_of(Step s) {
    switch (s) {
      case Step::create_directories:
      case Step::create_new:
      case Step::create_truncate:
      case Step::open_lock_file:
      case Step::write_all:
      case Step::sync:
      case Step::rename_replace:
      case Step::set_mode:
        return FileAccess::writing;
      // Also covers lock_exclusive, remove_file and sync_directory.
      default:
        return FileAccess::reading;
    }
  }
  // The highest index is set_mode, 14.
  int counts_[16] = {};
};

}  // namespace pemberdax::storage::testing
