/*
 * Exercises a store of per-account device secrets by driving it through its public calls and then
 * looking behind it, at the raw keyring entries and the files on disk. The fixture wires one store
 * to a memory keyring, a real key-file sealer and a map-backed environment, so a test changes a
 * back end or a variable and the next store call sees it. Secret keys live in the keyring and in a
 * sealed file, while tokens and device identifiers have the keyring alone. In test mode, writes go
 * to plain files instead. Order matters within a test: values stored before the mode switch land
 * in the normal back ends.
 */
#include "pemberdax/platform/device_secrets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "env_fixture.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;
using pemberdax::testing::read_file;
using pemberdax::testing::TempDir;

// Already trimmed and in lower case, so names built from it match those the store derives from
// padded or capitalised spellings.
constexpr std::string_view kEmail = "user@example.com";

// Replaces the whole file, bypassing the store. The parent folder must exist, since ofstream
// creates none and a failed open is not reported here. The stream closes on return, so the bytes
// are on file before the next load.
void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Keeps the permission bits and drops the file type: a regular file with mode 0100600 gives 0600.
mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat yields 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The store over the memory credential store and the real sealing, with the
// data folder under XDG_CONFIG_HOME of a temporary folder.
class DeviceSecrets : public ::testing::Test {
 protected:
  // Runs after the store member is built. That works because the lookup reads the map at each call
  // instead of copying it. HOME is redirected as well, to keep path fallbacks inside the temporary
  // folder.
  DeviceSecrets() {
    env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    env.set("HOME", (tmp.path() / "home").string());
  }

  std::string target(std::string_view kind, std::string_view email = kEmail) const {
    return device_secret_account(kind, email) + ".pemberdax";
  }
  // The hash covers the normalised address without a kind, because the secret key is the one value
  // that gets a sealed file.
  fs::path sealed_file(std::string_view email = kEmail) const {
    return tmp.path() / "config" / "pemberdax" / "device" / (secret_file_hash(normalize_account_email(email)) + ".sk");
  }
  // Can be called in the middle of a test: the existing store picks up the variables at its next
  // call, and earlier values stay where they were written.
  void enter_test_mode() {
    env.set("PEMBERDAX_E2E", "1");
    env.set("PEMBERDAX_E2E_DATA_DIR", (tmp.path() / "e2e").string());
  }
  // Here the kind is part of the hashed text, so the secret, token, refresh and device files of
  // one account do not collide.
  fs::path test_file(std::string_view kind, std::string_view email = kEmail) const {
    return tmp.path() / "e2e" / "device-secrets" / (secret_file_hash(device_secret_account(kind, email)) + ".secret");
  }

  // Declaration order counts from here down: the sealer and the store use the members above them,
  // which must be built earlier and destroyed later.
  TempDir tmp{"pdx-device-secrets"};
  // Lookups hold a pointer to this object, so it has to outlive the sealer and the store and must
  // not be moved.
  testing::FakeEnvironment env;
  MemoryCredentialStore keyring;
  // The key path is worked out when the lambda is called, not here, where the variables are still
  // unset.
  KeyFileDataProtection sealing{[this] { return default_sealing_key_path(env.lookup()); }};
  DeviceSecretStore store{keyring, sealing, DeviceSecretContext{env.lookup()}};
};

