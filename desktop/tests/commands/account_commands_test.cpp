// The device-only account commands through the table.

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/testing/json.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::testing::json_text;
namespace st = pemberdax::session::testing;

// Runs the account commands by name with JSON text, as the dispatcher takes them, and checks both
// the JSON answer and the session state behind it. The device store is built on an in-memory
// credential store and fake sealing, the account on the session and that store, and the dispatcher
// on services that point at both. Members are initialised in the order declared and take the ones
// above them, so that order has to stay. Tests prepare the session directly with sign_in,
// unlock_empty and with_state, then look at what a command changed there or in the device store.
class AccountCommands : public st::SessionFixture {
 public:
  pemberdax::platform::MemoryCredentialStore credentials;
  pemberdax::platform::FakeDataProtection sealing;
  // Everything the store reads from the environment points into the test folder.
  pemberdax::platform::DeviceSecretStore device{
      credentials, sealing,
      pemberdax::platform::DeviceSecretContext{[this](std::string_view name) -> std::optional<std::string> {
        // Three names give the test's folder and every other name counts as unset, so this lookup
        // passes nothing from the real environment to the store.
        if (name == "PEMBERDAX_TEST_DATA_DIR" || name == "APPDATA" || name == "HOME") return dir.path().string();
        return std::nullopt;
      }}};
  pemberdax::account::CloudAccount account{session, device};
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{events, windows}, session.get(), nullptr, &account};
  pemberdax::commands::Dispatcher dispatcher{services};

  // Returns only the JSON text, so a refusal and a success are told apart by that text alone: a
  // refusal reads as a quoted string. With no answer the test is marked failed and an empty string
  // comes back, so the missing value is never dereferenced. Tests that need the error kind call
  // the dispatcher themselves.
  std::string call(std::string_view name, const std::string& args) {
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value());
    return a ? a->json : std::string();
  }
};

TEST_F(AccountCommands, DeviceReadiness) {
  secrets.fail_reads = true;  // a blank e-mail looks nothing up
  EXPECT_EQ(call("is_device_ready_cmd", R"({"email":"  \t"})"), "false");
  // Reads still fail here, and a real address does reach the store. This shows that the "false"
  // above came without a lookup and not from a switch that has no effect.
  EXPECT_EQ(call("is_device_ready_cmd", R"({"email":"alice@example.com"})"),
            json_text("Couldn't access platform secure storage: no bus"));
  secrets.fail_reads = false;
  // Once reads work, a missing key is a plain "false" and not an error.
  EXPECT_EQ(call("is_device_ready_cmd", R"({"email":"alice@example.com"})"), "false");
  sign_in();  // with the Secret Key in memory
  EXPECT_EQ(call("is_device_ready_cmd", R"({"email":" ALICE@example.com "})"), "true");
  // The Secret Key in memory answers only for the account signed in, so bob needs one stored under
  // his own address.
  EXPECT_EQ(call("is_device_ready_cmd", R"({"email":"bob@example.com"})"), "false");
  secrets.secret_keys["bob@example.com"] = std::string(st::kSecretKey);
  EXPECT_EQ(call("is_device_ready_cmd", R"({"email":"bob@example.com"})"), "true");
}

