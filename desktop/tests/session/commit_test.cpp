/*
 * Checks that a commit puts a changed vault on disk and that the session takes it over only when
 * the save succeeded. A test unlocks a session with one login, builds the next vault from a copy
 * of the held one, commits it, and then compares the session's state with the file decrypted by
 * the session's key. The fault tests swap the fixture's file_layer for one that fails at a chosen
 * step. They do so before make_session and put the real layer back before the faulty one goes out
 * of scope.
 */
#include "pemberdax/session/commit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "faulty_layer.hpp"
#include "fixture.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::session::testing {
namespace {

namespace fs = std::filesystem;
using storage::testing::FaultyLayer;
using storage::testing::Step;

class CommitTest : public SessionFixture {
 protected:
  // The starting point of the counts below: one entry means the change was not taken, two mean it
  // was.
  model::Vault vault_with_one_login() {
    model::Vault v = storage::new_empty_vault();
    v.entries.push_back(login("mail", "hunter2-long"));
    return v;
  }
  // A copy of the held vault with one more login.
  model::Vault changed_copy(std::string name = "bank") {
    // The copy is made inside with_state and then changed on its own, so the held vault stays as
    // it was until a commit adopts the new one.
    return with_state([&](SessionState& s) {
      model::Vault v = *s.vault;
      // The password takes the number of entries before the new one is added: with one login held,
      // it is "pw-1".
      v.entries.push_back(login(std::move(name), "pw-" + std::to_string(v.entries.size())));
      return v;
    });
  }
  // Takes the session lock for this one call and gives it back on return. A test that already
  // holds a guard calls the commit functions directly.
  Result<void> commit(model::Vault v) {
    auto g = session->lock();
    EXPECT_TRUE(g);
    return unlocked_vault_and_key(*g, std::move(v));
  }
  // What the file holds, decrypted with the session's key.
  model::Vault file_vault() {
    // Reads the file afresh instead of trusting the session's container, so a difference between
    // the two shows up. The session must still hold its key.
    const auto c = storage::read_vault_file(vault_path);
    EXPECT_TRUE(c);
    return with_state([&](SessionState& s) { return storage::decrypt_vault(*c, *s.vault_key).value(); });
  }
  bool marker_present() const { return fs::exists(storage::sync_pending_marker_path(vault_path)); }
};

TEST_F(CommitTest, CommitWritesMarkerAndFileThenAdopts) {
  unlock_with(vault_with_one_login());
  // Moves the clock on after the unlock. Without this, last_activity would equal now even if the
  // commit had not counted as activity.
  mono.advance(std::chrono::seconds(9));
  ASSERT_TRUE(commit(changed_copy()));
  EXPECT_EQ(pemberdax::testing::read_file(storage::sync_pending_marker_path(vault_path)), "pending");
  const model::Vault on_disk = file_vault();
  ASSERT_EQ(on_disk.entries.size(), 2u);
  // Only the new record is stamped, with this device's id and the clock's time.
  EXPECT_EQ(on_disk.entries[1].version.replica_id, "device-" + std::string(kEmail));
  EXPECT_EQ(on_disk.entries[1].updated_at, utc.now());
  // The untouched record keeps its counter of 0, so a save does not make old entries look newly
  // edited.
  EXPECT_EQ(on_disk.entries[0].version.counter, 0u);
  with_state([&](SessionState& s) {
    // The session holds the stamped vault, equal to what was written, and not the unstamped one
    // that was passed in.
    EXPECT_EQ(*s.vault, on_disk);
    EXPECT_EQ(s.vault_container, storage::read_vault_file(vault_path).value());
    EXPECT_EQ(s.local_change_count, 1u);
    EXPECT_TRUE(s.sync_pending);
    EXPECT_EQ(s.last_activity, mono.now());
    EXPECT_EQ(s.plaintext_generation, 0u);
  });
}

TEST_F(CommitTest, WithoutAnEmailStampsAsLocalReplica) {
  unlock_with(vault_with_one_login(), std::nullopt);
  ASSERT_TRUE(commit(changed_copy()));
  EXPECT_EQ(file_vault().entries[1].version.replica_id, kLocalReplica);
  // With no email there is no account to look up, so the device store is not even asked.
  EXPECT_EQ(secrets.device_id_calls, 0);

  // A device store that cannot answer gives the same fallback.
  with_state([](SessionState& s) { s.email = std::string(kEmail); });
  secrets.fail_reads = true;
  ASSERT_TRUE(commit(changed_copy("third")));
  // This is the third entry, added by the second commit; the one at index 1 was stamped by the
  // first.
  EXPECT_EQ(file_vault().entries[2].version.replica_id, kLocalReplica);
}

TEST_F(CommitTest, RefusesWithoutPathContainerOrKey) {
  struct Case {
    std::function<void(SessionState&)> remove;
    std::string_view text;
  };
  const Case cases[] = {
      {[](SessionState& s) { s.vault_path.reset(); }, kVaultNotOpen},
      {[](SessionState& s) { s.vault_container.reset(); }, kContainerNotLoaded},
      {[](SessionState& s) { s.vault_key.reset(); }, kKeyNotLoaded},
  };
  for (const Case& c : cases) {
    // Each case takes a part out of the session, so the next one needs a whole session again.
    session = make_session();
    unlock_with(vault_with_one_login());
    // Built while the session is still complete, so that the refusal comes from the commit and not
    // from making the change.
    const model::Vault next = changed_copy();
    with_state(c.remove);
    auto r = commit(next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // The check comes before the first write: a refused commit leaves no marker that would
    // announce a change to sync.
    EXPECT_FALSE(marker_present());
  }
}

TEST_F(CommitTest, FileReplacedByAnotherWriterIsNotOverwritten) {
  unlock_with(vault_with_one_login());
  // Another program writes its own vault to the path.
  const crypto::NewVaultMaterial other = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(vault_path, other.container));
  const std::string theirs = pemberdax::testing::read_file(vault_path);

  const auto before = with_state([](SessionState& s) { return *s.vault_container; });
  auto r = commit(changed_copy());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), storage::kChangedOnDiskMessage);
  EXPECT_EQ(pemberdax::testing::read_file(vault_path), theirs);
  // The comparison with the file comes before the marker is written, so a save that was refused
  // leaves nothing pending.
  EXPECT_FALSE(marker_present());
  with_state([&](SessionState& s) {
    EXPECT_EQ(*s.vault_container, before);
    EXPECT_EQ(s.vault->entries.size(), 1u);
    EXPECT_EQ(s.local_change_count, 0u);
    EXPECT_FALSE(s.sync_pending);
  });
}

