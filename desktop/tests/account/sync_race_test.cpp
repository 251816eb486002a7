// A password sync that races the person's saves and the background sync,
// and the sync without a password that a focus of the window asks for.

#include <set>

#include "fixture.hpp"
#include "pemberdax/account/foreground_sync.hpp"
#include "pemberdax/account/password_change.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/save.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::account::testing {
namespace {

std::set<std::string> names_of(const model::Vault& v) {
  std::set<std::string> out;
  for (const model::VaultEntry& e : v.entries) out.insert(e.name);
  return out;
}

class SyncRaceTest : public CloudFixture {
 public:
  // The seam runs `meanwhile` once, on the working thread, at `seam`: by
  // default between an unlock's key derivation and its commit.
  SyncRaceTest()
      : d([this] {
          AccountOptions o = Device::fast_options();
          o.at_seam = [this](Seam at) {
            if (at != seam) return;
            if (auto f = std::exchange(meanwhile, nullptr)) f();
          };
          return o;
        }()) {}

  // The page's save: the held vault with one more entry, sent back whole.
  void save(std::string name) {
    auto held = session::get_unlocked_vault_cmd(*d.session);
    ASSERT_TRUE(held && *held);
    model::Vault page = std::move(**held);
    page.entries.push_back(login_entry(std::move(name), "pw"));
    ASSERT_TRUE(session::save_vault_cmd(*d.session, std::move(page)));
  }
  // The background sync's pass, run here so it lands inside the window.
  // The pass a commit schedules may come at the same moment on a busy
  // machine: the one overtaken is dropped, and a pass after it is applied.
  static void push(Device& on) {
    SyncOutcome outcome = SyncOutcome::dropped;
    for (int pass = 0; pass < 8 && outcome == SyncOutcome::dropped; ++pass) {
      std::optional<SyncJob> job = snapshot_sync_job(*on.account);
      ASSERT_TRUE(job);
      outcome = run_background_sync(*on.account, std::move(*job));
    }
    EXPECT_EQ(outcome, SyncOutcome::applied);
  }
  void push() { push(d); }
  // A change on another device, uploaded by its background pass.
  static void upload_from(Device& other, std::string name) {
    {
      session::SessionGuard g = *other.session->lock();
      ASSERT_TRUE(session::commit_change(g, [&](model::Vault& v) -> Result<void> {
        v.entries.push_back(login_entry(std::move(name), "pw"));
        return {};
      }));
    }
    push(other);
  }
  std::set<std::string> shown() {
    auto held = session::get_unlocked_vault_cmd(*d.session);
    return held && *held ? names_of(**held) : std::set<std::string>{};
  }
  std::set<std::string> in_file() {
    auto c = storage::read_vault_file(d.vault_path);
    if (!c) return {};
    auto key = crypto::unlock_account_key(kEmail, kPassword, kSecretKey, *c);
    if (!key) return {};
    auto v = storage::decrypt_vault(*c, *key);
    return v ? names_of(*v) : std::set<std::string>{};
  }

