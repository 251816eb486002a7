// Signing in, creating an account and signing out against the fake service.

#include "pemberdax/account/login.hpp"

#include "fixture.hpp"
#include "pemberdax/account/backups.hpp"
#include "pemberdax/account/foreground_sync.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/save.hpp"

namespace pemberdax::account::testing {
namespace {

// Runs sign-in, first sync, registration and sign-out against the fixture's fake cloud, then looks
// for the effects in the session state, the device's credential store and the vault file. A test
// seeds the server account where one must exist beforehand, builds a Device and calls the command
// on it. Background sync works beside the test, so wait_idle comes before upload counts and sync
// events are read. The refusal cases check what was left behind as well as the error.
class LoginTest : public CloudFixture {
 public:
  // The entry exists on the server alone, so finding it on a device proves that the vault was
  // downloaded.
  static void seed_account_with_one_login() {
    model::Vault v = storage::new_empty_vault();
    v.entries.push_back(login_entry("mail", "from-the-cloud"));
    seed_account(std::move(v));
  }
};

TEST_F(LoginTest, LoginThenLogout) {
  seed_account();
  Device d;
  // The login below passes no secret key, so the key has to be in the store before the call.
  ASSERT_TRUE(d.store.store_secret_key(kEmail, kSecretKey));
  ASSERT_TRUE(login_user_cmd(*d.account, kEmail, kPassword, std::nullopt, url()));
  EXPECT_TRUE(d.with_state([](auto& s) { return s.has_cloud_session() && s.secret_key && s.last_cloud_auth_at; }));
  EXPECT_TRUE(*load_access_token_for(*d.account, kEmail, url()));
  EXPECT_TRUE(*load_refresh_token_for(*d.account, kEmail, url()));
  // A plain login opens no vault, so it raises no "vault-unlocked" event as login_and_sync does.
  EXPECT_TRUE(d.event_names().empty());

  ASSERT_TRUE(logout_cmd(*d.account));
  // Signing out drops the session's own copy of the secret key. Both generations stand at exactly
  // 1 after one login and one logout.
  EXPECT_TRUE(d.with_state([](auto& s) {
    return !s.has_cloud_session() && !s.secret_key && s.auth_generation == 1 && s.plaintext_generation == 1;
  }));
  EXPECT_FALSE(*d.store.load_stored_access_token(kEmail));
  EXPECT_FALSE(*d.store.load_stored_refresh_token(kEmail));
  // The stored secret key outlives the tokens, so a later login on this device can again leave the
  // key out.
  EXPECT_TRUE(*d.store.load_stored_secret_key(kEmail));
  ASSERT_TRUE(logout_cmd(*d.account));  // signed out already: nothing to do
}

TEST_F(LoginTest, RefusedLoginsStoreNothing) {
  seed_account();
  Device d;
  auto wrong = login_user_cmd(*d.account, kEmail, "Wrong-Password-1!", kSecretKey, url());
  ASSERT_FALSE(wrong);
  // No key is passed and none was stored for this address, so the refusal is about the missing key
  // rather than the password.
  auto missing = login_user_cmd(*d.account, "nobody@example.com", kPassword, std::nullopt, url());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Este dispositivo ainda nao tem a Secret Key salva"));
  EXPECT_FALSE(d.with_state([](auto& s) { return s.has_cloud_session(); }));
  EXPECT_FALSE(*d.store.load_stored_access_token(kEmail));
}

TEST_F(LoginTest, LoginAndSyncCreatesTheVaultFileAndSyncsOnce) {
  seed_account_with_one_login();
  Device d;
  auto out = login_and_sync(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string());
  ASSERT_TRUE(out) << out.error().message();
  // The vault path was empty before the call, so there was nothing to copy aside.
  EXPECT_FALSE(out->backup_path);
  ASSERT_EQ(out->vault.entries.size(), 1u);
  EXPECT_EQ(out->vault.entries[0].password, "from-the-cloud");
  EXPECT_TRUE(std::filesystem::exists(d.vault_path));
  EXPECT_TRUE(d.with_state([](auto& s) { return s.unlocked() && s.has_cloud_session() && !s.sync_pending; }));
  d.account->sync().wait_idle();
  const auto names = d.event_names();
  ASSERT_FALSE(names.empty());
  // The first and last events are pinned; the statuses between them may vary.
  EXPECT_EQ(names.front(), "vault-unlocked");
  EXPECT_EQ(names.back(), "sync-status \"synced\"");
  EXPECT_EQ(count("PUT /api/vault"), 0u);  // nothing local to push
}

// A device that just signed in holds what the server holds: what the page
// does next without changing anything (saving its copy back, a step that
// finds the sharing pair there already) and the person's syncs, with the
// held key or the password again, upload nothing; a real change does.
TEST_F(LoginTest, SyncsAfterSignInUploadOnlyAChange) {
  seed_account_with_one_login();
  Device d;
  auto opened = login_and_sync_vault_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string());
  ASSERT_TRUE(opened) << opened.error().message();
  d.account->sync().wait_idle();
  // Reads the revision from the fake's own state instead of asking a client. Index 0 is enough
  // because this test seeds a single account.
  const auto revision_on_server = [] {
    const json::Value state = cloud().control_json("GET", "state");
    const json::Value& account = state.as_object().find("accounts")->as_array().at(0);
    return account.as_object().find("vault")->as_object().find("revision")->as_number().as_u64();
  };
  ASSERT_EQ(revision_on_server(), 1u);
  // Encryption draws a fresh nonce, so even a rewrite of unchanged contents would show up in these
  // bytes.
  const std::string file_before = pemberdax::testing::read_file(d.vault_path);
  using Step = std::function<Result<void>()>;
  // The steps share one device and each runs twice, so three steps make six syncs in a row, and
  // after the sixth the revision must still be 1.
  const std::pair<const char*, Step> no_change[] = {
      {"nothing", [] { return Result<void>{}; }},
      {"the page saves its copy back",
       [&]() -> Result<void> {
         // The vault is passed without being moved from, because this step runs a second time with
         // the same copy.
         PDX_TRY_VOID(session::save_vault_cmd(*d.session, *opened, std::nullopt));
         return {};
       }},
      {"a commit that finds nothing to do",
       [&]() -> Result<void> {
         // The guard lives as long as the lambda, so the session is unlocked again before the sync
         // that follows.
         auto g = d.session->lock();
         if (!g) return std::unexpected(g.error());
         return session::commit_change(*g, [](model::Vault&) -> Result<void> { return {}; });
       }},
  };
  for (const auto& [what, step] : no_change) {
    // Without a password the sync works with the key the session holds; with one, it is given the
    // password again.
    for (const bool with_password : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, password {}", what, with_password));
      ASSERT_TRUE(step());
      std::optional<std::string_view> password;
      if (with_password) password = kPassword;
      auto synced = sync_vault_cmd(*d.account, kEmail, password, std::nullopt, url(), std::nullopt, with_password);
      ASSERT_TRUE(synced) << synced.error().message();
      d.account->sync().wait_idle();
      EXPECT_EQ(count("PUT /api/vault"), 0u);
      EXPECT_EQ(revision_on_server(), 1u);
      EXPECT_TRUE(pemberdax::testing::read_file(d.vault_path) == file_before) << "the vault file was written";
      // A leftover marker would claim that this device still has something to upload.
      EXPECT_FALSE(std::filesystem::exists(storage::sync_pending_marker_path(d.vault_path)));
    }
  }
  {
    // The inner block releases the session lock before sync_vault_cmd is called.
    auto g = d.session->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(session::commit_change(*g, [](model::Vault& vault) -> Result<void> {
      vault.entries.push_back(login_entry("bank", "made-here"));
      return {};
    }));
  }
  auto synced = sync_vault_cmd(*d.account, kEmail, std::nullopt, std::nullopt, url(), std::nullopt, false);
  ASSERT_TRUE(synced) << synced.error().message();
  d.account->sync().wait_idle();
  // These are lower bounds because the commit also schedules a background pass, which may upload
  // beside the explicit sync.
  EXPECT_GE(count("PUT /api/vault"), 1u);
  EXPECT_GT(revision_on_server(), 1u);
}

TEST_F(LoginTest, LocalVaultOfAnotherAccountIsCopiedAsideFirst) {
  seed_account();
  Device d;
  // This is a well-formed vault, but its account is not the one signing in.
  crypto::NewVaultMaterial bob = cheap_container(storage::new_empty_vault(), "bob@example.com");
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, bob.container));
  const std::string before = pemberdax::testing::read_file(d.vault_path);
  auto out = login_and_sync(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string());
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->backup_path);
  EXPECT_EQ(out->backup_path->parent_path(), d.vault_path.parent_path());
  EXPECT_TRUE(out->backup_path->filename().string().starts_with("vault.db.backup-"));
  // The backup must match the old file byte for byte, since the path itself now holds the
  // downloaded vault.
  EXPECT_EQ(pemberdax::testing::read_file(*out->backup_path), before);
  EXPECT_NE(pemberdax::testing::read_file(d.vault_path), before);
}

