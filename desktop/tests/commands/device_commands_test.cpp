// Devices and pairing through the table against the fake cloud service.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cloud_device.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/account/login.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"
#include "pemberdax/testing/json.hpp"
#include "test_support.hpp"

namespace {

using pemberdax::testing::json_text;
namespace st = pemberdax::session::testing;

using Device = pemberdax::commands::testing::CloudDevice;
using pemberdax::commands::testing::member;

// Exercises registration, sign-in, pairing and vault sync with two devices that share one fake
// cloud service. Each device has its own folder, credential store and session, so what one learns
// of the other comes through the cloud or through values the test carries across, such as the
// pairing id and secret. Pairing has a fixed order: the signed-in device creates it, the new one
// may poll it, the first approves it, and only then does accepting it succeed. The devices are
// declared after the folder and the cloud, so they are destroyed before them.
class DeviceCommands : public ::testing::Test {
 public:
  pemberdax::testing::TempDir dir{"pdx-devices"};
  pemberdax::cloud::testing::FakeCloud cloud;
  Device old_device{dir.path() / "old"};
  Device new_device{dir.path() / "new"};

  // Sets the account up through the fake's control calls, not the program's commands. The account
  // is created first because the token is issued for its email; a reply without a token gives an
  // empty string.
  std::string token() {
    cloud.control("POST", "accounts",
                  R"({"email":"alice@example.com","password":"Correct-Horse-42!","secret_key":)" +
                      json_text(st::kSecretKey) + "}");
    return member(cloud.control_json("POST", "tokens", R"({"email":"alice@example.com"})"), "token");
  }
};

TEST_F(DeviceCommands, SignedOutSendsNothing) {
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(old_device.call("list_devices_cmd"), json_text("Not authenticated"));
  EXPECT_EQ(old_device.call("create_pairing_cmd", R"({"deviceName":"Laptop"})"), json_text("Not authenticated"));
  {
    // The inner block releases the session lock before the next command runs and needs the session
    // itself.
    auto g = old_device.session.lock();
    g->state().access_token.emplace("t");
  }
  // Only the access token is set, without the email and server address that sign_in also fills in;
  // that is refused too, with its own message.
  EXPECT_EQ(old_device.call("revoke_device_cmd", R"({"deviceId":"d"})"), json_text("No cloud session"));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(DeviceCommands, PairANewDeviceAndListIt) {
  ASSERT_TRUE(cloud.ok());
  old_device.sign_in(cloud.base_url(), token());
  const std::string devices = old_device.call("list_devices_cmd");
  // An empty list would fail this prefix, so the signed-in account must already have at least one
  // device.
  EXPECT_EQ(devices.rfind("[{\"id\":", 0), 0u) << devices;

  auto created =
      pemberdax::json::json_value_from_slice(old_device.call("create_pairing_cmd", R"({"deviceName":"Laptop"})"));
  // A refusal is valid JSON as well, but a string, so parsing alone would not show that the
  // pairing was created.
  ASSERT_TRUE(created && created->is_object());
  const std::string id = member(*created, "pairing_id"), secret = member(*created, "pairing_secret");
  ASSERT_FALSE(id.empty());
  // Kept without braces so that it can stand alone for the status command or follow an email for
  // the accept command.
  const std::string pairing = R"("pairingId":)" + json_text(id) + R"(,"pairingSecret":)" + json_text(secret) +
                              R"(,"serverUrl":)" + json_text(cloud.base_url());

  EXPECT_EQ(new_device.call("pairing_status_cmd", "{" + pairing + "}"),
            R"({"status":"pending","token":null,"refresh_token":null,"device_id":null})");
  EXPECT_EQ(new_device.call("accept_pairing_cmd", R"({"email":"alice@example.com",)" + pairing + "}"),
            json_text("Pairing not approved yet (pending)"));
  // The star unwraps the result of the load; what is tested is whether a token is stored. The
  // refused accept must have left none.
  EXPECT_FALSE(*new_device.device_store.load_stored_access_token(st::kEmail));

  EXPECT_EQ(old_device.call("approve_pairing_cmd", R"({"pairingId":)" + json_text(id) + "}"), "null");
  // The page sees the approval, never the new device's tokens.
  const std::string status = new_device.call("pairing_status_cmd", "{" + pairing + "}");
  // The prefix stops at the opening quote of device_id, whose value the test does not know
  // beforehand.
  EXPECT_EQ(status.rfind(R"({"status":"approved","token":null,"refresh_token":null,"device_id":")", 0), 0u) << status;

  EXPECT_EQ(new_device.call("accept_pairing_cmd", R"({"email":"alice@example.com",)" + pairing + "}"), "null");
  EXPECT_TRUE(*new_device.device_store.load_stored_access_token(st::kEmail));
  EXPECT_TRUE(*new_device.device_store.load_stored_refresh_token(st::kEmail));
  EXPECT_EQ(new_device.call("has_cloud_session_cmd"), "true");
  // The new device's token works: it lists the devices, the new one among them.
  const std::string after = new_device.call("list_devices_cmd");
  // The name was given on the old device when the pairing was created, so finding it here ties the
  // new entry to that pairing.
  EXPECT_NE(after.find("\"name\":\"Laptop\""), std::string::npos) << after;
}

TEST_F(DeviceCommands, RegisterThenSignInAgainWithTheStoredKey) {
  ASSERT_TRUE(cloud.ok());
  Device& d = old_device;
  const std::filesystem::path vault = dir.path() / "registered.db";
  // Typed in lower case with blanks: accepted, and replied exactly so.
  const std::string typed = "abcde-fghjk-lmnpq-rstuv-wxyz2-34567-89abc-defgh";
  const std::string base = R"({"email":"alice@example.com","password":"Correct-Horse-42!","secretKey":)" +
                           json_text(typed) + R"(,"serverUrl":)" + json_text(cloud.base_url());
  const std::string registration = base + R"(,"vaultPath":)" + json_text(vault.string()) +
                                   R"(,"saveRecoveryKit":true,"includeMasterPasswordInRecovery":false})";
  EXPECT_EQ(d.call("register_user_cmd", registration), json_text(typed));
  EXPECT_TRUE(std::filesystem::exists(vault));
  EXPECT_EQ(d.call("is_unlocked_cmd"), "true");
  EXPECT_EQ(d.call("has_cloud_session_cmd"), "true");
  EXPECT_TRUE(*d.device_store.load_stored_access_token(st::kEmail));
  // The kit entry is there because the registration asked for it with saveRecoveryKit.
  const std::string view = d.call("get_unlocked_vault_cmd");
  EXPECT_NE(view.find("\"id\":\"recovery-kit\""), std::string::npos) << view;

  // Again: the vault file at the path refuses it before any request, and
  // the file is never replaced.
  const auto bytes = [&] {
    // Binary mode keeps line-ending translation out of the byte comparison.
    std::ifstream in(vault, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  EXPECT_EQ(d.call("register_user_cmd", registration), json_text(pemberdax::account::kLocalVaultExistsAtRegistration));
  EXPECT_EQ(bytes(), before);

  // Logging out ends the cloud session but must keep the stored Secret Key, because the login
  // below passes none and still succeeds.
  EXPECT_EQ(d.call("logout_cmd"), "null");
  EXPECT_EQ(d.call("has_cloud_session_cmd"), "false");
  const std::string login =
      R"({"email":"alice@example.com","password":"Correct-Horse-42!","serverUrl":)" + json_text(cloud.base_url()) + "}";
  // No key given: the one this device stored at registration.
  EXPECT_EQ(d.call("login_user_cmd", login), "null");
  EXPECT_EQ(d.call("has_cloud_session_cmd"), "true");
  EXPECT_EQ(d.call("is_unlocked_cmd"), "false");  // a sign-in opens no vault

  // Another device has no key stored: it says what to do.
  Device& other = new_device;
  // The login text is the same one that just worked on the first device, so the different answer
  // comes from what each device has stored.
  EXPECT_EQ(other.call("login_user_cmd", login),
            json_text("Este dispositivo ainda nao tem a Secret Key salva. Use \"Usar outra conta\" e entre com email, "
                      "senha e Secret Key uma vez."));
  // The key is supplied here so that the missing-key answer above cannot be the reason for the
  // refusal; the password is the part that is wrong.
  const std::string wrong =
      other.call("login_user_cmd", R"({"email":"alice@example.com","password":"Wrong-Horse-42!","secretKey":)" +
                                       json_text(typed) + R"(,"serverUrl":)" + json_text(cloud.base_url()) + "}");
  // A successful login answers null, so a leading quote is enough to recognise an error text
  // without fixing its wording.
  EXPECT_EQ(wrong.front(), '"');
  EXPECT_EQ(other.call("has_cloud_session_cmd"), "false") << wrong;
}

TEST_F(DeviceCommands, LoginAndSyncBringsTheAccountsVaultToANewDevice) {
  ASSERT_TRUE(cloud.ok());
  const std::string account = R"({"email":"alice@example.com","password":"Correct-Horse-42!","secretKey":)" +
                              json_text(st::kSecretKey) + R"(,"serverUrl":)" + json_text(cloud.base_url());
  EXPECT_EQ(
      old_device.call("register_user_cmd", account + R"(,"vaultPath":)" + json_text((dir.path() / "a.db").string()) +
                                               R"(,"saveRecoveryKit":true,"includeMasterPasswordInRecovery":false})"),
      json_text(st::kSecretKey));

  const std::filesystem::path path = dir.path() / "b.db";
  const std::string login = account + R"(,"path":)" + json_text(path.string()) + "}";
  const std::string first = new_device.call("login_and_sync_vault_cmd", login);
  // The kit was created on the old device at registration, and b.db did not exist before this
  // call, so its presence shows that the vault came from the account.
  EXPECT_NE(first.find("\"id\":\"recovery-kit\""), std::string::npos) << first;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(new_device.call("is_unlocked_cmd"), "true");
  EXPECT_EQ(new_device.call("has_cloud_session_cmd"), "true");
  // The unlock is told first; the sync it starts reports after, on its own thread.
  const auto seen = new_device.events.events();
  ASSERT_FALSE(seen.empty());
  // Only the first event is checked, because how many sync events have arrived by now depends on
  // the other thread.
  EXPECT_EQ(seen[0].name, "vault-unlocked");

  // Again with the file there: merged with it and written over it. The key
  // is now stored on this device.
  const std::string again = new_device.call(
      "login_and_sync_vault_cmd", R"({"email":"alice@example.com","password":"Correct-Horse-42!","serverUrl":)" +
                                      json_text(cloud.base_url()) + R"(,"path":)" + json_text(path.string()) + "}");
  EXPECT_NE(again.find("\"id\":\"recovery-kit\""), std::string::npos) << again;
}

}  // namespace