// The file-name hash against OpenSSL's SipHash with one compression and
// three finalisation rounds (it prints the 64-bit result little-endian).
TEST(SecretFileHash, MatchesOpensslSipHash13) {
  EXPECT_EQ(secret_file_hash("abc"), "efafb1ef9f9330d2");
  // Lengths sit around SipHash's 8-byte words once the trailing byte is added: 7 characters become
  // 8 bytes, 8 become 9 and 15 become 16.
  const std::string texts[] = {"",
                               "a",
                               "abcdefg",
                               "abcdefgh",
                               "abcdefghijklmno",
                               "secret:user@example.com",
                               "token:ÉLAN@exemplo.br",
                               std::string(64, 'x')};
  for (const std::string& text : texts) {
    // The expected hash covers the text plus one closing 0xff byte, so that byte has to be fed to
    // the tool too.
    const std::vector<std::string> out = pemberdax::testing::run_filter(
        "openssl mac -macopt hexkey:00000000000000000000000000000000 -macopt c-rounds:1 -macopt d-rounds:3 "
        "-macopt size:8 SIPHASH",
        text + "\xff");
    ASSERT_EQ(out.size(), 1u) << text;
    std::string want;
    // Reverses the byte order two hex digits at a time: "1d255a89f4e009ef" becomes
    // "efafb1ef9f9330d2". Stopping at i >= 2 keeps the unsigned index from wrapping below zero.
    for (std::size_t i = out[0].size(); i >= 2; i -= 2) want += out[0].substr(i - 2, 2);
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(secret_file_hash(text), want) << text;
  }
}

