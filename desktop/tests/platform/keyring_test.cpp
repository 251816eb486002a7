// The credential store and the device secret store against a real Secret
// Service (gnome-keyring on a private bus, started by with_keyring.sh), a
// locked keyring, and no Secret Service at all. CTest runs each suite in
// the environment it needs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "env_fixture.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/platform/user_device_secrets.hpp"
#include "pemberdax/testing/files.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;

// Already trimmed and in lower case, so it names the same account as the untidy spelling that
// DeviceSecretsLiveInTheKeyring stores under.
constexpr std::string_view kEmail = "user@example.com";

// Runs a shell command; its whole output and exit status.
struct ShellResult {
  std::string output;
  // -1 stands for a command that could not be started or that a signal ended, so it never equals a
  // real exit status.
  int status = -1;
};
ShellResult shell(const std::string& command) {
  ShellResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Drains the pipe before pclose, so a command with much output is not cut off. Only standard
  // output arrives here; a command that wants its errors seen adds 2>&1.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = pclose(p);
  // pclose gives a wait status, not an exit code: exit 3 comes back as 0x300 and is unpacked to 3.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// What secret-tool finds for the account, or nullopt.
std::optional<std::string> lookup(const std::string& account) {
  // The account goes between single quotes in the shell command, so it must not hold a single
  // quote itself.
  const ShellResult r = shell("secret-tool lookup service pemberdax account '" + account + "'");
  if (r.status != 0) return std::nullopt;
  return r.output;
}

// One fixture serves three suites through the aliases below, so a suite's name alone picks its
// environment. Members are built in the order they are declared: store takes keyring, sealing and
// env, so it has to stay last.
class Keyring : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the variable is set when store already has its
  // lookup. The lambda in sealing asks env again at each call.
  Keyring() { env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string()); }

  pemberdax::testing::TempDir tmp{"pdx-keyring-test"};
  testing::FakeEnvironment env;
  SecretServiceCredentialStore keyring;
  KeyFileDataProtection sealing{[this] { return default_sealing_key_path(env.lookup()); }};
  DeviceSecretStore store{keyring, sealing, DeviceSecretContext{env.lookup()}};
};

using SecretService = Keyring;

TEST_F(SecretService, EntriesAreWrittenReplacedAndDeleted) {
  const CredentialEntry entry = *CredentialStore::open("pemberdax", "token:plain@example.com");
  const auto missing = keyring.read(entry);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().message(), "No matching entry found in secure storage");

  ASSERT_TRUE(keyring.write(entry, "first"));
  // The bytes c3 a9 are one UTF-8 letter, and a space follows. Both must come back unchanged, so
  // the value may be neither trimmed nor converted.
  ASSERT_TRUE(keyring.write(entry, "second \xc3\xa9 "));
  EXPECT_EQ(lookup("token:plain@example.com"), "second \xc3\xa9 ");
  EXPECT_EQ(*keyring.read(entry), "second \xc3\xa9 ");
  // Counts the stored items by their secret lines. One line means the second write replaced the
  // first instead of adding an item beside it.
  const ShellResult items =
      shell("secret-tool search --all target token:plain@example.com.pemberdax 2>&1 | grep -c '^secret = '");
  EXPECT_EQ(items.output, "1\n");

  ASSERT_TRUE(keyring.remove(entry));
  EXPECT_FALSE(lookup("token:plain@example.com"));
  const auto again = keyring.remove(entry);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::not_found);

  // 1281 bytes is refused for its length. The lookup after it shows that no shortened value was
  // stored either.
  EXPECT_FALSE(keyring.write(entry, std::string(1281, 'x')));
  EXPECT_FALSE(lookup("token:plain@example.com"));
}

TEST_F(SecretService, DeviceSecretsLiveInTheKeyring) {
  // The leading space and the capitals are dropped before the entry is named, so the kEmail calls
  // below reach this same account.
  ASSERT_TRUE(store.store_secret_key(" User@Example.com", "A3-REAL"));
  ASSERT_TRUE(store.store_access_token(kEmail, "access"));
  ASSERT_TRUE(store.store_refresh_token(kEmail, "refresh"));
  const std::string id = *store.load_or_create_device_id(kEmail);
  EXPECT_EQ(lookup("secret:user@example.com"), "A3-REAL");
  EXPECT_EQ(lookup("token:user@example.com"), "access");
  EXPECT_EQ(lookup("refresh:user@example.com"), "refresh");
  EXPECT_EQ(lookup("device:user@example.com"), id);
  EXPECT_TRUE(fs::exists(store.sealed_secret_key_path(kEmail)));

  // The entry removed behind our back comes back from the sealed copy.
  ASSERT_EQ(shell("secret-tool clear service pemberdax account secret:user@example.com").status, 0);
  // The outer result says whether the load worked, the inner optional whether there is a key. Both
  // are unwrapped here, and the lookup below shows that the load also wrote the entry back to the
  // keyring.
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "A3-REAL");
  EXPECT_EQ(lookup("secret:user@example.com"), "A3-REAL");

  ASSERT_TRUE(store.delete_stored_access_token(kEmail));
  EXPECT_FALSE(lookup("token:user@example.com"));
  // An absent token is a successful load that holds nothing, not an error, so only the result is
  // unwrapped.
  EXPECT_FALSE(*store.load_stored_access_token(kEmail));

  // The access token is already gone, so success here also shows that a missing entry does not
  // count as a failed removal.
  ASSERT_TRUE(store.remove_account(kEmail));
  for (const char* account : {"secret:user@example.com", "refresh:user@example.com", "device:user@example.com"})
    EXPECT_FALSE(lookup(account)) << account;
  EXPECT_FALSE(fs::exists(store.sealed_secret_key_path(kEmail)));
}