  Seam seam = Seam::unlock_derived;
  std::function<void()> meanwhile;
  Device d;
};

// What the session learns while a password sync derives its key is never
// overwritten by the copy the derivation started from.
TEST_F(SyncRaceTest, WorkDoneDuringTheDerivationIsKeptAndShown) {
  struct Case {
    const char* what;
    bool save_before;  // a save whose push has not run yet
    bool save_during;
    bool push_during;
  };
  const Case cases[] = {
      {"a save", false, true, false},
      {"a save and its background push", false, true, true},
      {"the background push of an earlier save", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    d.account->sync().wait_idle();
    sign_in_unlocked(d, m);
    std::set<std::string> expected;
    if (c.save_before) {
      save("before");
      expected.insert("before");
    }
    if (c.save_during) expected.insert("during");
    meanwhile = [&] {
      if (c.save_during) save("during");
      if (c.push_during) push();
    };

    auto synced = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
    EXPECT_FALSE(meanwhile);  // the seam ran
    EXPECT_TRUE(synced) << synced.error().message();
    if (synced) {
      EXPECT_EQ(names_of(*synced), expected);
    }
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(in_file(), expected);
    // The session holds what the file holds: the next save and sync go through.
    EXPECT_TRUE(
        d.with_state([&](auto& s) { return *storage::vault_file_unchanged(d.vault_path, *s.vault_container); }));
    save("after");
    expected.insert("after");
    auto again = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
    EXPECT_TRUE(again) << again.error().message();
    if (again) {
      EXPECT_EQ(names_of(*again), expected);
    }
    d.account->sync().wait_idle();
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(in_file(), expected);
    session::SessionGuard g = *d.session->lock();
    session::lock_session_state(g.state());
  }
}

// While a password sync is at the cloud, another device uploads and this
// device's background pass merges that in and applies it: the sync's own
// answer, from an older server revision, does not replace it.
TEST_F(SyncRaceTest, AnOlderSyncAnswerNeverReplacesANewerPass) {
  crypto::NewVaultMaterial m = seed_account();
  sign_in_unlocked(d, m);
  save("ours");
  Device other;
  sign_in_unlocked(other, m);
  seam = Seam::sync_fetched;
  meanwhile = [&] {
    upload_from(other, "theirs");
    push(d);
  };
  auto synced = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
  EXPECT_FALSE(meanwhile);
  ASSERT_TRUE(synced) << synced.error().message();
  const std::set<std::string> both{"ours", "theirs"};
  EXPECT_EQ(names_of(*synced), both);
  EXPECT_EQ(shown(), both);
  EXPECT_EQ(in_file(), both);
}

// The master password changed in another window while a sync derived its
// key from the old one: the copy is not put back, and the old password,
// tried again on what the session holds now, is refused.
TEST_F(SyncRaceTest, APasswordChangedDuringTheDerivationIsCheckedAgain) {
  constexpr std::string_view kNewPassword = "Another-Horse-77!";
  crypto::NewVaultMaterial m = seed_account();
  sign_in_unlocked(d, m);
  save("kept");
  push();  // nothing left for the scheduled pass to send beside the change
  meanwhile = [&] {
    auto changed = change_master_password(*d.account, kEmail, kPassword, kNewPassword, kSecretKey, url());
    ASSERT_TRUE(changed) << changed.error().message();
  };
  auto old_password = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
  EXPECT_FALSE(meanwhile);
  ASSERT_FALSE(old_password);
  EXPECT_EQ(old_password.error().kind(), ErrorKind::wrong_credentials) << old_password.error().message();
  EXPECT_EQ(shown(), std::set<std::string>{"kept"});
  EXPECT_TRUE(d.with_state([&](auto& s) { return *storage::vault_file_unchanged(d.vault_path, *s.vault_container); }));
  auto new_password = sync_vault_cmd(*d.account, kEmail, kNewPassword, std::nullopt, url(), std::nullopt, false);
  ASSERT_TRUE(new_password) << new_password.error().message();
  EXPECT_EQ(names_of(*new_password), std::set<std::string>{"kept"});
}

// A change uploaded by another device comes in through the sync a focus of
// the window asks for, which has no password: the held key does the pull.
TEST_F(SyncRaceTest, SyncWithoutPasswordPullsWithTheHeldKey) {
  crypto::NewVaultMaterial m = seed_account();
  sign_in_unlocked(d, m);
  // A pass now leaves a remembered server revision that is still fresh.
  push();
  ASSERT_TRUE(d.with_state([](auto& s) { return s.known_server_revision == 1u; }));

  Device other;
  sign_in_unlocked(other, m);
  upload_from(other, "from the other device");

  cloud().control("DELETE", "requests");
  auto focused = sync_vault_cmd(*d.account, kEmail, std::nullopt, std::nullopt, url(), std::nullopt, false);
  ASSERT_TRUE(focused) << focused.error().message();
  EXPECT_EQ(names_of(*focused), std::set<std::string>{"from the other device"});
  EXPECT_EQ(shown(), std::set<std::string>{"from the other device"});
  EXPECT_EQ(in_file(), std::set<std::string>{"from the other device"});
  EXPECT_EQ(count("PUT /api/vault"), 0u);  // a pull: nothing of ours to send

  // Nothing is opened without the password: a locked vault, or one held
  // for another account or file, still asks for it and sends nothing.
  cloud().control("DELETE", "requests");
  const std::string other_path = (d.dir.path() / "other.db").string();
  auto other_file = sync_vault_cmd(*d.account, kEmail, std::nullopt, std::nullopt, url(), other_path, false);
  ASSERT_FALSE(other_file);
  EXPECT_EQ(other_file.error().message(), session::kMasterPasswordRequired);
  auto other_account =
      sync_vault_cmd(*d.account, "bob@example.com", std::nullopt, std::nullopt, url(), std::nullopt, false);
  ASSERT_FALSE(other_account);
  EXPECT_EQ(other_account.error().message(), session::kMasterPasswordRequired);
  ASSERT_TRUE(session::lock_vault_cmd(*d.session));
  auto locked = sync_vault_cmd(*d.account, kEmail, std::nullopt, std::nullopt, url(), std::nullopt, false);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), session::kMasterPasswordRequired);
  EXPECT_TRUE(cloud().requests().empty());
}

// A password sync that a lock cut off says so with the lock's kind,
// whichever step met the lock: the unlock it begins with, or the apply.
TEST_F(SyncRaceTest, APasswordSyncALockEndedSaysSo) {
  for (Seam at : {Seam::unlock_derived, Seam::sync_fetched}) {
    SCOPED_TRACE(static_cast<int>(at));
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    d.account->sync().wait_idle();
    sign_in_unlocked(d, m);
    seam = at;
    meanwhile = [&] { ASSERT_TRUE(session::lock_vault_cmd(*d.session)); };
    auto synced = sync_vault_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string(), false);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), kLockedDuringCloudSync);
    EXPECT_EQ(synced.error().kind(), ErrorKind::locked);
    EXPECT_FALSE(meanwhile);  // the lock ran
    d.account->sync().wait_idle();
  }
}

}  // namespace
}  // namespace pemberdax::account::testing
