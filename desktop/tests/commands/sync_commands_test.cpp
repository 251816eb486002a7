// The page's syncs through the table, with the program's own timings
// against the fake cloud service: a password sync that meets the
// background sync of a save, and the sync a focus of the window asks for.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "cloud_device.hpp"
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/testing/json.hpp"
#include "test_support.hpp"

namespace {

using pemberdax::commands::testing::CloudDevice;
using pemberdax::testing::json_text;
namespace json = pemberdax::json;
namespace st = pemberdax::session::testing;

constexpr std::string_view kChangedOnDisk = pemberdax::account::kSyncChangedOnDisk;

class SyncCommands : public ::testing::Test {
 public:
  pemberdax::testing::TempDir dir{"pdx-sync-commands"};
  pemberdax::cloud::testing::FakeCloud cloud;

  std::string account_args() const {
    return R"({"email":"alice@example.com","password":"Correct-Horse-42!","secretKey":)" + json_text(st::kSecretKey) +
           R"(,"serverUrl":)" + json_text(cloud.base_url());
  }
  void register_on(CloudDevice& d, const std::filesystem::path& vault) {
    ASSERT_EQ(d.call("register_user_cmd", account_args() + R"(,"vaultPath":)" + json_text(vault.string()) +
                                              R"(,"saveRecoveryKit":false,"includeMasterPasswordInRecovery":false})"),
              json_text(st::kSecretKey));
  }
  // The page's save: the vault it was shown, with one more entry.
  static void save_entry(CloudDevice& d, std::string_view name, int n) {
    auto view = json::json_value_from_slice(d.call("get_unlocked_vault_cmd"));
    ASSERT_TRUE(view && view->is_object());
    json::Object entry;
    entry.insert_or_assign("id", json::Value(fmt::format("00000000-0000-4000-8000-{:012}", n)));
    entry.insert_or_assign("name", json::Value(std::string(name)));
    entry.insert_or_assign("category", json::Value(std::string("Login")));
    entry.insert_or_assign("username", json::Value(std::string("me")));
    entry.insert_or_assign("password", json::Value(std::string("pw")));
    entry.insert_or_assign("updated_at", json::Value(std::string("2026-01-01T00:00:00.000Z")));
    view->as_object().find("entries")->as_array().push_back(json::Value(std::move(entry)));
    ASSERT_EQ(d.call("save_vault_cmd", R"({"vault":)" + json::to_json_string(*view) + "}"), "null");
  }
  // The entry names of a vault reply; empty when the reply is not one.
  static std::set<std::string> names(const std::string& reply) {
    std::set<std::string> out;
    auto v = json::json_value_from_slice(reply);
    if (!v || !v->is_object() || !v->as_object().find("entries")) return out;
    for (const json::Value& e : v->as_object().find("entries")->as_array())
      out.insert(pemberdax::commands::testing::member(e, "name"));
    return out;
  }
};

// Register, save one entry, let some time pass, sync with the password:
// whatever the background sync of the save did meanwhile, the sync goes
// through and every saved entry stays in the reply and the open vault.
// The pause is the scenario's input, not a wait: nothing here depends on
// where the background sync stands when the sync starts.
TEST_F(SyncCommands, PasswordSyncAfterASaveKeepsItWhateverTheGap) {
  ASSERT_TRUE(cloud.ok());
  CloudDevice d(dir.path() / "device");
  register_on(d, dir.path() / "vault.db");
  const std::string sync = account_args() + R"(,"force":false})";
  std::set<std::string> saved;
  int n = 0;
  for (int gap_ms = 0; gap_ms <= 500; gap_ms += 50) {
    SCOPED_TRACE(fmt::format("{} ms after the save", gap_ms));
    const std::string name = fmt::format("saved {} ms before the sync", gap_ms);
    save_entry(d, name, ++n);
    saved.insert(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    const std::string reply = d.call("sync_vault_cmd", sync);
    EXPECT_EQ(reply.find(kChangedOnDisk), std::string::npos) << reply;
    EXPECT_EQ(names(reply), saved) << reply;
    EXPECT_EQ(names(d.call("get_unlocked_vault_cmd")), saved);
    d.account.sync().wait_idle();
    EXPECT_EQ(names(d.call("get_unlocked_vault_cmd")), saved);
  }
}

// A change another device uploaded appears on this one after the sync a
// focus asks for: no password, the open vault's key.
TEST_F(SyncCommands, FocusSyncBringsInAnotherDevicesChange) {
  ASSERT_TRUE(cloud.ok());
  CloudDevice here(dir.path() / "here");
  register_on(here, dir.path() / "here.db");
  here.account.sync().wait_idle();

  CloudDevice there(dir.path() / "there");
  const std::string there_vault = json_text((dir.path() / "there.db").string());
  ASSERT_EQ(names(there.call("login_and_sync_vault_cmd", account_args() + R"(,"path":)" + there_vault + "}")),
            std::set<std::string>{});
  save_entry(there, "from the other device", 1);
  there.account.sync().wait_idle();  // its background sync uploaded it

  const std::string focus = R"({"email":"alice@example.com","serverUrl":)" + json_text(cloud.base_url()) +
                            R"(,"password":null,"secretKey":null,"force":false})";
  EXPECT_EQ(names(here.call("sync_vault_cmd", focus)), std::set<std::string>{"from the other device"});
  EXPECT_EQ(names(here.call("get_unlocked_vault_cmd")), std::set<std::string>{"from the other device"});

  // Locked, the same call opens nothing.
  ASSERT_EQ(here.call("lock_vault_cmd"), "null");
  EXPECT_EQ(here.call("sync_vault_cmd", focus), json_text("Master password required"));
}

}  // namespace