TEST_F(SecretService, AValueThatIsNotTextIsReported) {
  // The bytes ff fe can never occur in UTF-8. They are planted under the same service, account and
  // target attributes the store uses, so its own search finds them.
  ASSERT_EQ(shell("printf '\\377\\376' | secret-tool store --label=planted xdg:schema org.pemberdax.DeviceSecret "
                  "service pemberdax account token:bytes@example.com target token:bytes@example.com.pemberdax")
                .status,
            0);
  const auto token = store.load_stored_access_token("bytes@example.com");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Data is not UTF-8 encoded");
}

// The wiring the program uses, on the real keyring and the data folder.
TEST(UserDeviceSecrets, RealBackEnds) {
  pemberdax::testing::TempDir tmp("pdx-user-secrets");
  testing::FakeEnvironment env;
  env.set("XDG_CONFIG_HOME", tmp.path().string());
  UserDeviceSecrets secrets(env.lookup());
  ASSERT_TRUE(secrets.store().store_secret_key("wired@example.com", "A3-WIRED"));
  EXPECT_EQ(lookup("secret:wired@example.com"), "A3-WIRED");
  EXPECT_TRUE(fs::exists(tmp.path() / "pemberdax" / "device" / "sealing.key"));
  // The entry lives in the keyring, not under tmp, so removing the temporary folder would leave it
  // behind.
  ASSERT_TRUE(secrets.store().remove_account("wired@example.com"));
}

using LockedKeyring = Keyring;

// A locked keyring must not prompt: it counts as unavailable.
TEST_F(LockedKeyring, ActsAsUnavailableWithoutPrompting) {
  // Stored while the keyring is still open: the sealed copy made now is what the load after the
  // lock falls back to.
  ASSERT_TRUE(store.store_secret_key(kEmail, "A3-LOCKED"));
  ASSERT_TRUE(store.store_access_token(kEmail, "access"));
  ASSERT_EQ(shell("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\"")
                .status,
            0);

  const CredentialEntry entry = *CredentialStore::open("pemberdax", "token:user@example.com");
  const auto read = keyring.read(entry);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_credential_store_unavailable(read.error().message())) << read.error().message();
  EXPECT_EQ(read.error().kind(), ErrorKind::unavailable) << read.error().message();

  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "A3-LOCKED");
  // A token has no sealed copy, so with the keyring locked it reads as absent although it was
  // stored above.
  EXPECT_FALSE(*store.load_stored_access_token(kEmail));
  // A read may fall back or come back empty, but a write that was not kept has to be reported to
  // the caller.
  const auto write = store.store_refresh_token(kEmail, "r");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(),
            "keyring unavailable: Platform secure storage failure: the default keyring is locked");
}

using NoSecretService = Keyring;

TEST_F(NoSecretService, SecretKeyFromTheSealedFileAndTokensAbsent) {
  // The sealed file alone is enough for the secret key to count as stored.
  ASSERT_TRUE(store.store_secret_key(kEmail, "A3-OFFLINE"));
  EXPECT_EQ(**store.load_stored_secret_key(kEmail), "A3-OFFLINE");
  EXPECT_FALSE(*store.load_stored_access_token(kEmail));
  EXPECT_FALSE(*store.load_stored_refresh_token(kEmail));

  const auto token = store.store_access_token(kEmail, "t");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("keyring unavailable: Couldn't access platform secure storage: "))
      << token.error().message();
  // An id that cannot be kept is an error, not a fresh value, since a later call could not return
  // the same one.
  const auto id = store.load_or_create_device_id(kEmail);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("Couldn't access platform secure storage: ")) << id.error().message();

  // Removal goes on past the keyring's failure: the error names the back end that failed, yet the
  // sealed file is gone afterwards.
  const auto removed = store.remove_account(kEmail);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message().starts_with(
      "Limpeza parcial de segredos neste dispositivo (alguns backends falharam): secret.keyring: Couldn't access "
      "platform secure storage: "))
      << removed.error().message();
  EXPECT_FALSE(fs::exists(store.sealed_secret_key_path(kEmail)));
}

}  // namespace
}  // namespace pemberdax::platform