TEST_F(CommitTest, HeldRecipientPinsAreMergedIntoTheChange) {
  model::Vault v = vault_with_one_login();
  unlock_with(v);
  const std::string key_a = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // Pins the key in the held vault only, in memory. The commit is what brings it to the file.
  with_state([&](SessionState& s) { ASSERT_TRUE(sharing::pin_recipient_key(*s.vault, 7, "p@x.org", key_a)); });
  model::Vault next = changed_copy();
  next.recipient_key_pins.clear();  // the change lost the pin; the commit keeps it
  ASSERT_TRUE(commit(next));
  ASSERT_EQ(file_vault().recipient_key_pins.size(), 1u);
  EXPECT_EQ(file_vault().recipient_key_pins[0].public_key, key_a);
}

// Every step of the save failing on each of its first calls: either the
// commit succeeds, or it fails with the session untouched, the old file in
// place and no temporary file left. The marker is on disk whenever the
// vault file is replaced.
TEST_F(CommitTest, EveryFileFaultLeavesSessionAndFileSound) {
  const Step steps[] = {Step::create_directories, Step::exists,         Step::open_read,
                        Step::read_all,           Step::create_new,     Step::create_truncate,
                        Step::open_lock_file,     Step::write_all,      Step::sync,
                        Step::lock_exclusive,     Step::rename_replace, Step::sync_directory};
  for (Step step : steps) {
    // A step that runs fewer times than this number never fails, which is why a round may also end
    // in success.
    for (int call = 1; call <= 3; ++call) {
      SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << " call " << call);
      FaultyLayer layer;
      file_layer = &layer;
      // The session is made after file_layer is set, so that it works through the faulty layer.
      session = make_session();
      // A marker left by the round before would make the check at the rename pass without this
      // commit having written one.
      fs::remove(storage::sync_pending_marker_path(vault_path));
      unlock_with(vault_with_one_login());
      const std::string old_bytes = pemberdax::testing::read_file(vault_path);
      const auto old_container = with_state([](SessionState& s) { return *s.vault_container; });
      const model::Vault next = changed_copy();

      bool marker_at_rename = true;
      // Runs just before a step is carried out. It looks at the disk directly and not through the
      // layer, so its own check cannot trip the fault.
      layer.before = [&](Step s, int) {
        if (s == Step::rename_replace && !marker_present()) marker_at_rename = false;
      };
      // Armed only now, so that unlocking and reading the old state are not hit by the fault.
      layer.fail_at = step;
      layer.fail_on_call = call;
      auto r = commit(next);
      layer.before = nullptr;
      EXPECT_TRUE(marker_at_rename);

      // Success is all or nothing too: marker, file and session must show the change together.
      if (r) {
        EXPECT_TRUE(marker_present());
        EXPECT_EQ(file_vault().entries.size(), 2u);
        with_state([](SessionState& s) { EXPECT_EQ(s.local_change_count, 1u); });
      } else {
        EXPECT_EQ(pemberdax::testing::read_file(vault_path), old_bytes);
        with_state([&](SessionState& s) {
          EXPECT_EQ(*s.vault_container, old_container);
          EXPECT_EQ(s.vault->entries.size(), 1u);
          EXPECT_EQ(s.local_change_count, 0u);
          EXPECT_FALSE(s.sync_pending);
        });
        // The old file must also still open with the session's key; equal bytes alone would not
        // show that the key had stayed.
        EXPECT_EQ(file_vault().entries.size(), 1u);
      }
      for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
      // Puts the real layer back before layer goes out of scope at the end of the round.
      file_layer = &storage::posix_file_layer();
    }
  }
}

