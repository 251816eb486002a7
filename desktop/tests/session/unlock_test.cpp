/*
 * Exercises the ways into a vault: unlocking an existing file, creating a new one, telling what
 * kind of file lies at a path and setting a foreign file aside. Most tests write a container with
 * the fixture's helper, call a command and then look at the session state, the error's kind and
 * the bytes on disk. The last two go below the commands, to the order in which a Secret Key is
 * looked up and to opening a container with a held key or with freshly derived ones. Failures must
 * leave the session locked and existing files untouched.
 */
#include "pemberdax/session/unlock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/forms/vault_view.hpp"

namespace pemberdax::session::testing {
namespace {

class UnlockTest : public SessionFixture {
 protected:
  // A vault file for kEmail holding one login.
  model::Vault write_vault_file() {
    model::Vault v = storage::new_empty_vault();
    v.entries.push_back(login("mail", "hunter2-long"));
    crypto::NewVaultMaterial m = cheap_container(v);
    EXPECT_TRUE(storage::write_vault_file_atomic(vault_path, m.container));
    // Hands back the vault that came with the container, for comparison with what an unlock reads.
    return m.vault;
  }
};

TEST_F(UnlockTest, UnlockPutsTheVaultIntoTheSession) {
  const model::Vault written = write_vault_file();
  // Moves the clock off its starting value, so that last_activity can match only if the unlock
  // stamped it.
  mono.advance(std::chrono::seconds(5));
  std::string view;
  auto got = unlock_vault_cmd(*session, vault_path, kEmail, kPassword, kSecretKey, &view);
  ASSERT_TRUE(got) << got.error().message();
  with_state([&](SessionState& s) {
    ASSERT_TRUE(s.vault);
    EXPECT_EQ(s.vault->entries, written.entries);
    // The page's view, written from the vault the session holds: that of
    // a copy, with the mark of the page's new copy.
    forms::VaultView copied = forms::vault_view_from_vault(model::Vault(*s.vault));
    // Searches from the end for the last such key in the JSON. The pattern is 13 characters long,
    // so the value starts at mark + 13, and 24 characters of it are taken. The mark is new for
    // each view, so it has to be carried into the copy before the two texts can be equal.
    const std::size_t mark = view.rfind(R"("view_mark":")");
    ASSERT_NE(mark, std::string::npos) << view;
    copied.view_mark = view.substr(mark + 13, 24);
    EXPECT_EQ(view, forms::vault_view_json(copied));
    EXPECT_TRUE(s.unlocked());
    EXPECT_EQ(s.vault_path, vault_path);
    EXPECT_EQ(s.email, std::string(kEmail));
    EXPECT_EQ(s.last_activity, mono.now());
    // The session keeps the container exactly as the file has it; a later commit can compare
    // against it.
    EXPECT_EQ(s.vault_container, storage::read_vault_file(vault_path).value());
    // Nobody was signed in before, so this unlock raises neither generation.
    EXPECT_EQ(s.auth_generation, 0u);
    EXPECT_EQ(s.plaintext_generation, 0u);
  });
  EXPECT_TRUE(events.events().empty());
}

// Each failure leaves the session exactly as it was (here: empty).
TEST_F(UnlockTest, UnlockFailures) {
  write_vault_file();
  // The right key lies in the device store. The empty-key row would therefore succeed if it fell
  // back to the store, and the last row fails just because the store can't be read.
  secrets.secret_keys[std::string(kEmail)] = std::string(kSecretKey);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string_view password;
    // Absent means that the key is to come from the device; an empty string counts as given.
    std::optional<std::string_view> secret_key;
    bool store_fails;
    std::string expected_prefix;
    // The page words each of these by kind alone: a missing file and a
    // missing Secret Key must not share one.
    ErrorKind kind;
  };
  // The wrong Secret Key is well formed, eight groups of five, so it passes the format check and
  // fails at unwrapping, with the same text and kind as a wrong password. An unreadable store is
  // reported as a missing key, not as a store error.
  const std::vector<Case> cases = {
      {"missing file", dir.path() / "none.db", kPassword, kSecretKey, false,
       "Vault file not found at " + (dir.path() / "none.db").string(), ErrorKind::not_found},
      {"wrong password", vault_path, "Wrong-Password-42!", kSecretKey, false,
       "Failed to unwrap account key (wrong password?): ", ErrorKind::wrong_credentials},
      {"wrong secret key", vault_path, kPassword, "BBBBB-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH", false,
       "Failed to unwrap account key (wrong password?): ", ErrorKind::wrong_credentials},
      // Given but empty: checked as given, the stored key is not consulted.
      {"empty secret key", vault_path, kPassword, "", false, "Secret Key deve ter 40 caracteres (8 grupos de 5)",
       ErrorKind::secret_key_invalid},
      {"store unreadable", vault_path, kPassword, std::nullopt, true, "Secret Key required to unlock",
       ErrorKind::secret_key_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, so the failure of one row doesn't carry over to the next.
    secrets.fail_reads = c.store_fails;
    auto got = unlock_vault_cmd(*session, c.path, kEmail, c.password, c.secret_key);
    ASSERT_FALSE(got);
    // Compared by prefix because the unwrap message goes on with a detail after the colon.
    EXPECT_TRUE(got.error().message().starts_with(c.expected_prefix)) << got.error().message();
    EXPECT_EQ(got.error().kind(), c.kind);
    with_state([](SessionState& s) {
      EXPECT_FALSE(s.vault.has_value());
      EXPECT_FALSE(s.vault_path.has_value());
      EXPECT_FALSE(s.email.has_value());
    });
  }
}

TEST_F(UnlockTest, SecretKeyFromTheDevice) {
  write_vault_file();
  // No key is given and none is stored for this e-mail. Once one is stored, the very same call
  // succeeds.
  auto none = unlock_vault_cmd(*session, vault_path, kEmail, kPassword, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kSecretKeyRequiredToUnlock);
  EXPECT_EQ(none.error().kind(), ErrorKind::secret_key_missing);
  secrets.secret_keys[std::string(kEmail)] = std::string(kSecretKey);
  EXPECT_TRUE(unlock_vault_cmd(*session, vault_path, kEmail, kPassword, std::nullopt));
}

TEST_F(UnlockTest, UnlockingAnotherAccountSignsTheOtherOneOut) {
  write_vault_file();
  // A cloud session of another account: keeping it would pair Bob's sign-in with this vault.
  sign_in("bob@example.com");
  ASSERT_TRUE(unlock_vault_cmd(*session, vault_path, kEmail, kPassword, kSecretKey));
  with_state([](SessionState& s) {
    EXPECT_FALSE(s.access_token.has_value());
    EXPECT_FALSE(s.server_url.has_value());
    EXPECT_FALSE(s.secret_key.has_value());
    EXPECT_EQ(s.email, std::string(kEmail));
    // The raised generation lets work begun under the old sign-in notice that the account is gone,
    // even though the unlock itself succeeds.
    EXPECT_EQ(s.auth_generation, 1u);
    EXPECT_TRUE(s.unlocked());
  });
}

TEST_F(UnlockTest, UnlockingTheSignedInAccountKeepsTheCloudSession) {
  write_vault_file();
  // The leading space and the capitals still name the same account, so tokens and generation
  // survive. The session's e-mail is then replaced by the spelling given to the unlock.
  sign_in(" ALICE@example.com");
  ASSERT_TRUE(unlock_vault_cmd(*session, vault_path, kEmail, kPassword, kSecretKey));
  with_state([](SessionState& s) {
    EXPECT_TRUE(s.has_cloud_session());
    EXPECT_EQ(s.auth_generation, 0u);
    EXPECT_EQ(s.email, std::string(kEmail));
  });
}

TEST_F(UnlockTest, InitializeRefusesBadInputAndExistingFiles) {
  struct Case {
    const char* name;
    std::string_view password;
    std::string_view secret_key;
    std::string expected;
    ErrorKind kind;
  };
  // Each row breaks one rule. "Short-1!" has 8 characters where 12 are needed.
  // "alllowercaseletters" has 19, one short of passing as a passphrase, and just one character
  // class. "ABCDE" is a single group, and the last key has the full length but uses the letter I,
  // which isn't accepted.
  const Case cases[] = {
      {"short password", "Short-1!", kSecretKey, "Master password must be at least 12 characters.",
       ErrorKind::password_too_weak},
      {"weak password", "alllowercaseletters", kSecretKey,
       "Master password must include uppercase, lowercase, number, and symbol, or be a 20+ character passphrase.",
       ErrorKind::password_too_weak},
      {"bad secret key", kPassword, "ABCDE", "Secret Key deve ter 40 caracteres (8 grupos de 5)",
       ErrorKind::secret_key_invalid},
      {"bad symbol", kPassword, "IIIII-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH",
       "Secret Key cont\xC3\xA9m caracteres inv\xC3\xA1lidos", ErrorKind::secret_key_invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = initialize_vault_cmd(*session, vault_path, c.password, c.secret_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(r.error().kind(), c.kind);
    // Input is checked before anything is written, so a refusal leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(vault_path));
  }

  write_vault_file();
  const std::string before = pemberdax::testing::read_file(vault_path);
  // Password and key are valid this time, so the existing file is the sole reason to refuse.
  auto r = initialize_vault_cmd(*session, vault_path, kPassword, kSecretKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), storage::kAlreadyExistsMessage);
  EXPECT_EQ(r.error().kind(), ErrorKind::vault_exists);
  EXPECT_EQ(pemberdax::testing::read_file(vault_path), before);
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(false));
}

// Another program's file at the vault path: both ways in say it is no
// vault (by kind), it is left as it is, and once set aside a new vault is
// made there while the file keeps its bytes under the new name.
TEST_F(UnlockTest, AFileThatIsNoVaultIsSaidSoAndSetAside) {
  const std::string foreign = "[settings]\ntheme = dark\n";
  {
    // The block closes the stream, so the bytes are on disk before the command reads them.
    std::ofstream out(vault_path, std::ios::binary);
    out << foreign;
  }
  auto opened = unlock_vault_cmd(*session, vault_path, kLocalAccountName, kPassword, kSecretKey);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::not_a_vault) << opened.error().message();
  auto created = initialize_vault_cmd(*session, vault_path, kPassword, kSecretKey);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::not_a_vault) << created.error().message();
  // Checked after both attempts: neither the unlock nor the creation may touch the foreign file.
  EXPECT_EQ(pemberdax::testing::read_file(vault_path), foreign);

