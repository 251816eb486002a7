// The one atomic file writer: what lands on disk, and what a failure at each
// step leaves behind.

#include "pemberdax/storage/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "faulty_layer.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::storage {
namespace {

namespace fs = std::filesystem;
using testing::FaultyLayer;
using testing::Step;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

AtomicWriteOptions options(unsigned mode, fs::path temporary = {}, AtomicWriteTexts texts = {}) {
  AtomicWriteOptions o;
  o.mode = mode;
  o.temporary = std::move(temporary);
  o.texts = texts;
  return o;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  pemberdax::testing::TempDir dir;
  fs::path path = dir.path() / "settings.json";
  SeededRandom rng{7};
  FaultyLayer layer;
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeAndFlushesTheFolder) {
  { std::ofstream(path) << "old content that is longer than the new"; }
  ::chmod(path.c_str(), 0644);
  int folder_flushes_after_rename = 0;
  layer.after = [&](Step s, int) {
    if (s == Step::sync_directory && layer.calls(Step::rename_replace) == 1) ++folder_flushes_after_rename;
  };
  ASSERT_TRUE(write_file_atomic(path, "new", layer, rng));
  EXPECT_EQ(pemberdax::testing::read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);  // the new file's mode, not the old one's
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(folder_flushes_after_rename, 1);
  EXPECT_EQ(layer.calls(Step::sync), 1);
}

TEST_F(AtomicFileTest, ModeAndTemporaryNameAsAsked) {
  const fs::path tmp = dir.path() / ".update-1";
  std::vector<fs::path> seen;
  layer.before = [&](Step s, int) {
    if (s == Step::rename_replace) seen = {fs::exists(tmp) ? tmp : fs::path()};
  };
  ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\n", layer, rng, options(0755, tmp)));
  EXPECT_EQ(seen, std::vector<fs::path>{tmp});
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_FALSE(fs::exists(tmp));
}

// A failure at any step keeps the old file as it was, leaves no temporary
// file and says which step failed.
TEST_F(AtomicFileTest, AFailedStepKeepsTheOldFileAndLeavesNothing) {
  const AtomicWriteTexts texts{"create: ", "write: ", "flush: ", "replace: "};
  const struct {
    Step step;
    unsigned mode;
    std::string_view prefix;
  } cases[] = {
      {Step::create_new, 0600, "create: "},      {Step::set_mode, 0700, "write: "},
      {Step::write_all, 0600, "write: "},        {Step::sync, 0600, "flush: "},
      {Step::rename_replace, 0600, "replace: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    { std::ofstream(path, std::ios::trunc) << "kept"; }
    FaultyLayer faulty;
    faulty.fail_at = c.step;
    faulty.fail_errno = ENOSPC;
    auto r = write_file_atomic(path, "lost", faulty, rng, options(c.mode, {}, texts));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(c.prefix) + io_error_from_errno(ENOSPC).message());
    EXPECT_EQ(r.error().kind(), ErrorKind::storage_full);
    EXPECT_EQ(pemberdax::testing::read_file(path), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

// What a person can act on gets a kind of its own; a path that is not there
// is an answer to a read and a fault in a write (the folder went away).
TEST(StorageErrorKind, EachErrnoAsReadAndAsWritten) {
  const struct {
    int err;
    ErrorKind reading;
    ErrorKind writing;
  } cases[] = {
      {ENOENT, ErrorKind::not_found, ErrorKind::storage_missing},
      {ENOSPC, ErrorKind::storage_full, ErrorKind::storage_full},
      {EDQUOT, ErrorKind::storage_full, ErrorKind::storage_full},
      {EROFS, ErrorKind::storage_read_only, ErrorKind::storage_read_only},
      {EACCES, ErrorKind::storage_denied, ErrorKind::storage_denied},
      {EPERM, ErrorKind::storage_denied, ErrorKind::storage_denied},
      {EIO, ErrorKind::io, ErrorKind::io},
      {ENOTDIR, ErrorKind::io, ErrorKind::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(storage_error_kind(c.err, FileAccess::reading), c.reading);
    EXPECT_EQ(storage_error_kind(c.err, FileAccess::writing), c.writing);
    const Error written = io_error_from_errno(c.err, OsErrorText::description, FileAccess::writing);
    EXPECT_EQ(written.kind(), c.writing);
    EXPECT_EQ(written.message(), std::strerror(c.err));
  }
}

TEST_F(AtomicFileTest, AFailedFolderFlushStillCountsAsWritten) {
  layer.fail_at = Step::sync_directory;
  ASSERT_TRUE(write_file_atomic(path, "new", layer, rng));
  EXPECT_EQ(pemberdax::testing::read_file(path), "new");
}

// Something planted at the temporary name is never written through, and
// the target stays as it was.
TEST_F(AtomicFileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  const fs::path victim = dir.path() / "victim";
  {
    std::ofstream(victim) << "victim";
    std::ofstream(path) << "kept";
  }
  const fs::path tmp = dir.path() / "settings.json.planted.tmp";
  fs::create_symlink(victim, tmp);
  auto r = write_file_atomic(path, "new", layer, rng, options(0600, tmp));
  ASSERT_FALSE(r);
  EXPECT_EQ(pemberdax::testing::read_file(victim), "victim");
  EXPECT_EQ(pemberdax::testing::read_file(path), "kept");
  EXPECT_TRUE(fs::is_symlink(tmp));  // not ours to remove
}

// A file the person chose: without their choice to replace, what is at the
// path stays, whether it was there before (a file, a dangling link) or came
// while the new bytes were written; the rename itself tells, and the answer
// says whether a link or a file is there. Nothing of the write is left behind.
TEST_F(AtomicFileTest, AChosenFileReplacesNothingNotChosen) {
  const std::string_view bytes = "exported";
  const std::span<const std::string_view> pieces(&bytes, 1);
  struct Case {
    const char* what;
    std::function<void()> plant;  // before the write, or while it flushes
    bool during;
  };
  const Case cases[] = {
      {"a file before", [&] { std::ofstream(path) << "theirs"; }, false},
      {"a dangling link before", [&] { fs::create_symlink(dir.path() / "nowhere", path); }, false},
      {"a file that comes during the write", [&] { std::ofstream(path) << "theirs"; }, true},
      {"a link that comes during the write", [&] { fs::create_symlink(dir.path() / "nowhere", path); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    if (!c.during) c.plant();
    layer.before = [&](Step s, int) {
      if (c.during && s == Step::sync) c.plant();
    };
    auto r = write_chosen_file(path, pieces, false, layer, rng);
    layer.before = nullptr;
    ASSERT_FALSE(r);
    // A link is refused as a link, with its own kind.
    const bool link = std::string_view(c.what).find("link") != std::string_view::npos;
    EXPECT_EQ(r.error().message(), link ? kLinkAtDestinationMessage : kFileExistsMessage);
    EXPECT_EQ(r.error().kind(), link ? ErrorKind::link_in_the_way : ErrorKind::file_exists);
    EXPECT_EQ(fs::is_symlink(path), link);
    if (!fs::is_symlink(path)) {
      EXPECT_EQ(pemberdax::testing::read_file(path), "theirs");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
  // With the choice made, the file is replaced; nothing there: written.
  ASSERT_TRUE(write_chosen_file(path, pieces, true, layer, rng));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(pemberdax::testing::read_file(path), "exported");
  fs::remove(path);
  ASSERT_TRUE(write_chosen_file(path, pieces, false, layer, rng));
  EXPECT_EQ(pemberdax::testing::read_file(path), "exported");
}

TEST_F(AtomicFileTest, ErrorsReadAsTheLayerWordsThem) {
  const fs::path missing = dir.path() / "no-such-folder" / "file";
  auto coded = write_file_atomic(missing, "x", posix_file_layer(), rng);
  auto bare = write_file_atomic(missing, "x", posix_file_layer(OsErrorText::description), rng);
  ASSERT_FALSE(coded);
  ASSERT_FALSE(bare);
  EXPECT_EQ(coded.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(bare.error().message(), "No such file or directory");
  // The folder a write goes to is gone: storage the person can put back;
  // the same path read is simply not there.
  EXPECT_EQ(bare.error().kind(), ErrorKind::storage_missing);
  auto read = posix_file_layer().open_read(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::not_found);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

}  // namespace
}  // namespace pemberdax::storage
