// The remote-aware unlock, the foreground sync and the replacement of the
// local vault by the cloud copy, against the fake service.

#include <set>

#include "fixture.hpp"
#include "pemberdax/account/foreground_sync.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::account::testing {
namespace {

class UnlockSyncTest : public CloudFixture {};

TEST_F(UnlockSyncTest, WithoutLocalVault) {
  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(login_entry("cloud", "pw"));
  seed_account(std::move(v));
  Device d;
  const std::string path = d.vault_path.string();
  auto no_password = sync_vault_cmd(*d.account, kEmail, std::nullopt, kSecretKey, url(), path, true);
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().message(), "Master password required");
  auto no_force = sync_vault_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), path, false);
  ASSERT_FALSE(no_force);
  EXPECT_EQ(no_force.error().message(), kNoLocalVaultNoPull);
  EXPECT_TRUE(cloud().requests().empty());

  auto forced = sync_vault_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), path, true);
  ASSERT_TRUE(forced) << forced.error().message();
  ASSERT_EQ(forced->entries.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(d.vault_path));
  EXPECT_EQ(count("PUT /api/vault"), 0u);
  EXPECT_TRUE(d.with_state([](auto& s) { return s.unlocked() && !s.sync_pending; }));
}

TEST_F(UnlockSyncTest, LocalCopyProblems) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  auto wrong = remote_aware_unlock(*d.account, kEmail, "Wrong-Password-9!", kSecretKey, url(), d.vault_path, true);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("Failed to unwrap account key")) << wrong.error().message();
  d.account->sync().wait_idle();  // the sign-in worker, left on its own, ends

  // A file that stands in the way has its own kind, whichever path met it;
  // the text keeps the marker a peer reads.
  model::EncryptedVaultContainer torn = m.container;
  torn.nonce = "not base64!";
  auto error_of = [](const auto& r) { return r ? std::optional<Error>() : std::optional<Error>(r.error()); };
  auto unlock = [&] {
    return error_of(remote_aware_unlock(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path, true));
  };
  auto sign_in = [&] {
    return error_of(sync_vault_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string(), false));
  };
  auto garbage = [&] { std::ofstream(d.vault_path) << "{ not a container"; };
  const std::string unreadable = std::string(kLocalVaultBlocked) + std::string(kLocalVaultUnreadable);
  struct Case {
    const char* what;
    std::function<void()> place;
    std::function<std::optional<Error>()> open;
    std::string message;  // empty: any text after the marker
  };
  const Case cases[] = {
      {"garbage, unlocking", garbage, unlock, unreadable},
      {"garbage, signing in", garbage, sign_in, unreadable},
      {"a container that does not decrypt", [&] { ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, torn)); },
       unlock, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.place();
    std::optional<Error> e = c.open();
    d.account->sync().wait_idle();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ErrorKind::local_vault_blocked) << e->message();
    EXPECT_TRUE(e->message().starts_with(kLocalVaultBlocked)) << e->message();
    if (!c.message.empty()) {
      EXPECT_EQ(e->message(), c.message);
    }
  }
}

TEST_F(UnlockSyncTest, ForegroundSyncPushesLocalEdits) {
  crypto::NewVaultMaterial m = seed_account();
  // The commit's background sync held: the push counted is the foreground
  // one's, and nothing but the refused sync may reach the cloud later.
  Device d{Device::held_sync_options()};
  sign_in_unlocked(d, m);
  {
    auto g = d.session->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(session::commit_change(*g, [](model::Vault& v) -> Result<void> {
      v.entries.push_back(login_entry("local", "pw"));
      return {};
    }));
  }
  auto synced = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
  ASSERT_TRUE(synced) << synced.error().message();
  ASSERT_EQ(synced->entries.size(), 1u);
  EXPECT_EQ(count("PUT /api/vault"), 1u);
  EXPECT_FALSE(std::filesystem::exists(storage::sync_pending_marker_path(d.vault_path)));
  auto c = d.with_state([](auto& s) { return *s.vault_container; });
  EXPECT_EQ(c.server_revision, 2u);
  EXPECT_TRUE(*storage::vault_file_unchanged(d.vault_path, c));

  // The file changed by someone else since the unlock: refused, nothing sent.
  cloud().control("DELETE", "requests");
  crypto::NewVaultMaterial other = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, other.container));
  auto refused = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kSyncChangedOnDisk);
  EXPECT_TRUE(cloud().requests().empty());
}