  // Returns the new path. The file stays in its folder and its old name is kept as the start of
  // the new one, so vault.db would become vault.db.not-a-vault- plus a suffix.
  auto aside = set_aside_vault_file_cmd(*session, vault_path);
  ASSERT_TRUE(aside) << aside.error().message();
  const std::filesystem::path moved(*aside);
  EXPECT_EQ(moved.parent_path(), vault_path.parent_path());
  EXPECT_TRUE(moved.filename().string().starts_with(vault_path.filename().string() + ".not-a-vault-")) << *aside;
  EXPECT_EQ(pemberdax::testing::read_file(moved), foreign);
  ASSERT_TRUE(initialize_vault_cmd(*session, vault_path, kPassword, kSecretKey));
  // Checked again because a new vault has just been written next to it.
  EXPECT_EQ(pemberdax::testing::read_file(moved), foreign);

  // The new vault is a vault: it is not moved.
  ASSERT_TRUE(lock_vault_cmd(*session));
  auto refused = set_aside_vault_file_cmd(*session, vault_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), storage::kIsAVaultMessage);
  // Opening the vault at its old path proves that the refusal left it in place and intact.
  EXPECT_TRUE(unlock_vault_cmd(*session, vault_path, kLocalAccountName, kPassword, kSecretKey));
}

