#include "pemberdax/storage/vault_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "../model/random_vault.hpp"
#include "faulty_layer.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::storage {
namespace {

using namespace testing;
using model::EncryptedVaultContainer;

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Whatever lies in the vault's folder besides the vault file itself.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

bool starts_with(const Error& e, std::string_view prefix) { return e.message().starts_with(prefix); }

class VaultFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path folder = dir.path() / "data" / "pemberdax";
  fs::path path = folder / "vault.db";
  SeededRandom rng{42};
  TestAccount account = TestAccount::make(rng);
  EncryptedVaultContainer one = account.seal(vault_named("one"), rng);
  EncryptedVaultContainer two = account.seal(vault_named("two"), rng);
  FaultyLayer layer;
  StorageContext ctx{layer, rng};

  void SetUp() override { ASSERT_TRUE(write_vault_file_atomic(path, one, ctx)); }

  std::string entry_name_on_disk() {
    auto c = read_vault_file(path);
    if (!c) return "unreadable: " + c.error().message();
    auto v = open_vault(*c, account.key);
    if (!v) return "undecryptable: " + v.error().message();
    return v->entries.at(0).name;
  }
  bool marker_exists() { return fs::exists(sync_pending_marker_path(path)); }
};

// The writable parts, left out of cores, of this process's mappings the
// size of a thread stack the program owns: one per such thread running or
// not yet joined.
std::size_t owned_stacks() {
  std::ifstream smaps("/proc/self/smaps");
  std::size_t count = 0;
  bool stack_sized = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) == 3) {
      stack_sized = hi - lo == OwnedStackThread::kStackBytes && perms[0] == 'r' && perms[1] == 'w';
    } else if (stack_sized && line.starts_with("VmFlags:") && line.find(" dd") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The check that a new container opens holds the vault key and decrypts the
// whole vault beside the write: its thread runs on a stack the program
// owns (left out of cores, wiped and unmapped at the join), not on one the C
// library caches for the next thread.
TEST_F(VaultFileTest, TheCheckOfANewContainerRunsOnAStackTheProgramOwns) {
  const std::size_t before = owned_stacks();
  // A positive control: such a thread shows while it runs.
  {
    std::atomic<bool> go{false};
    OwnedStackThread t([&] { go.wait(false); });
    EXPECT_EQ(owned_stacks(), before + 1);
    go = true;
    go.notify_one();
  }
  EXPECT_EQ(owned_stacks(), before);

  std::optional<std::size_t> during;
  layer.before = [&](Step s, int) {
    if (s == Step::open_lock_file && !during) during = owned_stacks();
  };
  ASSERT_TRUE(save_local_vault_with_marker(path, one, two, SaveMarkerMode::ClearAfterWrite, account.key, ctx));
  layer.before = nullptr;
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, before + 1) << "the check's thread does not run on a stack of the program's";
  EXPECT_EQ(owned_stacks(), before) << "its stack outlived the save";
  EXPECT_EQ(entry_name_on_disk(), "two");
}

TEST_F(VaultFileTest, CompanionNamesAppendToTheWholePath) {
  EXPECT_EQ(sync_pending_marker_path(path), folder / "vault.db.sync-pending");
  EXPECT_EQ(vault_lock_path(path), folder / "vault.db.lock");

  const fs::path tmp = temporary_vault_path(path, rng);
  EXPECT_EQ(tmp.parent_path(), folder);
  const std::string name = tmp.filename().string();
  ASSERT_EQ(name.size(), std::string("vault.db.").size() + 36 + 4);
  EXPECT_TRUE(name.starts_with("vault.db.") && name.ends_with(".tmp")) << name;

  EXPECT_TRUE(temporary_vault_path(folder / "bad\xff", rng).filename().string().starts_with("vault.db."));
  EXPECT_TRUE(temporary_vault_path(folder / "x" / "..", rng).filename().string().starts_with("vault.db."));
  EXPECT_TRUE(temporary_vault_path(folder / "other.db", rng).filename().string().starts_with("other.db."));
}