TEST_F(LoginTest, GarbageAtTheVaultPathIsCopiedAsideFirst) {
  seed_account();
  Device d;
  { std::ofstream(d.vault_path) << "not a vault"; }
  // The temporary stream closed at the end of its statement, so the login finds the complete text
  // on disk.
  auto out = login_and_sync(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string());
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->backup_path);
  EXPECT_EQ(pemberdax::testing::read_file(*out->backup_path), "not a vault");
  // The path must now parse as a vault container, which the old text could not.
  EXPECT_TRUE(storage::read_vault_file(d.vault_path));
}

TEST_F(LoginTest, RegisterCreatesAccountFileAndSignIn) {
  Device d;
  auto reply = register_user_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string(), false, true);
  ASSERT_TRUE(reply) << reply.error().message();
  // The reply hands back the secret key that the caller supplied.
  EXPECT_EQ(*reply, kSecretKey);
  EXPECT_TRUE(std::filesystem::exists(d.vault_path));
  EXPECT_TRUE(d.with_state([](auto& s) { return s.unlocked() && s.has_cloud_session() && s.vault->entries.empty(); }));
  EXPECT_TRUE(*d.store.load_stored_secret_key(kEmail));
}

// A vault file at the path is found before any request: the server never
// makes the account the program would then refuse to keep.
TEST_F(LoginTest, RegisterBesideALocalVaultAsksTheServerNothing) {
  Device d;
  // This registration supplies a real vault file, which the first pass below copies to another
  // device.
  ASSERT_TRUE(register_user_cmd(*d.account, kEmail, kPassword, kSecretKey, url(), d.vault_path.string(), false, true));
  for (const bool garbage : {false, true}) {
    Device other;
    if (garbage) {
      std::ofstream(other.vault_path) << "not a vault";
    } else {
      std::filesystem::copy_file(d.vault_path, other.vault_path);
    }
    const std::string before = pemberdax::testing::read_file(other.vault_path);
    // The count already includes the registration above, so each pass compares against its own
    // starting number.
    const std::size_t registrations = count("POST /api/auth/register");
    auto again = register_user_cmd(*other.account, "carol@example.com", kPassword, kSecretKey, url(),
                                   other.vault_path.string(), true, false);
    ASSERT_FALSE(again) << garbage;
    EXPECT_EQ(again.error().message(), kLocalVaultExistsAtRegistration);
    EXPECT_EQ(again.error().kind(), ErrorKind::vault_exists);
    EXPECT_EQ(count("POST /api/auth/register"), registrations) << garbage;
    EXPECT_EQ(pemberdax::testing::read_file(other.vault_path), before);
    EXPECT_FALSE(other.with_state([](auto& s) { return s.has_cloud_session() || s.unlocked(); }));
    EXPECT_FALSE(*other.store.load_stored_secret_key("carol@example.com"));
  }
  // The account was never made: signing in to it fails.
  Device third;
  // Password and key are both supplied, so the refusal cannot come from this device lacking a
  // stored key.
  EXPECT_FALSE(login_user_cmd(*third.account, "carol@example.com", kPassword, kSecretKey, url()));
}

}  // namespace
}  // namespace pemberdax::account::testing