// The first screen asks what the file at the path is without unlocking it:
// only a container a service gave a revision belongs to a cloud account.
TEST_F(UnlockTest, TheKindOfTheFileAtThePathIsReadFromItsContainer) {
  // Writes containers that differ in purpose by the revision alone; both use the local account
  // name, so the name can't be what separates local from cloud.
  const auto write = [&](const std::filesystem::path& path, std::uint64_t revision) {
    crypto::NewVaultMaterial m = cheap_container(storage::new_empty_vault(), kLocalAccountName);
    m.container.server_revision = revision;
    ASSERT_TRUE(storage::write_vault_file_atomic(path, m.container));
  };
  write(dir.path() / "local.db", 0);
  write(dir.path() / "cloud.db", 7);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file.
  std::ofstream(dir.path() / "notes.db", std::ios::binary) << "[settings]\ntheme = dark\n";
  // Opening the stream is enough to create the file; it stays at zero bytes.
  std::ofstream(dir.path() / "empty.db", std::ios::binary) << "";
  const struct {
    const char* file;
    const char* kind;
  } cases[] = {{"local.db", "local"},
               {"cloud.db", "cloud"},
               {"notes.db", "not_a_vault"},
               {"empty.db", "not_a_vault"},
               {"none.db", "absent"}};
  for (const auto& c : cases) {
    // A missing and an empty file both give an empty string here, so the byte comparison below
    // runs just for the files that have content.
    const std::string before =
        std::filesystem::exists(dir.path() / c.file) ? pemberdax::testing::read_file(dir.path() / c.file) : "";
    auto kind = vault_file_kind_cmd(*session, dir.path() / c.file);
    // A missing file is a successful answer, "absent", and not an error.
    ASSERT_TRUE(kind) << c.file << ": " << kind.error().message();
    EXPECT_EQ(*kind, c.kind) << c.file;
    if (!before.empty()) {
      EXPECT_EQ(pemberdax::testing::read_file(dir.path() / c.file), before) << c.file;
    }
  }
  // A folder at the path is no answer to guess from: its failure is passed on.
  std::filesystem::create_directory(dir.path() / "folder.db");
  EXPECT_FALSE(vault_file_kind_cmd(*session, dir.path() / "folder.db"));
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(false));
}