TEST_F(VaultFileTest, WritesTheIndentedFormWithPrivateModes) {
  std::string expected;
  model::write_vault_container_pretty(one, expected);
  EXPECT_EQ(pemberdax::testing::read_file(path), expected);
  EXPECT_TRUE(expected.starts_with("{\n  \"account_id\": ")) << expected;
  EXPECT_FALSE(expected.ends_with("\n"));

  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(file_mode(folder.parent_path()), 0700u);
  EXPECT_TRUE(temporary_files(folder).empty());

  ASSERT_TRUE(save_local_vault_checked(path, one, two, SaveMarkerMode::MarkBeforeWrite, account.key, ctx));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(vault_lock_path(path)), 0600u);
  EXPECT_EQ(file_mode(sync_pending_marker_path(path)), 0600u);
  EXPECT_EQ(fs::file_size(vault_lock_path(path)), 0u);
  EXPECT_TRUE(temporary_files(folder).empty());
}

TEST_F(VaultFileTest, ReadErrorsNameTheirCause) {
  auto missing = read_vault_file(folder / "nothing.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Vault file not found at " + (folder / "nothing.db").string());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  spit(path, "{not json");
  auto bad = read_vault_file(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error(), "Failed to parse vault file JSON: ")) << bad.error().message();
  // The page tells the person the file is no vault by this kind, not the text.
  EXPECT_EQ(bad.error().kind(), ErrorKind::not_a_vault);

  spit(path, "");
  EXPECT_TRUE(starts_with(read_vault_file(path).error(), "Failed to parse vault file JSON: "));
}

TEST_F(VaultFileTest, OnlyRegularFilesOfAPossibleSizeAreRead) {
  // A FIFO would block the reader, /dev/zero would never end, and a huge
  // file would be read whole before failing: each is refused at once.
  const fs::path fifo = folder / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = folder / "zero.db";
  fs::create_symlink("/dev/zero", zero);
  const fs::path huge = folder / "huge.db";
  spit(huge, "{");
  fs::resize_file(huge, kMaxVaultFileBytes + 1);  // sparse: costs no disk
  const fs::path largest = folder / "largest.db";
  spit(largest, "{");
  fs::resize_file(largest, kMaxVaultFileBytes);

  // Only a regular file can be set aside as no vault; the others are refused as input.
  const std::pair<fs::path, ErrorKind> refused[] = {
      {fifo, ErrorKind::invalid_input}, {zero, ErrorKind::invalid_input}, {huge, ErrorKind::not_a_vault}};
  for (const auto& [p, kind] : refused) {
    auto r = read_vault_file(p, ctx);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
    EXPECT_TRUE(starts_with(r.error(), "Failed to read vault file: ")) << r.error().message();
  }
  // At the limit the file is read and fails only as JSON.
  auto at_limit = read_vault_file(largest, ctx);
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(starts_with(at_limit.error(), "Failed to parse vault file JSON: ")) << at_limit.error().message();
}

TEST_F(VaultFileTest, MetadataFailureIsNotAbsence) {
  layer.fail_at = Step::exists;
  layer.fail_errno = EACCES;
  auto read = read_vault_file(path, ctx);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::storage_denied);
  EXPECT_FALSE(read.error().message().starts_with("Vault file not found")) << read.error().message();

  // A creation that cannot tell whether a vault is there must not write one.
  layer.fail_on_call = layer.calls(Step::exists) + 1;
  const fs::path other = folder / "second.db";
  spit(other, "keep me");
  auto created = create_local_vault_if_absent(other, two, account.key, ctx);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::storage_denied);
  EXPECT_EQ(pemberdax::testing::read_file(other), "keep me");
}

// The folder of an open vault taken away: the save says so with a kind the
// person can act on, and writes neither a vault nor a marker in its place.
TEST_F(VaultFileTest, ASaveWhoseFolderWentAwayIsMissingStorage) {
  fs::remove_all(folder);
  auto saved = save_local_vault_with_marker(path, one, two, SaveMarkerMode::MarkBeforeWrite, account.key, ctx);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::storage_missing) << saved.error().message();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(marker_exists());
}