// A full disk, a read-only folder or a refusal reach the page as a kind it
// puts in the person's words, with the system's text kept for the details;
// a vault with no cloud account never speaks of a sync marker.
TEST_F(CommitTest, StorageFailuresCarryAKindThePersonCanActOn) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOSPC, ErrorKind::storage_full},
      {EDQUOT, ErrorKind::storage_full},
      {EROFS, ErrorKind::storage_read_only},
      {EACCES, ErrorKind::storage_denied},
      {EPERM, ErrorKind::storage_denied},
      {ENOENT, ErrorKind::storage_missing},
      {EIO, ErrorKind::io},
  };
  // The marker's creation, the lock file, the marker's and the vault's bytes.
  const std::pair<Step, int> steps[] = {
      {Step::create_truncate, 1}, {Step::open_lock_file, 1}, {Step::write_all, 1}, {Step::write_all, 2}};
  for (const Case& c : cases) {
    for (const auto& [step, call] : steps) {
      for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "errno " << c.err << " step " << static_cast<int>(step) << " call " << call
                                          << (signed_in ? " signed in" : " local"));
        FaultyLayer layer;
        file_layer = &layer;
        session = make_session();
        unlock_with(vault_with_one_login());
        if (signed_in) sign_in();
        layer.fail_at = step;
        layer.fail_on_call = call;
        layer.fail_errno = c.err;
        auto r = commit(changed_copy());
        // Restored before the first assertion, because a failed ASSERT leaves the test at once and
        // file_layer would point at a destroyed object.
        file_layer = &storage::posix_file_layer();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        // Only the end is compared: the words before it tell which step failed, and the system's
        // text closes the message.
        EXPECT_TRUE(r.error().message().ends_with(storage::io_error_from_errno(c.err).message()))
            << r.error().message();
        // The first write is the marker's and the second the vault's, so write_all on call 2 is
        // not a marker step.
        const bool marker_step = step == Step::create_truncate || (step == Step::write_all && call == 1);
        // This holds even when the marker's own step failed: a local vault reports the error
        // without naming the marker.
        if (!signed_in) {
          EXPECT_EQ(r.error().message().find("sync marker"), std::string::npos) << r.error().message();
        } else if (marker_step) {
          // The marker's own step failed: a signed-in vault says so.
          EXPECT_NE(r.error().message().find("sync marker"), std::string::npos) << r.error().message();
        }
      }
    }
  }
}

// A pending-sync marker that is a link is never followed: the save fails
// naming the marker and the link (not the vault file), its target keeps its
// bytes, and the vault file stays as it was.
TEST_F(CommitTest, AMarkerThatIsALinkIsNamedAndNeverFollowed) {
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "local");
    session = make_session();
    unlock_with(vault_with_one_login());
    if (signed_in) sign_in();
    const fs::path marker = storage::sync_pending_marker_path(vault_path);
    const fs::path target = vault_path.parent_path() / "elsewhere.txt";
    { std::ofstream(target) << "not ours"; }
    // A link cannot be created over an existing name, so a marker already there has to go first.
    fs::remove(marker);
    fs::create_symlink(target, marker);
    const std::string before = pemberdax::testing::read_file(vault_path);
    auto r = commit(changed_copy());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::link_in_the_way);
    // Unlike the storage failures above, a link is reported with the marker's path for a local
    // vault too, since the person has to find and remove it.
    EXPECT_EQ(r.error().message(), "Failed to write the sync-pending marker " + marker.string() +
                                       ": it is a link, and links are never followed");
    EXPECT_EQ(pemberdax::testing::read_file(target), "not ours");
    // The link itself stays as well: the save neither replaces it nor deletes it.
    EXPECT_TRUE(fs::is_symlink(marker));
    EXPECT_EQ(pemberdax::testing::read_file(vault_path), before);
    fs::remove(marker);
    fs::remove(target);
  }
}

TEST_F(CommitTest, CommitChangeEditsACopyOnly) {
  unlock_with(vault_with_one_login());
  auto g = session->lock();
  ASSERT_TRUE(g);
  // Empties the vault and then fails. The held vault still has its entry afterwards, so the edit
  // worked on a copy that was dropped.
  auto refused = commit_change(*g, [](model::Vault& v) -> Result<void> {
    v.entries.clear();
    return fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(g->state().vault->entries.size(), 1u);
  EXPECT_EQ(g->state().local_change_count, 0u);

  // Locks the vault while the guard g stays held; these are two different locks. The edit below
  // would succeed, so the refusal comes from the missing vault alone.
  lock_session_state(g->state());
  auto locked = commit_change(*g, [](model::Vault&) -> Result<void> { return {}; });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), kVaultNotOpen);
}

}  // namespace
}  // namespace pemberdax::session::testing