TEST(Unavailability, TextsThatMeanTheStoreCannotAnswer) {
  // The true rows say the keyring as a whole cannot answer. The false rows concern a single entry:
  // it is absent, unreadable or too long.
  const struct {
    std::string_view text;
    bool unavailable;
  } cases[] = {
      {"Couldn't access platform secure storage: Cannot autolaunch D-Bus", true},
      {"Platform secure storage failure: the default keyring is locked", true},
      {"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided",
       true},
      {"No Secret Service here", true},
      {"there is no collection that can be decrypted", true},
      {"DBus error: timeout", true},
      {"No matching entry found in secure storage", false},
      {"Data is not UTF-8 encoded", false},
      {"Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_credential_store_unavailable(c.text), c.unavailable) << c.text;
    // The test is applied where the error is made; callers see the kind.
    EXPECT_EQ(credential_store_error(std::string(c.text)).kind(),
              c.unavailable ? ErrorKind::unavailable : ErrorKind::io)
        << c.text;
  }
  MemoryCredentialStore memory;
  memory.set_unavailable(true);
  const auto read = memory.read(*CredentialStore::open("pemberdax", "token:a@example.com"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::unavailable);
}

TEST(CredentialLimits, NamesAndValuesInUtf16Units) {
  // The limit is inclusive: 513 passes and 514 is refused, at open and before any read or write.
  EXPECT_TRUE(CredentialStore::open("pemberdax", std::string(513, 'a')));
  const auto long_user = CredentialStore::open("pemberdax", std::string(514, 'a'));
  ASSERT_FALSE(long_user);
  EXPECT_EQ(long_user.error().message(), "Attribute 'user' is longer than platform limit of 513 chars");
  // The target joins user, dot and service, so this one has 1 + 1 + 32767 = 32769 characters.
  const auto long_target = CredentialStore::open(std::string(32767, 's'), "a");
  ASSERT_FALSE(long_target);
  EXPECT_EQ(long_target.error().message(), "Attribute 'target' is longer than platform limit of 32767 chars");

  MemoryCredentialStore keyring;
  const CredentialEntry entry = *CredentialStore::open("pemberdax", "token:a");
  // 2560 is reached by 1280 UTF-16 units of two bytes each. UTF-8 length plays no part: 1280 "é"
  // take 2560 bytes there and fit, while 1281 plain letters do not. The last two rows come to 1278
  // + 2 = 1280 and 1279 + 2 = 1281 units.
  const struct {
    std::string value;
    bool fits;
  } values[] = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      // Two bytes in UTF-8, one unit in UTF-16.
      {[] {
         std::string s;
         for (int i = 0; i < 1280; ++i) s += "é";
         return s;
       }(),
       true},
      // A character beyond the BMP takes two units.
      {std::string(1278, 'a') + "\U0001F511", true},
      {std::string(1279, 'a') + "\U0001F511", false},
  };
  for (const auto& v : values) {
    const auto written = keyring.write(entry, v.value);
    EXPECT_EQ(written.has_value(), v.fits) << v.value.size();
    if (!written) {
      EXPECT_EQ(written.error().message(),
                "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }
  }
}

TEST_F(DeviceSecrets, EmailsDifferingInSpaceOrAsciiCaseShareEntries) {
  ASSERT_TRUE(store.store_access_token(" User@Example.COM\t", "tok"));
  // The first star opens the result, the second the optional inside it. Failure and absence are
  // separate answers: a false result is an error, a false value after one star means nothing is
  // stored.
  EXPECT_EQ(**store.load_stored_access_token("user@example.com"), "tok");
  // Trimming also covers Unicode spaces, here a no-break space and an em space, although case
  // folding stops at ASCII.
  EXPECT_EQ(**store.load_stored_access_token("\u00a0USER@EXAMPLE.com\u2003"), "tok");
  EXPECT_TRUE(keyring.get_raw("token:user@example.com.pemberdax"));
  // A capital outside ASCII is another account.
  ASSERT_TRUE(store.store_access_token("Élan@example.com", "one"));
  EXPECT_FALSE(*store.load_stored_access_token("élan@example.com"));
  ASSERT_TRUE(store.store_secret_key(" USER@example.com ", "A3-KEY"));
  EXPECT_TRUE(fs::exists(sealed_file()));
  EXPECT_EQ(sealed_file().filename(), secret_file_hash("user@example.com") + ".sk");
}

TEST_F(DeviceSecrets, SecretKeyGoesToBothCopiesAndEachRepairsTheOther) {
  ASSERT_TRUE(store.store_secret_key(kEmail, "A3-SECRET"));
  EXPECT_EQ(keyring.get_raw(target("secret")), "A3-SECRET");
  ASSERT_TRUE(fs::exists(sealed_file()));
  // The sealed file must not contain the key in readable form.
  EXPECT_EQ(read_file(sealed_file()).find("A3-SECRET"), std::string::npos);
  // As mode_of gives 0 for a missing path, these checks also prove that the folder and the sealing
  // key file exist.
  EXPECT_EQ(mode_of(sealed_file()), 0600u);
  EXPECT_EQ(mode_of(sealed_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(default_sealing_key_path(env.lookup())), 0600u);

  // The credential entry lost: the sealed copy answers and puts it back.
  ASSERT_TRUE(keyring.remove(*CredentialStore::open("pemberdax", device_secret_account("secret", kEmail))));
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "A3-SECRET");
  EXPECT_EQ(keyring.get_raw(target("secret")), "A3-SECRET");

  // The sealed file lost: the next load writes it again.
  fs::remove(sealed_file());
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "A3-SECRET");
  EXPECT_TRUE(fs::exists(sealed_file()));
}

TEST_F(DeviceSecrets, SpacesInTheKeyringCountButASpaceOnlySealedFileDoesNot) {
  keyring.put_raw(target("secret"), "   ");
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "   ");

  // An empty keyring value counts as absent, which makes the following loads turn to the sealed
  // file.
  keyring.put_raw(target("secret"), "");
  // Sealed by hand with the entropy the store uses, so it opens normally and only the content is
  // judged. The ideographic space shows that the blank check is not limited to ASCII.
  const crypto::Bytes blob = *sealing.seal(crypto::as_bytes(" \t\u3000"), kSealedSecretKeyEntropy);
  write_raw(sealed_file(), crypto::as_text(blob));
  EXPECT_FALSE(*store.load_stored_secret_key(kEmail));

  // A value with spaces around it comes back untrimmed.
  const crypto::Bytes padded = *sealing.seal(crypto::as_bytes(" K "), kSealedSecretKeyEntropy);
  write_raw(sealed_file(), crypto::as_text(padded));
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), " K ");
}