TEST_F(VaultFileTest, ReadAcceptsAnyLayoutAndComparesAsValues) {
  // Compact text with members in another order, trailing white space.
  const std::string compact = fmt::format(
      R"({{"server_revision":0,"ciphertext":"{}","kdf_params":{{"p_cost":1,"t_cost":1,"m_cost":8}},"nonce":"{}","wrap_nonce":"{}","wrapped_account_key":"{}","muk_salt":"{}","account_id":"acct-1"}}  )"
      "\n",
      one.ciphertext, one.nonce, one.wrap_nonce, one.wrapped_account_key, one.muk_salt);
  spit(path, compact);
  auto read = read_vault_file(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, one);
  EXPECT_TRUE(*vault_file_unchanged(path, one));

  // A save against the same content in another layout goes ahead.
  ASSERT_TRUE(save_local_vault_keep_marker(path, one, two, account.key, ctx));
  EXPECT_EQ(entry_name_on_disk(), "two");

  EncryptedVaultContainer bumped = two;
  bumped.server_revision = 1;
  EXPECT_FALSE(*vault_containers_equal(two, bumped));
  EXPECT_FALSE(*vault_file_unchanged(path, bumped));
}

// Files laid out as this program writes them, and ones that only look so:
// a file read gives what reading its bytes whole gives, container or error.
TEST_F(VaultFileTest, ReadingAWrittenLayoutAgreesWithTheFullReading) {
  std::string written;
  model::write_vault_container_pretty(one, written);
  const std::string member = "\n  \"ciphertext\": \"";
  const std::size_t at = written.find(member);
  ASSERT_NE(at, std::string::npos);
  const std::string head = written.substr(0, at);
  const std::string tail = written.substr(at + member.size() + one.ciphertext.size());
  const std::string kdf = "\"kdf_params\": {";
  const std::size_t kdf_at = written.find(kdf);
  ASSERT_NE(kdf_at, std::string::npos);
  const std::string nested =
      written.substr(0, kdf_at + kdf.size()) + member + "AAAA\"," + written.substr(kdf_at + kdf.size());
  std::string rest_empty = written.substr(kdf_at + kdf.size());
  rest_empty.erase(rest_empty.find(one.ciphertext), one.ciphertext.size());
  const std::string nested_only = written.substr(0, kdf_at + kdf.size()) + member + "AAAA\"," + rest_empty;
  const std::string cases[] = {
      written,
      head + member + one.ciphertext.substr(0, 8) + "\\/" + one.ciphertext.substr(8) + tail,  // an escape
      head + member + one.ciphertext.substr(0, 8) + "\xC3\xA9" + one.ciphertext.substr(8) + tail,
      head + member + one.ciphertext.substr(0, 8) + "\xC3" + one.ciphertext.substr(8) + tail,
      head + member + one.ciphertext + "\"" + tail,  // a second quote
      head + member + one.ciphertext,                // cut off inside the text
      head + member + tail,                          // empty
      nested,                                        // the member inside kdf_params first
      nested_only,                                   // ... and the container's own empty
      head + member + one.ciphertext + tail + member,
      head + "\n  \"ciphertext\": \"\"," + member + one.ciphertext + tail,  // twice
  };
  for (const std::string& bytes : cases) {
    spit(path, bytes);
    const auto full = model::encrypted_vault_container_from_slice(bytes);
    const auto read = read_vault_file(path, ctx);
    ASSERT_EQ(read.has_value(), full.has_value()) << bytes.substr(0, 600);
    if (read) {
      EXPECT_EQ(*read, *full) << bytes.substr(0, 600);
    } else {
      EXPECT_EQ(read.error().message(), "Failed to parse vault file JSON: " + full.error().text());
    }
  }
}

// Whatever the texts hold, the file gives back the container written.
TEST_F(VaultFileTest, RandomContainersRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    const EncryptedVaultContainer c = ::pemberdax::testing::RandomVault(seed).container();
    ASSERT_TRUE(write_vault_file_atomic(path, c, ctx)) << seed;
    // Written in pieces, it is still exactly the indented form.
    std::string pretty;
    model::write_vault_container_pretty(c, pretty);
    EXPECT_EQ(pemberdax::testing::read_file(path), pretty) << seed;
    auto back = read_vault_file(path, ctx);
    ASSERT_TRUE(back) << seed << ": " << back.error().message();
    EXPECT_EQ(*back, c) << seed;
    EXPECT_TRUE(*vault_file_unchanged(path, c, ctx));
  }
}

