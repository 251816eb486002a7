// Changing the master password against the fake service: the server takes
// the new password and refuses the old, the file opens only with the new,
// a lost reply is settled by the server's copy, a server that moved on is
// synced first.

#include "pemberdax/account/password_change.hpp"

#include "fixture.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::account::testing {
namespace {

// Drives change_master_password through success, lost replies, conflicts and a vault with no cloud
// session, and calls rekey_local_vault directly for a file that changed underneath it. Results are
// judged from outside the command: the file is read and unlocked again, and a separate client
// tries to log in. Signed-in tests seed the account, sign the device in with the same key
// material, and set a fault just before the change. Request counts then show how many attempts
// were made.
inline constexpr std::string_view kNewPassword = "Brand-New-Secret-77!";

class PasswordChangeTest : public CloudFixture {
 public:
  // Unlocks the file on disk and ignores what the session holds. An unreadable file also gives
  // false, so a refusal means most next to a check that another password opens it.
  static bool opens_with(const std::filesystem::path& path, std::string_view password) {
    auto c = storage::read_vault_file(path);
    return c && crypto::unlock_account_key(kEmail, password, kSecretKey, *c).has_value();
  }
  // Logs in as a separate device, leaving the tested device's session alone. Any failure gives
  // false, not just a refused password.
  static bool server_accepts(std::string_view password) {
    cloud::ApiClient client(url());
    return client.api_login(kEmail, password, kSecretKey, "probe-device", "probe").has_value();
  }
  // Commits through the session as a normal edit does. The guard ends with the function, so the
  // caller may sync or change the password right after it.
  static void add_entry(Device& d, std::string name) {
    auto g = d.session->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(session::commit_change(*g, [&](model::Vault& v) -> Result<void> {
      v.entries.push_back(login_entry(name, "pw-" + name));
      return {};
    }));
  }
  // Sorting makes the comparison independent of the order in which a merge leaves the entries.
  static std::vector<std::string> entry_names(const model::Vault& v) {
    std::vector<std::string> out;
    for (const auto& e : v.entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the server holds, opened with the account key.
  static model::Vault server_vault(const crypto::AccountKey& key) {
    cloud::ApiClient client(url());
    // The token is issued by the fixture, so this works whichever password the server accepts at
    // the moment.
    client.set_access_token(issue_tokens().first);
    auto c = client.api_download_vault_fwd();
    // The ASSERT macros need a function returning void, so failures here are recorded and an empty
    // vault is returned.
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    // The account key from before a password change still opens the vault after it, because the
    // change wraps that same key anew.
    auto v = storage::decrypt_vault(*c, key);
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::move(*v) : model::Vault{};
  }
};

TEST_F(PasswordChangeTest, SignedInChangeMovesServerAndFile) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  auto r = change_master_password(*d.account, kEmail, kPassword, kNewPassword, kSecretKey, url());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->sign_in_again);
  EXPECT_TRUE(opens_with(d.vault_path, kNewPassword));
  EXPECT_FALSE(opens_with(d.vault_path, kPassword));
  EXPECT_TRUE(server_accepts(kNewPassword));
  EXPECT_FALSE(server_accepts(kPassword));
  auto c = d.with_state([](auto& s) { return *s.vault_container; });
  // The seeded vault is revision 1 and the password change stores the next one, so the session
  // must have learned 2.
  EXPECT_EQ(c.server_revision, 2u);
  // If the held container and the file differed, a later save would take the file for another
  // writer's work.
  EXPECT_TRUE(*storage::vault_file_unchanged(d.vault_path, c));
  EXPECT_EQ(count("POST /api/auth/password/step-up/finish"), 1u);
}

TEST_F(PasswordChangeTest, LostReplyAfterTheChangeRekeysAndAsksForSignIn) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  // The server carries out the change but its reply never arrives, so the client sees a failure
  // although the password is new.
  cloud().fault(R"({"route":"PUT /api/auth/password","apply":true,"drop":true})");
  auto r = change_master_password(*d.account, kEmail, kPassword, kNewPassword, kSecretKey, url());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->sign_in_again);
  EXPECT_TRUE(opens_with(d.vault_path, kNewPassword));
  EXPECT_TRUE(server_accepts(kNewPassword));
  EXPECT_FALSE(d.with_state([](auto& s) { return s.has_cloud_session(); }));
  EXPECT_FALSE(*d.store.load_stored_access_token(kEmail));
  // One request is enough: the server's copy showed that the change had happened, so it was not
  // sent again.
  EXPECT_EQ(count("PUT /api/auth/password"), 1u);
}