TEST_F(DeviceSecrets, DamagedSealedFile) {
  // These bytes unseal without trouble but are not valid UTF-8, so the failure comes from the step
  // after unsealing.
  const crypto::Bytes not_text = *sealing.seal(crypto::as_bytes("\xff\xfe"), kSealedSecretKeyEntropy);
  write_raw(sealed_file(), crypto::as_text(not_text));
  const auto corrupt = store.load_stored_secret_key(kEmail);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "Secret Key local corrompida");
  // Unusable, so as good as missing: the page asks for it once more.
  EXPECT_EQ(corrupt.error().kind(), ErrorKind::secret_key_missing);

  crypto::Bytes tampered = *sealing.seal(crypto::as_bytes("A3-SECRET"), kSealedSecretKeyEntropy);
  // Flipping one bit always changes the byte, and this time the unsealing itself fails, with a
  // different message.
  tampered[tampered.size() / 2] ^= 1;
  write_raw(sealed_file(), crypto::as_text(tampered));
  const auto unsealed = store.load_stored_secret_key(kEmail);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().message(), "CryptUnprotectData failed");
  // Neither bad file was copied into the keyring as a repair.
  EXPECT_EQ(keyring.size(), 0u);
}

TEST_F(DeviceSecrets, StoringTheSecretKeyNeedsOnlyOneCopy) {
  keyring.fail_writes(true);
  ASSERT_TRUE(store.store_secret_key(kEmail, "FILE-ONLY"));
  keyring.fail_writes(false);
  // With the keyring unable to answer, the value can only come from the sealed file.
  keyring.set_unavailable(true);
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "FILE-ONLY");
  keyring.set_unavailable(false);

  // A second store on the same keyring whose sealer refuses to seal, leaving the keyring as the
  // only copy.
  FakeDataProtection broken;
  broken.fail_seal = true;
  DeviceSecretStore no_file(keyring, broken, DeviceSecretContext{env.lookup()});
  ASSERT_TRUE(no_file.store_secret_key("other@example.com", "KEYRING-ONLY"));
  EXPECT_EQ(keyring.get_raw(target("secret", "other@example.com")), "KEYRING-ONLY");

  keyring.fail_writes(true);
  const auto neither = no_file.store_secret_key("third@example.com", "LOST");
  ASSERT_FALSE(neither);
  // Only when both copies fail does storing fail, and the message then carries both causes,
  // keyring first.
  EXPECT_EQ(neither.error().message(),
            "Nao foi possivel salvar a Secret Key neste dispositivo. Keyring: keyring unavailable: Platform secure "
            "storage failure: write refused | Arquivo: CryptProtectData failed");
}

TEST_F(DeviceSecrets, UnavailableKeyring) {
  ASSERT_TRUE(store.store_secret_key(kEmail, "A3-SECRET"));
  ASSERT_TRUE(store.store_access_token(kEmail, "tok"));
  keyring.set_unavailable(true);

  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "A3-SECRET");
  // Tokens have no second copy, so an unavailable keyring reads as nothing stored, not as an
  // error. Writing one, below, does report the failure.
  EXPECT_FALSE(*store.load_stored_access_token(kEmail));
  EXPECT_FALSE(*store.load_stored_refresh_token(kEmail));

  const auto token = store.store_refresh_token(kEmail, "r");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("keyring unavailable: Couldn't access platform secure storage: "))
      << token.error().message();
  // The device identifier is not second-guessed: its errors pass through.
  const auto id = store.load_or_create_device_id(kEmail);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("Couldn't access platform secure storage: "));
  const auto stored_id = store.store_device_id(kEmail, "x");
  ASSERT_FALSE(stored_id);
  EXPECT_TRUE(stored_id.error().message().starts_with("Couldn't access platform secure storage: "));

  // A secret key stored now lands in the sealed file alone.
  ASSERT_TRUE(store.store_secret_key("new@example.com", "N"));
  EXPECT_EQ(**store.load_stored_secret_key("new@example.com"), "N");
}

