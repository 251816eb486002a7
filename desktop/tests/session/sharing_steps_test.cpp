/*
 * Runs the sharing steps that work on an already locked session (key registration, import of a
 * shared entry, pinning of a recipient key) and the command that dismisses a security finding. A
 * test unlocks a vault, runs a step under the session lock, then compares the returned error with
 * the vault in memory, the vault decrypted again from disk and the count of local changes. A
 * successful change must show up in the file, while a refused one must leave the vault and the
 * count as they were.
 */
#include "pemberdax/session/sharing_steps.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pemberdax/crypto/sharing.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::session::testing {
namespace {

namespace fs = std::filesystem;

class SharingStepsTest : public SessionFixture {
 protected:
  // Dereferences vault_key unchecked, so the vault has to be unlocked before this or file_vault()
  // is called.
  crypto::AccountKey key() {
    return with_state([](SessionState& s) { return *s.vault_key; });
  }
  std::uint64_t changes() {
    return with_state([](SessionState& s) { return s.local_change_count; });
  }
  // Reads and decrypts the file again on every call, so what it returns is what was really
  // written, not what the session holds.
  model::Vault file_vault() {
    return storage::decrypt_vault(storage::read_vault_file(vault_path).value(), key()).value();
  }
  bool marker_present() const { return fs::exists(storage::sync_pending_marker_path(vault_path)); }
  // Another writer replaces the file, so the next commit is refused.
  void replace_file_behind_our_back() {
    // ASSERT_TRUE returns from this helper alone; the calling test would run on after a failed
    // write.
    ASSERT_TRUE(storage::write_vault_file_atomic(vault_path, cheap_container(storage::new_empty_vault()).container));
  }
  // The guard lives until f has returned, so the whole step runs under one hold of the session
  // lock. A plain EXPECT is used because ASSERT macros need a function returning void.
  template <class F>
  Result<void> step(F&& f) {
    auto g = session->lock();
    EXPECT_TRUE(g);
    return f(*g);
  }
};

TEST_F(SharingStepsTest, RegisterCreatesTheDerivedKeyPair) {
  unlock_empty();
  const crypto::AccountKey k = key();
  // Derivation depends on the account key alone, so the test can work out the public key that the
  // step has to store.
  const std::string expected = crypto::derive_user_key_pair(k).public_key;
  ASSERT_TRUE(step([&](SessionGuard& g) { return register_share_key_guard(g, k, expected); }));
  ASSERT_TRUE(file_vault().sharing_keypair.has_value());
  EXPECT_EQ(file_vault().sharing_keypair->public_key, expected);
  EXPECT_EQ(changes(), 1u);

  // Again with the same key: nothing changed, so nothing is written and
  // nothing waits to be uploaded.
  const std::string bytes = pemberdax::testing::read_file(vault_path);
  ASSERT_TRUE(step([&](SessionGuard& g) { return register_share_key_guard(g, k, expected); }));
  EXPECT_EQ(changes(), 1u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two encrypted files.
  EXPECT_TRUE(pemberdax::testing::read_file(vault_path) == bytes) << "the vault file was written again";
}

TEST_F(SharingStepsTest, RegisterRefusesAKeyPairThatChanged) {
  model::Vault v = storage::new_empty_vault();
  // Derived from a fresh account key, so its public half differs from the one that this vault's
  // own key yields.
  v.sharing_keypair = crypto::derive_user_key_pair(crypto::generate_account_key());  // from another device
  unlock_with(v);
  const crypto::AccountKey k = key();
  const std::string published = crypto::derive_user_key_pair(k).public_key;
  auto r = step([&](SessionGuard& g) { return register_share_key_guard(g, k, published); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSharingKeyChanged);
  // No counted change and no marker: the refusal leaves nothing to upload.
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(marker_present());
}

TEST_F(SharingStepsTest, EnsureFillsTheSlotEvenWhenTheCommitFails) {
  unlock_empty();
  // Done after the unlock, so the session still holds the container of the earlier file when the
  // step tries to commit.
  replace_file_behind_our_back();
  std::string slot = "old";
  const crypto::AccountKey k = key();
  auto r = step([&](SessionGuard& g) { return ensure_share_keypair_guard(g, slot, k); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), storage::kChangedOnDiskMessage);
  // The slot gets the derived key although the step failed, while the vault in memory stays
  // without a pair. A caller therefore can't take a filled slot as proof that the pair was saved.
  EXPECT_EQ(slot, crypto::derive_user_key_pair(k).public_key);
  with_state([](SessionState& s) { EXPECT_FALSE(s.vault->sharing_keypair.has_value()); });
}

TEST_F(SharingStepsTest, AcceptCommitsOnlyWhatTheImportAccepted) {
  unlock_empty();
  model::InboxItem item;
  item.id = "share-1";
  auto refused = step([&](SessionGuard& g) {
    return accept_shared_entry_guard(g, item, [](model::Vault& v, const model::InboxItem&) -> Result<void> {
      // The import alters the vault it was given before it fails. The session's vault must still
      // be empty afterwards, so a half-done import can't leak into it.
      v.entries.push_back(login("half", "x"));
      return fail("No sharing keypair");
    });
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No sharing keypair");
  with_state([](SessionState& s) { EXPECT_TRUE(s.vault->entries.empty()); });
  EXPECT_FALSE(marker_present());

  ASSERT_TRUE(step([&](SessionGuard& g) {
    return accept_shared_entry_guard(g, item, [](model::Vault& v, const model::InboxItem& it) -> Result<void> {
      // Naming the entry after the item id shows that the step hands its own item on to the
      // import.
      v.entries.push_back(login(it.id, "x"));
      return {};
    });
  }));
  ASSERT_EQ(file_vault().entries.size(), 1u);
  EXPECT_EQ(file_vault().entries[0].name, "share-1");
}

TEST_F(SharingStepsTest, ConfirmPinsTheRecipientKey) {
  unlock_empty();
  auto bad = step([](SessionGuard& g) { return confirm_recipient_key_guard(g, 9, "bob@x.org", "not base64!"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), sharing::kInvalidKeyEncoding);
  EXPECT_EQ(changes(), 0u);

  const std::string bob = crypto::derive_user_key_pair(crypto::generate_account_key()).public_key;
  ASSERT_TRUE(step([&](SessionGuard& g) { return confirm_recipient_key_guard(g, 9, "bob@x.org", bob); }));
  ASSERT_EQ(file_vault().recipient_key_pins.size(), 1u);
  EXPECT_EQ(file_vault().recipient_key_pins[0].public_key, bob);
  EXPECT_EQ(file_vault().recipient_key_pins[0].user_id, 9);
}

TEST_F(SharingStepsTest, DismissFindings) {
  EXPECT_EQ(dismiss_security_finding_cmd(*session, "f").error().message(), "Cofre bloqueado");
  EXPECT_EQ(scheduler.scheduled, 0);

  model::Vault v = storage::new_empty_vault();
  v.security_findings.resize(2);
  // The comma joins both assignments into the one loop body, so the two findings share id and
  // entry; the reason is what tells them apart.
  for (auto& f : v.security_findings) f.id = "dup", f.entry_id = "e";
  v.security_findings[1].reason = "second";
  unlock_with(v);

  auto missing = dismiss_security_finding_cmd(*session, "DUP");  // ids compare exactly
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kFindingNotFound);
  EXPECT_EQ(scheduler.scheduled, 0);

  utc.set(from_unix_seconds(1'900'000'000));
  ASSERT_TRUE(dismiss_security_finding_cmd(*session, "dup"));
  EXPECT_EQ(scheduler.scheduled, 1);
  model::Vault on_disk = file_vault();
  // With two findings under one id, the first match is dismissed and the second is left alone.
  EXPECT_TRUE(on_disk.security_findings[0].dismissed);
  EXPECT_FALSE(on_disk.security_findings[1].dismissed);
  EXPECT_EQ(on_disk.security_findings[0].updated_at, utc.now());
  // A copy, because on_disk is overwritten below.
  const auto first_stamp = on_disk.security_findings[0].version;

  // Dismissing again moves the time and the version on.
  utc.set(from_unix_seconds(1'900'000'100));
  ASSERT_TRUE(dismiss_security_finding_cmd(*session, "dup"));
  on_disk = file_vault();
  EXPECT_EQ(on_disk.security_findings[0].updated_at, utc.now());
  EXPECT_GT(on_disk.security_findings[0].version.counter, first_stamp.counter);
  // Two successful dismissals make two changes; the locked and the not-found calls added none.
  EXPECT_EQ(changes(), 2u);
}

}  // namespace
}  // namespace pemberdax::session::testing