TEST_F(PasswordChangeTest, LostReplyWithoutEffectIsTriedOnceMore) {
  crypto::NewVaultMaterial m = seed_account();
  Device d;
  sign_in_unlocked(d, m);
  // Without "apply" the dropped request has no effect, and two drops cover the first attempt and
  // its retry.
  cloud().fault(R"({"route":"PUT /api/auth/password","drop":true,"times":2})");
  auto r = change_master_password(*d.account, kEmail, kPassword, kNewPassword, kSecretKey, url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Password update result unknown after retry: ")) << r.error().message();
  // The retry goes through its own step-up, hence two finishes for two attempts.
  EXPECT_EQ(count("POST /api/auth/password/step-up/finish"), 2u);
  // The file keeps the old password as the server does; rekeying it here would leave the two
  // needing different passwords.
  EXPECT_TRUE(opens_with(d.vault_path, kPassword));
  EXPECT_TRUE(server_accepts(kPassword));
}

// The server moved on since this device's last sync: the change syncs,
// goes through, and both devices' edits are in what the server holds.
TEST_F(PasswordChangeTest, ServerMovedOnIsSyncedAndTheChangeGoesThrough) {
  struct Case {
    const char* what;
    bool other_device_uploads;
    bool edit_here_unsynced;
    const char* fault;  // on the password update, or none
  };
  const Case cases[] = {
      {"another device uploaded", true, false, nullptr},
      {"another device uploaded, an edit here not yet sent", true, true, nullptr},
      {"the server answers one conflict", false, false, R"({"route":"PUT /api/auth/password","conflict":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case seeds the same account again, so the server has to start empty.
    cloud().reset();
    crypto::NewVaultMaterial m = seed_account();
    Device here(Device::held_sync_options());
    Device other(Device::held_sync_options());
    sign_in_unlocked(here, m);
    sign_in_unlocked(other, m);
    std::vector<std::string> expected;
    if (c.other_device_uploads) {
      add_entry(other, "from-other");
      // Runs the other device's upload on this thread, so the server has certainly moved on before
      // the password change starts.
      auto job = snapshot_sync_job(*other.account);
      ASSERT_TRUE(job);
      ASSERT_EQ(run_background_sync(*other.account, std::move(*job)), SyncOutcome::applied);
      expected.push_back("from-other");
    }
    if (c.edit_here_unsynced) {
      add_entry(here, "from-here");
      expected.push_back("from-here");
    }
    // The fault is set after the setup, so that it meets the password update under test.
    if (c.fault) cloud().fault(c.fault);
    auto r = change_master_password(*here.account, kEmail, kPassword, kNewPassword, kSecretKey, url());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(server_accepts(kNewPassword));
    EXPECT_TRUE(opens_with(here.vault_path, kNewPassword));
    // In the second case the list is built as from-other, from-here and sorts to from-here,
    // from-other, matching entry_names. In the conflict case it stays empty, so both vaults must
    // be empty too.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entry_names(here.with_state([](auto& s) { return *s.vault; })), expected);
    EXPECT_EQ(entry_names(server_vault(m.account_key)), expected);
    auto held = here.with_state([](auto& s) { return *s.vault_container; });
    EXPECT_TRUE(*storage::vault_file_unchanged(here.vault_path, held));
  }
}

TEST_F(PasswordChangeTest, ConflictEveryTimeEndsAndLeavesTheFile) {
  crypto::NewVaultMaterial m = seed_account();
  Device d(Device::held_sync_options());
  sign_in_unlocked(d, m);
  // Here the conflict answers all the attempts, unlike the single conflict in the test above.
  cloud().fault(R"({"route":"PUT /api/auth/password","conflict":true,"times":-1})");
  auto r = change_master_password(*d.account, kEmail, kPassword, kNewPassword, kSecretKey, url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::sync_conflict) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("Sync conflict at revision")) << r.error().message();
  // The change gives up after three updates instead of syncing and retrying without end.
  EXPECT_EQ(count("PUT /api/auth/password"), 3u);
  EXPECT_TRUE(opens_with(d.vault_path, kPassword));
  EXPECT_TRUE(server_accepts(kPassword));
}

TEST_F(PasswordChangeTest, LocalOnlyChangeKeepsTheAccountFields) {
  Device d;
  crypto::NewVaultMaterial m = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  // Fills in an unlocked session by hand but gives it no cloud session, which sends the change
  // down the local route.
  d.with_state([&](session::SessionState& s) {
    s.vault_path = d.vault_path;
    s.vault_container = m.container;
    s.vault_key.emplace(m.account_key);
    s.vault.emplace(m.vault);
    return 0;
  });
  // The two refused calls come first, so the successful one also shows that they left the old
  // password working.
  auto weak = change_master_password(*d.account, kEmail, kPassword, "short", kSecretKey, url());
  ASSERT_FALSE(weak);
  auto wrong = change_master_password(*d.account, kEmail, "Not-The-Password-1!", kNewPassword, kSecretKey, url());
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(change_master_password(*d.account, kEmail, kPassword, kNewPassword, kSecretKey, url()));
  EXPECT_TRUE(cloud().requests().empty());
  auto after = *storage::read_vault_file(d.vault_path);
  // The account, salt and derivation parameters stay, so the new password is derived with the same
  // inputs. What changes is the wrapped account key and the encrypted contents.
  EXPECT_EQ(after.account_id, m.container.account_id);
  EXPECT_EQ(after.muk_salt, m.container.muk_salt);
  EXPECT_EQ(after.kdf_params, m.container.kdf_params);
  EXPECT_NE(after.wrapped_account_key, m.container.wrapped_account_key);
  EXPECT_NE(after.ciphertext, m.container.ciphertext);
  EXPECT_TRUE(opens_with(d.vault_path, kNewPassword));
}

TEST_F(PasswordChangeTest, FileChangedMeanwhileIsRebuiltFromIt) {
  Device d;
  crypto::NewVaultMaterial m = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  // Another writer put a newer vault of the same account there.
  model::Vault newer = storage::new_empty_vault();
  newer.entries.push_back(login_entry("meanwhile", "pw"));
  // Encrypting with the same account key makes this a vault that the rekey can open and take over.
  crypto::EncryptedPayload p = *crypto::encrypt_vault_document(newer, m.account_key, system_random());
  model::EncryptedVaultContainer changed = m.container;
  changed.nonce = p.nonce;
  changed.ciphertext = p.ciphertext;
  // This is the container the caller meant to write, built from the older one. The readable marker
  // shows later which fields came from it.
  model::EncryptedVaultContainer next = m.container;
  next.wrapped_account_key = "rewrapped";
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, changed));
  auto r = rekey_local_vault(*d.account, d.vault_path, m.container, next, m.account_key, m.vault);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->sync_needed);
  // The vault passed in has no entries, so the one found here was decrypted from the file.
  ASSERT_EQ(r->vault.entries.size(), 1u);
  // The result combines both sides: contents from the newer file, wrapped key from the intended
  // container. The marker on disk records that the newer contents still need a sync.
  EXPECT_EQ(r->container.ciphertext, changed.ciphertext);
  EXPECT_EQ(r->container.wrapped_account_key, "rewrapped");
  EXPECT_TRUE(std::filesystem::exists(storage::sync_pending_marker_path(d.vault_path)));

  // With another account's vault at the path there is nothing to rebuild from, so the call reports
  // an error instead of a result.
  crypto::NewVaultMaterial other = cheap_container(storage::new_empty_vault(), "bob@example.com");
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, other.container));
  auto taken = rekey_local_vault(*d.account, d.vault_path, m.container, next, m.account_key, m.vault);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), kPasswordChangedOtherAccount);
}

}  // namespace
}  // namespace pemberdax::account::testing