// Another device uploaded; this one syncs with its password. With nothing
// pending it pulls and merges first: a device that changed nothing uploads
// nothing, and one whose vault holds what the server lacks uploads the
// merge once, expecting the revision it pulled.
TEST_F(UnlockSyncTest, ForegroundSyncWithNothingPendingPullsFirst) {
  struct Case {
    const char* what;
    bool local_only_entry;
    std::size_t uploads;
  };
  const Case cases[] = {{"nothing changed here", false, 0}, {"an entry the server lacks", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    model::Vault theirs = m.vault;
    theirs.entries.push_back(login_entry("theirs", "pw-theirs"));
    const crypto::EncryptedPayload up = *crypto::encrypt_vault_document(theirs, m.account_key, system_random());
    cloud().control("POST", "vault",
                    fmt::format(R"({{"email":{},"nonce":{},"ciphertext":{}}})", json_text(kEmail), json_text(up.nonce),
                                json_text(up.ciphertext)));  // revision 2

    crypto::NewVaultMaterial here = m;
    if (c.local_only_entry) {
      here.vault.entries.push_back(login_entry("mine", "pw-mine"));
      const crypto::EncryptedPayload mine = *crypto::encrypt_vault_document(here.vault, m.account_key, system_random());
      here.container.nonce = mine.nonce;
      here.container.ciphertext = mine.ciphertext;
    }
    Device d{Device::held_sync_options()};
    sign_in_unlocked(d, here);
    cloud().control("DELETE", "requests");

    auto synced = sync_vault_cmd(*d.account, kEmail, kPassword, std::nullopt, url(), std::nullopt, false);
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(count("PUT /api/vault"), c.uploads);
    EXPECT_EQ(count("GET /api/vault"), 1u);
    std::set<std::string> names;
    for (const auto& e : synced->entries) names.insert(e.name);
    EXPECT_TRUE(names.contains("theirs"));
    EXPECT_EQ(names.contains("mine"), c.local_only_entry);
    for (const json::Value& put : cloud().requests("PUT /api/vault")) {
      const json::Value body = cloud::testing::parse_json(put.as_object().find("body")->as_string());
      EXPECT_EQ(body.as_object().find("expected_revision")->as_number().as_u64(), 2u);
      EXPECT_EQ(put.as_object().find("status")->as_number().as_u64(), 200u);
    }
    const std::uint64_t revision = 2 + c.uploads;
    d.with_state([&](session::SessionState& s) {
      EXPECT_EQ(s.vault_container->server_revision, revision);
      EXPECT_FALSE(s.sync_pending);
      return 0;
    });
    EXPECT_FALSE(std::filesystem::exists(storage::sync_pending_marker_path(d.vault_path)));
  }
}

TEST_F(UnlockSyncTest, ReplaceFromCloudLeavesABackupThatOpens) {
  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(login_entry("server", "pw"));
  crypto::NewVaultMaterial m = seed_account(std::move(v));
  Device d;
  // A local file of the same account with other content.
  model::Vault local_vault = storage::new_empty_vault();
  local_vault.entries.push_back(login_entry("local only", "pw"));
  crypto::EncryptedPayload p = *crypto::encrypt_vault_document(local_vault, m.account_key, system_random());
  model::EncryptedVaultContainer local = m.container;
  local.nonce = p.nonce;
  local.ciphertext = p.ciphertext;
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, local));
  ASSERT_TRUE(d.store.store_secret_key(kEmail, kSecretKey));

  auto backup = replace_local_vault_from_remote_cmd(*d.account, kEmail, kPassword, url(), d.vault_path.string());
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_TRUE(*backup);
  auto old = storage::read_vault_file(**backup);
  ASSERT_TRUE(old);
  crypto::AccountKey key = *crypto::unlock_account_key(kEmail, kPassword, kSecretKey, *old);
  auto old_vault = storage::decrypt_vault(*old, key);
  ASSERT_TRUE(old_vault);
  ASSERT_EQ(old_vault->entries.size(), 1u);
  EXPECT_EQ(old_vault->entries[0].name, "local only");
  auto now = storage::read_vault_file(d.vault_path);
  ASSERT_TRUE(now);
  EXPECT_EQ(storage::decrypt_vault(*now, key)->entries[0].name, "server");

  // Without a vault file: nothing to back up.
  Device e;
  ASSERT_TRUE(e.store.store_secret_key(kEmail, kSecretKey));
  auto none = replace_local_vault_from_remote_cmd(*e.account, kEmail, kPassword, url(), e.vault_path.string());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(std::filesystem::exists(e.vault_path));
}

TEST_F(UnlockSyncTest, BridgeUnlockWithoutAppReportsTheFailedSignIn) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  d.with_state([&](session::SessionState& s) {
    s.email = std::string(kEmail);
    s.server_url = url();
    s.vault_path = d.vault_path;
    s.secret_key.emplace(kSecretKey);
    return 0;
  });
  cloud().fault(R"({"route":"POST /api/auth/login/start","status":503,"body":"down"})");
  auto r = bridge_unlock_vault(*d.account, false, kPassword);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("503"), std::string::npos) << r.error().message();
  // The local unlock itself was committed.
  EXPECT_TRUE(d.with_state([](auto& s) { return s.unlocked(); }));

  auto again = bridge_unlock_vault(*d.account, false, kPassword);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, kEmail);
  EXPECT_TRUE(d.with_state([](auto& s) { return s.has_cloud_session(); }));
}

TEST_F(UnlockSyncTest, UnlockCloudVaultSyncsAfterTheSignIn) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  ASSERT_TRUE(d.store.store_secret_key(kEmail, kSecretKey));
  auto v = unlock_cloud_vault_cmd(*d.account, kEmail, kPassword, url(), d.vault_path.string());
  ASSERT_TRUE(v) << v.error().message();
  d.account->sync().wait_idle();
  const auto names = d.event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "vault-unlocked");
  EXPECT_EQ(names.back(), "sync-status \"synced\"");
  EXPECT_TRUE(d.with_state([](auto& s) { return s.unlocked() && s.has_cloud_session(); }));
}

}  // namespace
}  // namespace pemberdax::account::testing