TEST_F(VaultFileTest, CheckedSaveRefusesAChangedFile) {
  spit(sync_pending_marker_path(path), "pending");
  EncryptedVaultContainer stale = one;
  stale.server_revision = 9;  // any member counts
  for (SaveMarkerMode mode : {SaveMarkerMode::ClearAfterWrite, SaveMarkerMode::MarkBeforeWrite, SaveMarkerMode::Keep}) {
    auto saved = save_local_vault_checked(path, stale, two, mode, account.key, ctx);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), kChangedOnDiskMessage);
    EXPECT_EQ(saved.error().kind(), ErrorKind::changed_on_disk);
    EXPECT_EQ(entry_name_on_disk(), "one");
    EXPECT_TRUE(marker_exists());
  }

  // One byte of the ciphertext changed, the length the same: the bytes
  // differ, and so do the values.
  std::string bytes = pemberdax::testing::read_file(path);
  const std::size_t at = bytes.find(one.ciphertext) + one.ciphertext.size() / 2;
  bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
  spit(path, bytes);
  auto flipped = save_local_vault_checked(path, one, two, SaveMarkerMode::Keep, account.key, ctx);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().kind(), ErrorKind::changed_on_disk);
  EXPECT_EQ(pemberdax::testing::read_file(path), bytes);

  fs::remove(path);
  auto gone = save_local_vault_checked(path, one, two, SaveMarkerMode::Keep, account.key, ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::storage_missing);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VaultFileTest, MarkerModes) {
  struct Case {
    SaveMarkerMode mode;
    bool marker_before;
    bool marker_after;
  };
  const Case cases[] = {
      {SaveMarkerMode::ClearAfterWrite, true, false},
      {SaveMarkerMode::ClearAfterWrite, false, false},
      {SaveMarkerMode::MarkBeforeWrite, false, true},
      {SaveMarkerMode::MarkBeforeWrite, true, true},
      {SaveMarkerMode::Keep, true, true},
      {SaveMarkerMode::Keep, false, false},
      {static_cast<SaveMarkerMode>(7), true, true},
      {static_cast<SaveMarkerMode>(7), false, false},
  };
  EncryptedVaultContainer current = one;
  for (const Case& c : cases) {
    const fs::path marker = sync_pending_marker_path(path);
    fs::remove(marker);
    if (c.marker_before) spit(marker, "something else");
    EncryptedVaultContainer next = account.seal(vault_named("next"), rng);
    ASSERT_TRUE(save_local_vault_with_marker(path, current, next, c.mode, account.key, ctx));
    current = next;
    EXPECT_EQ(marker_exists(), c.marker_after) << static_cast<int>(c.mode) << " " << c.marker_before;
    if (c.mode == SaveMarkerMode::MarkBeforeWrite) {
      EXPECT_EQ(pemberdax::testing::read_file(marker), "pending");
    }
  }
}

TEST_F(VaultFileTest, MarkerFailureKeepsTheOldVault) {
  struct Case {
    Step step;
    std::string_view prefix;
  };
  const Case cases[] = {
      {Step::create_truncate, "Failed to write sync marker: "},
      {Step::write_all, "Failed to write sync marker: "},
      {Step::sync, "Failed to flush sync marker: "},
  };
  for (const Case& c : cases) {
    FaultyLayer faulty;
    faulty.fail_at = c.step;  // the marker's call is the first of its kind
    auto saved = save_local_vault_checked(path, one, two, SaveMarkerMode::MarkBeforeWrite, account.key,
                                          StorageContext{faulty, rng});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(starts_with(saved.error(), c.prefix)) << saved.error().message();
    EXPECT_EQ(entry_name_on_disk(), "one");
    EXPECT_TRUE(temporary_files(folder).empty());
    // The failed step leaves no half-made marker behind...
    EXPECT_FALSE(marker_exists()) << saved.error().message();
  }
  // ...but one that was there before still says a sync is pending.
  spit(sync_pending_marker_path(path), "pending");
  FaultyLayer faulty;
  faulty.fail_at = Step::write_all;
  ASSERT_FALSE(save_local_vault_checked(path, one, two, SaveMarkerMode::MarkBeforeWrite, account.key,
                                        StorageContext{faulty, rng}));
  EXPECT_TRUE(marker_exists());
}