// The slow path with the real costs: create, lock, unlock with the local
// account name as the e-mail.
TEST_F(UnlockTest, InitializeThenUnlockWithTheLocalAccountName) {
  // Signs in first, so that the check for a dropped cloud session below has something to drop.
  sign_in();
  // The folder "sub" doesn't exist yet; creating the vault has to make it too.
  const std::filesystem::path path = dir.path() / "sub" / "vault.db";
  ASSERT_TRUE(initialize_vault_cmd(*session, path, kPassword, kSecretKey));
  with_state([&](SessionState& s) {
    EXPECT_TRUE(s.unlocked());
    EXPECT_EQ(s.vault_path, path);
    EXPECT_EQ(s.vault->vaults.at(0).id, "personal");
    EXPECT_TRUE(s.last_activity.has_value());
    // A local-only vault never stays paired with a signed-in account.
    EXPECT_FALSE(s.has_cloud_session());
  });
  ASSERT_TRUE(lock_vault_cmd(*session));
  // Creation took no e-mail, so the local account name has to stand in its place to open the vault
  // again.
  auto got = unlock_vault_cmd(*session, path, kLocalAccountName, kPassword, kSecretKey);
  ASSERT_TRUE(got) << got.error().message();
  with_state([](SessionState& s) { EXPECT_EQ(s.vault->vaults.size(), 1u); });
}

TEST_F(UnlockTest, ResolveSecretKeyOrder) {
  // Spaces and capitals differ from kEmail on purpose of the check below: the session's key may be
  // used because both spellings name one account.
  const std::optional<std::string> session_email = std::string(" Alice@Example.com ");
  const std::optional<SecretString> session_key = SecretString("SESSION-KEY");

  // A blank argument counts as absent; a real one is returned untrimmed.
  EXPECT_EQ(resolve_login_secret_key(secrets, kEmail, " key ", {}, {})->view(), " key ");
  // With a blank argument and nothing stored, the lookup reaches the session's key, which is last
  // in the order.
  auto from_session = resolve_login_secret_key(secrets, kEmail, "   ", session_email, session_key);
  ASSERT_TRUE(from_session);
  EXPECT_EQ(from_session->view(), "SESSION-KEY");
  EXPECT_EQ(secrets.secret_keys.at(std::string(kEmail)), "SESSION-KEY");  // stored on the way

  secrets.secret_keys[std::string(kEmail)] = "STORED";
  // The session's key matches this e-mail as well, yet the stored one wins.
  EXPECT_EQ(resolve_login_secret_key(secrets, kEmail, std::nullopt, session_email, session_key)->view(), "STORED");

  // The session's key belongs to Alice, so it isn't offered to another account; the lookup ends
  // with an error.
  auto other = resolve_login_secret_key(secrets, "bob@example.com", std::nullopt, session_email, session_key);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kMissingSecretKeyOnDevice);
  // Counts characters, not bytes, so accented letters count once.
  EXPECT_EQ(utf8_length(kMissingSecretKeyOnDevice), 120u);

  // A store that can't be read stops the lookup, even though the session holds a matching key. The
  // unlock command words the same condition differently, as the failure table above shows.
  secrets.fail_reads = true;
  auto broken = resolve_login_secret_key(secrets, kEmail, std::nullopt, session_email, session_key);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Couldn't access platform secure storage: no bus");
}

TEST_F(UnlockTest, UnlockContainerLocalAndCloudModes) {
  crypto::NewVaultMaterial m = cheap_container(storage::new_empty_vault());
  // Stands for what an unlocked session can offer: the account key and the e-mail it belongs to,
  // with no Secret Key.
  KeySources held{m.account_key, std::string(kEmail), std::nullopt};

  // The last argument selects the mode. Locally the held account key is enough, without password
  // or Secret Key.
  auto local = unlock_container(secrets, held, std::nullopt, kEmail, std::nullopt, m.container, false);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(local->key == m.account_key);
  EXPECT_FALSE(local->from_cloud);

  // The same call in cloud mode: the held key doesn't replace the master password.
  auto cloud = unlock_container(secrets, held, std::nullopt, kEmail, std::nullopt, m.container, true);
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message(), kMasterPasswordRequired);

  // Given both secrets, the key is derived and must come out equal to the held one.
  auto derived = unlock_container(secrets, held, kPassword, kEmail, kSecretKey, m.container, true);
  ASSERT_TRUE(derived) << derived.error().message();
  EXPECT_TRUE(derived->key == m.account_key);
  EXPECT_TRUE(derived->from_cloud);
}

}  // namespace
}  // namespace pemberdax::session::testing