TEST_F(AccountCommands, RestoreUsesOnlyAStoredTokenAndNoNetwork) {
  EXPECT_EQ(call("restore_cloud_session_cmd", R"({"email":"alice@example.com","serverUrl":"http://127.0.0.1:9"})"),
            "false");
  // A restore that finds no token must leave neither the address nor the server behind, or the
  // session would look half signed in.
  EXPECT_FALSE(with_state([](auto& s) { return s.email.has_value() || s.server_url.has_value(); }));
  // The token is stored for an address and a server together, the same pair the next call asks
  // for.
  ASSERT_TRUE(
      pemberdax::account::store_access_token_for(account, "alice@example.com", "http://127.0.0.1:9", "stored-token"));
  EXPECT_EQ(call("restore_cloud_session_cmd", R"({"email":"alice@example.com","serverUrl":"http://127.0.0.1:9"})"),
            "true");
  with_state([](auto& s) {
    EXPECT_TRUE(s.has_cloud_session());
    EXPECT_EQ(s.access_token->view(), "stored-token");
    EXPECT_EQ(*s.server_url, "http://127.0.0.1:9");
  });
  // Already signed in as that account: true for its own server. Another
  // server never gets this account's token: false, and the session keeps
  // its server.
  EXPECT_EQ(call("restore_cloud_session_cmd", R"({"email":"Alice@Example.com ","serverUrl":"http://127.0.0.1:9/"})"),
            "true");
  EXPECT_EQ(call("restore_cloud_session_cmd", R"({"email":"Alice@Example.com ","serverUrl":"https://other.example"})"),
            "false");
  EXPECT_EQ(with_state([](auto& s) { return *s.server_url; }), "http://127.0.0.1:9");
}

TEST_F(AccountCommands, LogoutClearsTheSessionAndTheStoredTokens) {
  EXPECT_EQ(call("logout_cmd", "{}"), "null");  // signed out already
  unlock_empty();
  sign_in();
  // These tokens lie in the device store, apart from the one the session holds in memory, so
  // logout has two places to clear.
  ASSERT_TRUE(device.store_access_token(st::kEmail, "a"));
  ASSERT_TRUE(device.store_refresh_token(st::kEmail, "r"));
  // Read just before the logout, since the steps above may have moved the counter. The check below
  // wants exactly one step, for example from 3 to 4.
  const auto generation = with_state([](auto& s) { return s.auth_generation; });
  EXPECT_EQ(call("logout_cmd", "{}"), "null");
  with_state([&](auto& s) {
    EXPECT_FALSE(s.unlocked());
    EXPECT_FALSE(s.has_cloud_session());
    EXPECT_FALSE(s.secret_key.has_value());
    EXPECT_EQ(s.auth_generation, generation + 1);
  });
  // The star unwraps the result of the load; what is tested is whether a token lies inside it.
  EXPECT_FALSE(*device.load_stored_access_token(st::kEmail));
  EXPECT_FALSE(*device.load_stored_refresh_token(st::kEmail));
  EXPECT_TRUE(events.events().empty());
}

TEST_F(AccountCommands, RemovingAnotherAccountLeavesTheSessionAlone) {
  unlock_empty();
  sign_in();
  // Bob has only stored items here while the open session is Alice's, so removing him may touch
  // the device store and nothing in the session.
  ASSERT_TRUE(device.store_access_token("bob@example.com", "b"));
  ASSERT_TRUE(device.store_secret_key("bob@example.com", st::kSecretKey));
  EXPECT_EQ(call("remove_account_from_device_cmd", R"({"email":"bob@example.com"})"), "null");
  EXPECT_FALSE(*device.load_stored_access_token("bob@example.com"));
  EXPECT_FALSE(*device.load_stored_secret_key("bob@example.com"));
  EXPECT_TRUE(with_state([](auto& s) { return s.unlocked() && s.has_cloud_session(); }));

  // Removing the account that is signed in also locks the vault and ends the cloud session, even
  // with the address spelled differently.
  EXPECT_EQ(call("remove_account_from_device_cmd", R"({"email":" ALICE@example.com"})"), "null");
  EXPECT_FALSE(with_state([](auto& s) { return s.unlocked() || s.has_cloud_session(); }));
}

// A vault kept only on this computer has no account, and nothing here keeps
// its Secret Key: the change takes the one the page gives, as its unlock
// does, and after a lock only the new password opens it.
TEST_F(AccountCommands, ALocalVaultChangesItsMasterPasswordWithTheSecretKeyGiven) {
  const std::string old_password = "Harbor lantern 2026 quiet!";
  const std::string new_password = "Another harbour 2027 lantern!";
  const std::string key = std::string(st::kSecretKey);
  const std::string path = json_text(vault_path.string());
  ASSERT_EQ(call("initialize_vault_cmd", R"({"path":)" + path + R"(,"password":)" + json_text(old_password) +
                                             R"(,"secretKey":)" + json_text(key) + "}"),
            "null");
  ASSERT_TRUE(with_state([](auto& s) { return s.unlocked(); }));
  // The file's bytes before any change, compared whole below to show whether a command wrote to
  // it.
  const std::string created = pemberdax::testing::read_file(vault_path);
  // The Secret Key goes in as ready JSON, so a caller can pass a bare null as well as a quoted
  // string. The full answer is returned because the checks need its kind.
  auto change = [&](const std::string& secret_key) {
    return dispatcher
        .invoke("change_master_password_cmd", R"({"email":"local@pemberdax","currentPassword":)" +
                                                  json_text(old_password) + R"(,"newPassword":)" +
                                                  json_text(new_password) + R"(,"secretKey":)" + secret_key +
                                                  R"(,"serverUrl":"https://cloud.example"})")
        .value();
  };
  // Without the Secret Key, and with a wrong one: refused, nothing written.
  const CommandAnswer none = change("null");
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.json, json_text("Secret Key required"));
  EXPECT_EQ(none.kind, pemberdax::ErrorKind::secret_key_missing);
  // Only the first five characters are replaced and the rest is kept, so a key is present but
  // wrong. This needs a test key that doesn't itself begin with AAAAA.
  const CommandAnswer wrong = change(json_text("AAAAA" + key.substr(5)));
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(wrong.kind, pemberdax::ErrorKind::wrong_credentials) << wrong.json;
  EXPECT_EQ(pemberdax::testing::read_file(vault_path), created);

  const CommandAnswer changed = change(json_text(key));
  ASSERT_TRUE(changed.resolved) << changed.json;
  EXPECT_NE(pemberdax::testing::read_file(vault_path), created);
  EXPECT_TRUE(with_state([](auto& s) { return s.unlocked(); }));

  // Locking first makes the unlocks below start from the file and not from a session that is still
  // open.
  ASSERT_EQ(call("lock_vault_cmd", "{}"), "null");
  auto unlock = [&](const std::string& password) {
    return dispatcher
        .invoke("unlock_vault_cmd", R"({"path":)" + path + R"(,"email":"local@pemberdax","password":)" +
                                        json_text(password) + R"(,"secretKey":)" + json_text(key) + "}")
        .value();
  };
  // The Secret Key is the right one in both unlocks, so only the password can be the cause of this
  // refusal.
  const CommandAnswer old_one = unlock(old_password);
  EXPECT_FALSE(old_one.resolved);
  EXPECT_EQ(old_one.kind, pemberdax::ErrorKind::wrong_credentials) << old_one.json;
  EXPECT_TRUE(unlock(new_password).resolved);
}

}  // namespace