TEST_F(DeviceSecrets, ValuesThatCannotBeRead) {
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Unlike an unavailable
  // keyring, an unreadable entry is reported as an error instead of passing for absent.
  keyring.put_raw(target("token"), "\xc3\x28");
  const auto token = store.load_stored_access_token(kEmail);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Data is not UTF-8 encoded");

  const auto too_long = store.store_access_token(kEmail, std::string(1281, 't'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
}

TEST_F(DeviceSecrets, DeviceIdIsMadeOnceAndKept) {
  const std::string id = *store.load_or_create_device_id(kEmail);
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) starts the third group and holds the UUID
  // version.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 4);
  EXPECT_EQ(*store.load_or_create_device_id(" USER@example.com"), id);
  EXPECT_EQ(keyring.get_raw(target("device")), id);
  ASSERT_TRUE(store.store_device_id(kEmail, "given-id"));
  EXPECT_EQ(*store.load_or_create_device_id(kEmail), "given-id");
}

TEST_F(DeviceSecrets, TestModeNeedsBothVariables) {
  // The switch must be exactly "1": "true" and " 1" leave the store in normal mode, as does a
  // missing folder variable.
  const struct {
    std::optional<std::string> e2e;
    bool dir;
    bool test_files;
  } cases[] = {
      {"1", true, true}, {"1", false, false}, {"true", true, false}, {" 1", true, false}, {std::nullopt, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh account per case, so that files or entries left by an earlier case cannot satisfy a
    // later check.
    const std::string email = fmt::format("case{}@example.com", n++);
    // Variables persist between cases, so each one is either set or removed explicitly.
    if (c.e2e)
      env.set("PEMBERDAX_E2E", *c.e2e);
    else
      env.unset("PEMBERDAX_E2E");
    if (c.dir)
      env.set("PEMBERDAX_E2E_DATA_DIR", (tmp.path() / "e2e").string());
    else
      env.unset("PEMBERDAX_E2E_DATA_DIR");
    ASSERT_TRUE(store.store_secret_key(email, "K"));
    ASSERT_TRUE(store.store_access_token(email, "T"));
    EXPECT_EQ(fs::exists(test_file("secret", email)), c.test_files) << email;
    EXPECT_EQ(keyring.get_raw(target("token", email)).has_value(), !c.test_files) << email;
    EXPECT_EQ(fs::exists(sealed_file(email)), !c.test_files) << email;
    EXPECT_EQ(**store.load_stored_secret_key(email), "K");
  }
  enter_test_mode();
  // Test files hold the value as plain text, unlike the sealed copy.
  EXPECT_EQ(read_file(test_file("secret", "case0@example.com")), "K");
}

TEST_F(DeviceSecrets, TestModeFallsThroughToTheKeyring) {
  ASSERT_TRUE(store.store_access_token(kEmail, "from-keyring"));
  enter_test_mode();
  // No test file exists yet, so the load goes on to the keyring.
  EXPECT_EQ(**store.load_stored_access_token(kEmail), "from-keyring");

  ASSERT_TRUE(store.store_access_token(kEmail, "from-file"));
  EXPECT_EQ(**store.load_stored_access_token(kEmail), "from-file");
  // The write in test mode left the keyring entry as it was; the file merely takes precedence on
  // load.
  EXPECT_EQ(keyring.get_raw(target("token")), "from-keyring");

  // Deleting in test mode clears the keyring entry too.
  ASSERT_TRUE(store.delete_stored_access_token(kEmail));
  // Had only the file gone, the next load would fall through and bring "from-keyring" back.
  EXPECT_FALSE(fs::exists(test_file("token")));
  EXPECT_FALSE(keyring.get_raw(target("token")));
  EXPECT_FALSE(*store.load_stored_access_token(kEmail));

  // An empty test file is nothing: a fresh identifier goes to the test file.
  fs::create_directories(test_file("device").parent_path());
  write_raw(test_file("device"), "");
  const std::string id = *store.load_or_create_device_id(kEmail);
  EXPECT_EQ(read_file(test_file("device")), id);
  EXPECT_FALSE(keyring.get_raw(target("device")));
}

TEST_F(DeviceSecrets, PartialCleanupNamesEveryFailedBackEnd) {
  enter_test_mode();
  ASSERT_TRUE(store.store_refresh_token(kEmail, "r"));
  // A folder where the test file should be cannot be removed as a file.
  fs::remove(test_file("refresh"));
  // The inner folder matters: fs::remove deletes an empty folder but fails on one with content.
  fs::create_directories(test_file("refresh") / "x");
  keyring.set_unavailable(true);
  const auto result = store.delete_stored_refresh_token(kEmail);
  ASSERT_FALSE(result);
  const std::string& m = result.error().message();
  EXPECT_TRUE(m.starts_with("Limpeza parcial de segredos neste dispositivo (alguns backends falharam): refresh.e2e: "))
      << m;
  // The keyring is still tried after the file failed, and both failures end up in one message.
  EXPECT_NE(m.find("; refresh.keyring: Couldn't access platform secure storage: "), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with(". Remova a conta de novo ou limpe o cofre local se o problema continuar.")) << m;

  keyring.set_unavailable(false);
  fs::remove_all(test_file("refresh"));
  // Nothing is left to delete in either place, and that counts as success, so a cleanup can be
  // repeated.
  EXPECT_TRUE(store.delete_stored_refresh_token(kEmail));
}

TEST_F(DeviceSecrets, RemoveAccountClearsEveryBackEnd) {
  EXPECT_TRUE(store.remove_account("nobody@example.com"));

  ASSERT_TRUE(store.store_secret_key(kEmail, "K"));
  ASSERT_TRUE(store.store_access_token(kEmail, "T"));
  ASSERT_TRUE(store.store_refresh_token(kEmail, "R"));
  ASSERT_TRUE(store.load_or_create_device_id(kEmail));
  // The values above are now in the keyring and the sealed file; those below go to test files, so
  // removal has all three places to clear.
  enter_test_mode();
  ASSERT_TRUE(store.store_access_token(kEmail, "T2"));
  ASSERT_TRUE(store.store_secret_key("other@example.com", "O"));

  ASSERT_TRUE(store.remove_account(" USER@EXAMPLE.COM "));
  // The other account was stored in test mode and has no keyring entry, so zero is the right count
  // here.
  EXPECT_EQ(keyring.size(), 0u);
  EXPECT_FALSE(fs::exists(sealed_file()));
  EXPECT_FALSE(fs::exists(test_file("token")));
  EXPECT_FALSE(*store.load_stored_secret_key(kEmail));
  // Another account's files stay.
  EXPECT_TRUE(fs::exists(test_file("secret", "other@example.com")));

  keyring.set_unavailable(true);
  const auto partial = store.remove_account(kEmail);
  ASSERT_FALSE(partial);
  const std::string& m = partial.error().message();
  // One failed kind does not stop the rest: all four are attempted and reported.
  for (const char* label : {"secret.keyring: ", "; token.keyring: ", "; refresh.keyring: ", "; device.keyring: "})
    EXPECT_NE(m.find(label), std::string::npos) << label;
  // The sealed file is already gone, and a missing file is not a failure.
  EXPECT_EQ(m.find("secret.file"), std::string::npos);
}

TEST_F(DeviceSecrets, DataFolderFollowsTheVaultRuleWithoutTheTestOverride) {
  env.set("PEMBERDAX_TEST_DATA_DIR", (tmp.path() / "vault-tests").string());
  EXPECT_EQ(device_secret_data_directory(env.lookup()), tmp.path() / "config" / "pemberdax");
  // XDG_CONFIG_HOME is still set, so this shows that APPDATA wins when both are present.
  env.set("APPDATA", (tmp.path() / "roaming").string());
  EXPECT_EQ(sealed_secret_folder(env.lookup()), tmp.path() / "roaming" / "pemberdax" / "device");
}

}  // namespace
}  // namespace pemberdax::platform