TEST_F(VaultFileTest, CheckedWritesRemoveTemporariesACrashLeft) {
  SeededRandom ids(7);
  const fs::path stale = temporary_vault_path(path, ids);
  spit(stale, "old ciphertext and wrapped key");
  const fs::path unrelated = folder / "notes.tmp";
  spit(unrelated, "keep");
  ASSERT_TRUE(save_local_vault_checked(path, one, two, SaveMarkerMode::ClearAfterWrite, account.key, ctx));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(entry_name_on_disk(), "two");

  spit(stale, "again");
  ASSERT_TRUE(remove_stale_vault_temporaries(path, ctx));
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(VaultFileTest, AVaultThatIsALinkIsSavedThroughIt) {
  const fs::path real_folder = dir.path() / "synced-folder";
  fs::create_directories(real_folder);
  const fs::path real = real_folder / "vault.db";
  fs::rename(path, real);
  fs::create_symlink(fs::relative(real, folder), path);
  ASSERT_TRUE(save_local_vault_checked(path, one, two, SaveMarkerMode::ClearAfterWrite, account.key, ctx));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(entry_name_on_disk(), "two");
  auto target = read_vault_file(real);
  ASSERT_TRUE(target);
  EXPECT_TRUE(*vault_containers_equal(*target, two));
  EXPECT_TRUE(temporary_files(real_folder).empty());
}

// Every step of the atomic write fails once: the old vault stays readable and
// no temporary file is left next to it.
TEST_F(VaultFileTest, FailureAtEachWriteStepLeavesTheOldFile) {
  struct Case {
    Step step;
    std::string_view prefix;
  };
  const Case cases[] = {
      {Step::create_directories, "Failed to create directories for vault storage: "},
      {Step::create_new, "Failed to create temporary vault file: "},
      {Step::write_all, "Failed to write vault file: "},
      {Step::sync, "Failed to flush vault file to disk: "},
      {Step::rename_replace, "Failed to replace vault file atomically: "},
  };
  for (const Case& c : cases) {
    FaultyLayer faulty;
    faulty.fail_at = c.step;
    auto written = write_vault_file_atomic(path, two, StorageContext{faulty, rng});
    ASSERT_FALSE(written) << static_cast<int>(c.step);
    EXPECT_TRUE(starts_with(written.error(), c.prefix)) << written.error().message();
    EXPECT_EQ(written.error().kind(), ErrorKind::io);
    EXPECT_EQ(entry_name_on_disk(), "one");
    EXPECT_TRUE(temporary_files(folder).empty()) << static_cast<int>(c.step);
  }

  // The folder flush after the rename is best effort.
  FaultyLayer faulty;
  faulty.fail_at = Step::sync_directory;
  ASSERT_TRUE(write_vault_file_atomic(path, two, StorageContext{faulty, rng}));
  EXPECT_EQ(entry_name_on_disk(), "two");
}

TEST_F(VaultFileTest, RenameOntoAFolderFailsCleanly) {
  const fs::path occupied = folder / "taken.db";
  fs::create_directories(occupied / "inside");
  auto written = write_vault_file_atomic(occupied, one, ctx);
  ASSERT_FALSE(written);
  EXPECT_TRUE(starts_with(written.error(), "Failed to replace vault file atomically: ")) << written.error().message();
  EXPECT_TRUE(temporary_files(folder).empty());
}

TEST_F(VaultFileTest, TemporaryFileIsNeverOpenedThroughALink) {
  // Same seed, same UUID: plant a link at the name the write will choose.
  SeededRandom a(99), b(99);
  const fs::path target = dir.path() / "elsewhere";
  spit(target, "untouched");
  fs::create_symlink(target, temporary_vault_path(path, a));
  auto written = write_vault_file_atomic(path, two, StorageContext{layer, b});
  ASSERT_FALSE(written);
  EXPECT_TRUE(starts_with(written.error(), "Failed to create temporary vault file: ")) << written.error().message();
  EXPECT_EQ(pemberdax::testing::read_file(target), "untouched");
  EXPECT_EQ(entry_name_on_disk(), "one");
}

TEST_F(VaultFileTest, CreateOnlyWhereNothingExists) {
  spit(sync_pending_marker_path(path), "pending");
  auto again = create_local_vault_if_absent(path, two, account.key, ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kAlreadyExistsMessage);
  EXPECT_EQ(again.error().kind(), ErrorKind::vault_exists);
  EXPECT_EQ(entry_name_on_disk(), "one");
  EXPECT_TRUE(marker_exists());

  // A dangling link is something, too.
  const fs::path linked = folder / "linked.db";
  fs::create_symlink(folder / "nowhere", linked);
  EXPECT_EQ(create_local_vault_if_absent(linked, two, account.key, ctx).error().message(), kAlreadyExistsMessage);

  const fs::path fresh_dir = dir.path() / "fresh" / "nested";
  const fs::path fresh = fresh_dir / "vault.db";
  ASSERT_TRUE(create_local_vault_if_absent(fresh, two, account.key, ctx));
  EXPECT_EQ(*read_vault_file(fresh), two);
  EXPECT_FALSE(fs::exists(sync_pending_marker_path(fresh)));
  EXPECT_EQ(file_mode(fresh_dir), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fresh_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vault.db", "vault.db.lock"}));
}

TEST_F(VaultFileTest, SetAsideMovesOnlyAFileThatIsNoVault) {
  const DateTime when = *from_civil({2026, 1, 2, 3, 4, 5});
  const fs::path first = folder / "vault.db.not-a-vault-20260102T030405Z";
  fs::create_directories(folder);
  // Each is something a person may find at the vault path: none is a container.
  const std::string_view contents[] = {"{not json", "", "hello\n", "{}", "[1, 2]", "{\"version\": 1}"};
  for (std::string_view bytes : contents) {
    SCOPED_TRACE(std::string(bytes));
    spit(path, bytes);
    auto moved = set_aside_vault_file(path, when, ctx);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, first);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(pemberdax::testing::read_file(first), bytes) << "the file is kept as it was";
    fs::remove(first);
  }

  // A taken name is never written over: the next free one is used.
  spit(first, "kept");
  spit(path, "junk");
  auto second = set_aside_vault_file(path, when, ctx);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->filename(), "vault.db.not-a-vault-20260102T030405Z-2");
  EXPECT_EQ(pemberdax::testing::read_file(first), "kept");
  EXPECT_EQ(pemberdax::testing::read_file(*second), "junk");

  // A vault stays where it is, and so does a missing file's absence.
  ASSERT_TRUE(create_local_vault_if_absent(path, one, account.key, ctx));
  const std::string vault_bytes = pemberdax::testing::read_file(path);
  auto refused = set_aside_vault_file(path, when, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kIsAVaultMessage);
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(pemberdax::testing::read_file(path), vault_bytes);
  auto missing = set_aside_vault_file(folder / "nothing.db", when, ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

TEST_F(VaultFileTest, ReplaceComparesRawBytes) {
  spit(sync_pending_marker_path(path), "pending");
  const std::string bytes = pemberdax::testing::read_file(path);

  auto refused = replace_local_vault_if_unchanged(path, bytes + " ", two, account.key, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kChangedDuringReplaceMessage);
  EXPECT_EQ(refused.error().kind(), ErrorKind::changed_on_disk);
  EXPECT_EQ(entry_name_on_disk(), "one");
  EXPECT_TRUE(marker_exists());

  ASSERT_TRUE(replace_local_vault_if_unchanged(path, bytes, two, account.key, ctx));
  EXPECT_EQ(entry_name_on_disk(), "two");
  EXPECT_FALSE(marker_exists());

  auto missing = replace_local_vault_if_unchanged(folder / "none.db", bytes, two, account.key, ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error(), "Failed to read local vault: ")) << missing.error().message();
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

// The copy last shared with the server, beside the vault: encrypted like
// it, private, and read back only for the vault of its account and server
// revision; one that does not fit is taken away.
TEST_F(VaultFileTest, TheSyncBaseIsReadOnlyForItsAccountAndRevision) {
  EXPECT_EQ(sync_base_path(path), folder / "vault.db.sync-base");
  EXPECT_EQ(read_sync_base(path, one, account.key, ctx), std::nullopt);
  one.server_revision = 4;
  const model::Vault base = vault_named("the base");
  ASSERT_TRUE(write_sync_base(path, base, one, 4, account.key, ctx));
  const std::string text = pemberdax::testing::read_file(sync_base_path(path));
  EXPECT_EQ(text.find("the base"), std::string::npos);
  EXPECT_EQ(file_mode(sync_base_path(path)), 0600u);
  EXPECT_TRUE(temporary_files(folder).empty());
  EXPECT_EQ(read_vault_file(sync_base_path(path))->account_id, one.account_id);

  auto opened = read_sync_base(path, one, account.key, ctx);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entries.at(0).name, "the base");

  struct Case {
    const char* what;
    std::function<void(EncryptedVaultContainer&, crypto::AccountKey&)> held;
  };
  const Case cases[] = {
      {"another revision", [](EncryptedVaultContainer& c, crypto::AccountKey&) { c.server_revision = 5; }},
      {"another account", [](EncryptedVaultContainer& c, crypto::AccountKey&) { c.account_id = "acct-2"; }},
      {"no account", [](EncryptedVaultContainer& c, crypto::AccountKey&) { c.account_id.clear(); }},
      {"another key", [&](EncryptedVaultContainer&, crypto::AccountKey& k) { k = crypto::generate_account_key(rng); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_sync_base(path, base, one, 4, account.key, ctx));
    EncryptedVaultContainer held = one;
    crypto::AccountKey key = account.key;
    c.held(held, key);
    EXPECT_EQ(read_sync_base(path, held, key, ctx), std::nullopt);
    EXPECT_FALSE(fs::exists(sync_base_path(path)));
  }
  spit(sync_base_path(path), "not a container");
  EXPECT_EQ(read_sync_base(path, one, account.key, ctx), std::nullopt);
  EXPECT_FALSE(fs::exists(sync_base_path(path)));
}

// A vault written new at the path, or copied to one, leaves no base of
// what was there before; a write that a crash cut short leaves a
// temporary the next checked write removes.
TEST_F(VaultFileTest, ANewVaultAtThePathHasNoSyncBase) {
  const auto base_exists = [](const fs::path& p) { return fs::exists(sync_base_path(p)); };
  ASSERT_TRUE(write_sync_base(path, vault_named("old"), one, 0, account.key, ctx));
  const std::string bytes = pemberdax::testing::read_file(path);
  ASSERT_TRUE(replace_local_vault_if_unchanged(path, bytes, two, account.key, ctx));
  EXPECT_FALSE(base_exists(path));

  const fs::path copy = folder / "copy.db";
  ASSERT_TRUE(write_sync_base(copy, vault_named("old"), one, 0, account.key, ctx));
  ASSERT_TRUE(export_vault_container(copy, two, account.key, false, ctx));
  EXPECT_FALSE(base_exists(copy));

  const fs::path fresh = folder / "fresh.db";
  ASSERT_TRUE(write_sync_base(fresh, vault_named("old"), one, 0, account.key, ctx));
  ASSERT_TRUE(create_local_vault_if_absent(fresh, two, account.key, ctx));
  EXPECT_FALSE(base_exists(fresh));

  spit(folder / ("vault.db.sync-base." + new_uuid_v4(rng) + ".tmp"), "cut short");
  ASSERT_TRUE(save_local_vault_checked(path, two, one, SaveMarkerMode::MarkBeforeWrite, account.key, ctx));
  EXPECT_TRUE(temporary_files(folder).empty());
}

// A container that would not open never replaces one that does.
TEST_F(VaultFileTest, UndecryptableContainersAreRefusedBeforeAnyChange) {
  SeededRandom other_rng(5);
  const TestAccount stranger = TestAccount::make(other_rng);
  EncryptedVaultContainer tampered = two;
  tampered.ciphertext[5] = tampered.ciphertext[5] == 'A' ? 'B' : 'A';
  EncryptedVaultContainer empty = two;
  empty.ciphertext.clear();
  EncryptedVaultContainer not_a_vault = account.shell;
  {
    auto payload = crypto::encrypt_vault_bytes(crypto::as_bytes(std::string_view("[1,2,3]")), account.key, rng);
    not_a_vault.nonce = payload->nonce;
    not_a_vault.ciphertext = payload->ciphertext;
  }
  const EncryptedVaultContainer bad[] = {stranger.seal(vault_named("x"), other_rng), tampered, empty, not_a_vault};
  const std::string bytes = pemberdax::testing::read_file(path);
  for (const EncryptedVaultContainer& next : bad) {
    auto saved = save_local_vault_checked(path, one, next, SaveMarkerMode::MarkBeforeWrite, account.key, ctx);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(starts_with(saved.error(), "Refusing to store a vault that does not decrypt: "))
        << saved.error().message();
    EXPECT_FALSE(replace_local_vault_if_unchanged(path, bytes, next, account.key, ctx));
    EXPECT_FALSE(create_local_vault_if_absent(folder / "new.db", next, account.key, ctx));
    EXPECT_EQ(pemberdax::testing::read_file(path), bytes);
    EXPECT_FALSE(marker_exists());
    EXPECT_FALSE(fs::exists(folder / "new.db"));
  }
  // Under the right key an altered vault cannot be told from wrong credentials.
  EXPECT_EQ(save_local_vault_checked(path, one, tampered, SaveMarkerMode::Keep, account.key, ctx).error().kind(),
            ErrorKind::wrong_credentials);
}

// Each lock has its own open file description, so two locks within one
// process exclude each other just as two processes do.
TEST_F(VaultFileTest, TwoOpensInOneProcessExcludeEachOther) {
  FileLayer& files = posix_file_layer();
  auto first = files.open_lock_file(vault_lock_path(path));
  auto second = files.open_lock_file(vault_lock_path(path));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(files.lock_exclusive(*first));
  EXPECT_EQ(::flock(second->fd(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  first->close();
  EXPECT_EQ(::flock(second->fd(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(VaultFileTest, LockErrorsAreReported) {
  FaultyLayer faulty;
  faulty.fail_at = Step::open_lock_file;
  auto saved = save_local_vault_keep_marker(path, one, two, account.key, StorageContext{faulty, rng});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error(), "Failed to open vault file lock: ")) << saved.error().message();

  faulty.fail_at = Step::lock_exclusive;
  saved = save_local_vault_keep_marker(path, one, two, account.key, StorageContext{faulty, rng});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error(), "Failed to lock vault file: ")) << saved.error().message();
  EXPECT_EQ(entry_name_on_disk(), "one");
}

// --- two processes ---------------------------------------------------------

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    rd = fds[0], wr = fds[1];
  }
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  void put(char c) const { (void)!::write(wr, &c, 1); }
  char get() const {
    char c = 0;
    return ::read(rd, &c, 1) == 1 ? c : 0;
  }
};

// Runs `body` in a child; the child reports its result's message (empty on
// success) through `out` and exits.
template <class F>
pid_t run_child(const Pipe& out, F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Result<void> r = body();
    const std::string msg = r ? std::string("ok") : r.error().message();
    (void)!::write(out.wr, msg.data(), msg.size());
    ::_exit(0);
  }
  return pid;
}

std::string drain(const Pipe& p) {
  ::close(p.wr);
  const_cast<Pipe&>(p).wr = -1;
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p.rd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(VaultFileTest, SecondProcessWaitsForTheLockThenRefuses) {
  Pipe a_locked, a_go, b_waiting, a_out, b_out;
  const EncryptedVaultContainer three = account.seal(vault_named("three"), rng);

  // A holds the lock until told to go on.
  const pid_t a = run_child(a_out, [&]() -> Result<void> {
    FaultyLayer paused;
    paused.after = [&](Step s, int) {
      if (s == Step::lock_exclusive) a_locked.put('L'), a_go.get();
    };
    return save_local_vault_checked(path, one, two, SaveMarkerMode::Keep, account.key, StorageContext{paused, rng});
  });
  ASSERT_EQ(a_locked.get(), 'L');

  // B saves from the same starting point; it says when it asks for the lock.
  const pid_t b = run_child(b_out, [&]() -> Result<void> {
    FaultyLayer announcing;
    announcing.before = [&](Step s, int) {
      if (s == Step::lock_exclusive) b_waiting.put('W');
    };
    return save_local_vault_checked(path, one, three, SaveMarkerMode::Keep, account.key,
                                    StorageContext{announcing, rng});
  });
  ASSERT_EQ(b_waiting.get(), 'W');
  EXPECT_EQ(entry_name_on_disk(), "one");  // nobody wrote while A holds the lock
  a_go.put('G');

  int status = 0;
  ASSERT_EQ(::waitpid(a, &status, 0), a);
  ASSERT_EQ(::waitpid(b, &status, 0), b);
  EXPECT_EQ(drain(a_out), "ok");
  EXPECT_EQ(drain(b_out), kChangedOnDiskMessage);
  EXPECT_EQ(entry_name_on_disk(), "two");
}

}  // namespace
}  // namespace pemberdax::storage
