// Backups beside the vault, exports and imports, and the recovery kit page
// compared byte for byte with golden files written from its layout.

#include "pemberdax/account/backups.hpp"

#include <sys/stat.h>

#include "fixture.hpp"

namespace pemberdax::account::testing {
namespace {

// Each test gets a Device of its own, with a new temporary folder, vault path and session. The
// results are judged from the files left in that folder and from the error messages.
class BackupsTest : public ::testing::Test {
 public:
  Device d;
};

TEST_F(BackupsTest, RecoveryKitMatchesTheGoldenPages) {
  const auto golden = std::filesystem::path(PEMBERDAX_TEST_DATA_DIR);
  const auto with = d.dir.path() / "kit.html";
  const auto blank = d.dir.path() / "blank.html";
  // The inputs carry angle brackets, ampersands, both kinds of quote and a ready-made &lt;, so the
  // byte comparison covers how each of them is written into the page.
  ASSERT_TRUE(export_recovery_kit_cmd(with, "a<b>&c@example.com", "ABC&\"DEF", "https://cloud.example/?q='1'", true,
                                      "p\"w &lt;"));
  // A password is handed over although the flag before it is false, so the blank page is also
  // checked against a value that is present but not asked for.
  ASSERT_TRUE(export_recovery_kit_cmd(blank, "a<b>&c@example.com", "ABC&\"DEF", "https://cloud.example/?q='1'", false,
                                      "ignored"));
  EXPECT_EQ(pemberdax::testing::read_file(with),
            pemberdax::testing::read_file(golden / "recovery_kit_with_password.html"));
  EXPECT_EQ(pemberdax::testing::read_file(blank), pemberdax::testing::read_file(golden / "recovery_kit_blank.html"));
  struct stat st {};
  ASSERT_EQ(::stat(with.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // a page that can hold the master password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Included without a password: an empty value.
  ASSERT_TRUE(export_recovery_kit_cmd(with, "e", "k", "s", true, std::nullopt, true));
  EXPECT_NE(pemberdax::testing::read_file(with).find("<dt>Master password</dt><dd></dd>"), std::string::npos);
  // No temporary file left beside it.
  std::size_t files = 0;
  // Each regular file adds one. The third export reused the path of the first, so only kit.html
  // and blank.html may be there.
  for (auto& e : std::filesystem::directory_iterator(d.dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(BackupsTest, BackupNamesAndContent) {
  crypto::NewVaultMaterial m = cheap_container(storage::new_empty_vault());
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  auto a = backup_local_vault(d.vault_path);
  auto b = backup_local_vault(d.vault_path);
  ASSERT_TRUE(a && b);
  // Both backups come from the same process and file, so the process id in the name cannot tell
  // them apart; the part after it has to.
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_EQ(p.parent_path(), d.vault_path.parent_path());
    const std::string name = p.filename().string();
    EXPECT_TRUE(name.starts_with("vault.db.backup-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(name.ends_with(".quarn")) << name;
    EXPECT_EQ(pemberdax::testing::read_file(p), pemberdax::testing::read_file(d.vault_path));
  }
  // The bytes ff and fe never occur in UTF-8, so this name cannot be carried over as text and the
  // backup falls back to the plain stem "vault".
  const auto odd = d.dir.path() / std::string("\xff\xfe.db");
  std::filesystem::copy_file(d.vault_path, odd);
  auto c = backup_local_vault(odd);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->filename().string().starts_with("vault.backup-"));

  auto none = backup_local_vault(d.dir.path() / "missing.db");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoLocalVaultToBackUp);
  EXPECT_FALSE(backup_local_vault(d.dir.path()));  // a folder is no vault file
}

TEST_F(BackupsTest, ExportAndImport) {
  // Nothing is unlocked yet. The export further down succeeds with this same path while an
  // occupied path is refused, so this failure must leave no file behind.
  auto locked = export_backup_cmd(*d.account, d.dir.path() / "out.quarn");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), kVaultIsLocked);

  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(login_entry("kept", "pw"));
  crypto::NewVaultMaterial m = cheap_container(std::move(v));
  ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
  // The session is filled by hand with the path, container, key and vault that an unlocked vault
  // needs, which avoids a key derivation.
  d.with_state([&](session::SessionState& s) {
    s.vault_path = d.vault_path;
    s.vault_container = m.container;
    s.vault_key.emplace(m.account_key);
    s.vault.emplace(m.vault);
    return 0;
  });
  const auto out = d.dir.path() / "out.quarn";
  ASSERT_TRUE(export_backup_cmd(*d.account, out));
  { std::ofstream(d.dir.path() / "taken.quarn") << "mine"; }
  // The temporary stream above closes at the end of its statement, so "mine" is on disk before the
  // export runs and must survive it.
  auto taken = export_backup_cmd(*d.account, d.dir.path() / "taken.quarn");
  ASSERT_FALSE(taken);
  EXPECT_EQ(pemberdax::testing::read_file(d.dir.path() / "taken.quarn"), "mine");

  // The second device has its own folder and credential store, so the import can rely only on the
  // exported file and the arguments.
  Device e;
  auto wrong = import_backup_cmd(*e.account, out, e.vault_path, kEmail, "Wrong-Password-1!", kSecretKey);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(std::filesystem::exists(e.vault_path));
  // With no Secret Key passed and none stored on this device, the error has its own kind, distinct
  // from a wrong password.
  auto no_key = import_backup_cmd(*e.account, out, e.vault_path, kEmail, kPassword, std::nullopt);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), kSecretKeyRequired);
  EXPECT_EQ(no_key.error().kind(), ErrorKind::secret_key_missing);
  auto imported = import_backup_cmd(*e.account, out, e.vault_path, kEmail, kPassword, kSecretKey);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->entries.size(), 1u);
  // The import unlocks the session but leaves last_activity unset, unlike sign_in_unlocked in the
  // fixture, which sets it.
  EXPECT_TRUE(e.with_state([](auto& s) { return s.unlocked() && !s.last_activity; }));

  // The folder "deep" does not exist yet, so the export has to create it.
  const auto copy = d.dir.path() / "deep" / "copy.db";
  ASSERT_TRUE(export_local_encrypted_vault_cmd(d.vault_path, copy));
  EXPECT_EQ(pemberdax::testing::read_file(copy), pemberdax::testing::read_file(d.vault_path));
  // The target exists from the export before, yet the error must be about the missing source.
  auto missing = export_local_encrypted_vault_cmd(d.dir.path() / "nope.db", copy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoLocalVaultToExport);
}

}  // namespace
}  // namespace pemberdax::account::testing
