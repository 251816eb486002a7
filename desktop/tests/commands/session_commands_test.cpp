// The session's commands through the dispatcher: what the page receives,
// read back by Python and Node.

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "outside.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/model/environments.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/json.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::commands::Dispatcher;
using pemberdax::commands::Services;
using pemberdax::commands::testing::node_roundtrip;
using pemberdax::commands::testing::python_keys;
using pemberdax::commands::testing::python_roundtrip;
using pemberdax::testing::json_text;
namespace st = pemberdax::session::testing;

class SessionCommands : public st::SessionFixture {
 public:
  pemberdax::app::NullWindowControl windows;
  Services services{{events, windows}, session.get()};
  Dispatcher dispatcher{services};

  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(CommandAnswer{});
  }
  void expect_resolves(std::string_view name, std::string_view args, std::string_view json) {
    CommandAnswer a = call(name, args);
    EXPECT_TRUE(a.resolved) << name << ": " << a.json;
    EXPECT_EQ(a.json, json) << name;
  }
  void expect_rejects(std::string_view name, std::string_view args, std::string_view text) {
    CommandAnswer a = call(name, args);
    EXPECT_FALSE(a.resolved) << name << ": " << a.json;
    EXPECT_EQ(a.json, json_text(text)) << name;
  }

  pemberdax::model::Vault vault_with_environment() {
    pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
    v.entries.push_back(st::login("Mail", "hunter2-\xc3\xa9", "https://mail.example"));
    auto id = pemberdax::model::create_environment(v, pemberdax::model::EnvironmentAccess::owner(), "Staging");
    EXPECT_TRUE(id);
    EXPECT_TRUE(pemberdax::model::set_environment_variable(v, pemberdax::model::EnvironmentAccess::owner(), *id,
                                                           "API_TOKEN", pemberdax::SecretString("tok-value"), true));
    return v;
  }
};

TEST_F(SessionCommands, LockedSessionAnswers) {
  expect_resolves("is_unlocked_cmd", "{}", "false");
  expect_resolves("get_unlocked_vault_cmd", "{}", "null");
  expect_resolves("has_cloud_session_cmd", "{}", "false");
  expect_resolves("record_user_activity_cmd", "{}", "null");
  expect_resolves("lock_vault_cmd", "{}", "null");
  EXPECT_EQ(event_names(), std::vector<std::string>{"vault-locked"});
}

TEST_F(SessionCommands, UnlockedVaultReachesThePageWithoutEnvironments) {
  unlock_with(vault_with_environment());
  expect_resolves("is_unlocked_cmd", "{}", "true");
  CommandAnswer a = call("get_unlocked_vault_cmd");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(python_roundtrip(a.json), a.json);
  EXPECT_EQ(node_roundtrip(a.json), a.json);
  EXPECT_EQ(python_keys(a.json),
            (std::vector<std::string>{"vaults", "entries", "stored_passkeys", "attachment_refs", "sharing_keypair",
                                      "recipient_key_pins", "security_findings", "environment_revisions"}));
  EXPECT_NE(a.json.find("hunter2-\xc3\xa9"), std::string::npos);
  EXPECT_EQ(a.json.find("tok-value"), std::string::npos);
  EXPECT_EQ(a.json.find("API_TOKEN"), std::string::npos);

  expect_resolves("lock_vault_cmd", "{}", "null");
  expect_resolves("is_unlocked_cmd", "{}", "false");
  expect_resolves("get_unlocked_vault_cmd", "{}", "null");
}

TEST_F(SessionCommands, UnlockReadsTheFileAndResolvesTheSecretKey) {
  auto m = st::cheap_container(vault_with_environment());
  ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(vault_path, m.container));
  const std::string path = json_text(vault_path.string());
  const std::string base = R"({"path":)" + path + R"(,"email":"alice@example.com","password":"Correct-Horse-42!")";

  // No key given, none stored: null and absent are the same.
  expect_rejects("unlock_vault_cmd", base + "}", "Secret Key required to unlock");
  expect_rejects("unlock_vault_cmd", base + R"(,"secretKey":null})", "Secret Key required to unlock");
  EXPECT_FALSE(with_state([](auto& s) { return s.unlocked(); }));

  CommandAnswer a = call("unlock_vault_cmd", base + R"(,"secretKey":)" + json_text(st::kSecretKey) + "}");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(python_roundtrip(a.json), a.json);
  EXPECT_NE(a.json.find("\"environment_revisions\":[{\"id\":"), std::string::npos) << a.json;
  EXPECT_TRUE(with_state([](auto& s) { return s.unlocked(); }));
  // The unlock itself emits nothing.
  EXPECT_TRUE(events.events().empty());

  // Stored on the device: the key may be left out.
  expect_resolves("lock_vault_cmd", "{}", "null");
  secrets.secret_keys[std::string(st::kEmail)] = std::string(st::kSecretKey);
  EXPECT_TRUE(call("unlock_vault_cmd", base + "}").resolved);
}

TEST_F(SessionCommands, WrongPasswordAndMissingFileTextsPassThrough) {
  auto m = st::cheap_container(vault_with_environment());
  ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(vault_path, m.container));
  CommandAnswer wrong = call("unlock_vault_cmd", R"({"path":)" + json_text(vault_path.string()) +
                                                     R"(,"email":"alice@example.com","password":"nope","secretKey":)" +
                                                     json_text(st::kSecretKey) + "}");
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(wrong.json.rfind("\"Failed to unwrap account key", 0), 0u) << wrong.json;
  CommandAnswer missing =
      call("unlock_vault_cmd", R"({"path":"/nonexistent/vault.db","email":"e","password":"p","secretKey":"k"})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.json.rfind("\"Vault file not found at ", 0), 0u) << missing.json;
}

TEST_F(SessionCommands, StoredSecretKeyIsOnlyReportedNeverReturned) {
  expect_resolves("has_stored_secret_key_cmd", R"({"email":"alice@example.com"})", "false");
  secrets.secret_keys["alice@example.com"] = std::string(st::kSecretKey);
  expect_resolves("has_stored_secret_key_cmd", R"({"email":"alice@example.com"})", "true");
  secrets.fail_reads = true;
  expect_rejects("has_stored_secret_key_cmd", R"({"email":"alice@example.com"})",
                 "Couldn't access platform secure storage: no bus");
}

TEST_F(SessionCommands, InitializeWritesOnlyANewFile) {
  const std::string args = R"({"path":)" + json_text(vault_path.string()) +
                           R"(,"password":"Correct-Horse-42!","secretKey":)" + json_text(st::kSecretKey) + "}";
  expect_rejects("initialize_vault_cmd",
                 R"({"path":"x","password":"short","secretKey":)" + json_text(st::kSecretKey) + "}",
                 "Master password must be at least 12 characters.");
  expect_resolves("initialize_vault_cmd", args, "null");
  expect_resolves("is_unlocked_cmd", "{}", "true");
  expect_rejects("initialize_vault_cmd", args, "Local vault already exists. Unlock and sync it before replacing it.");
}

TEST(SharedObjects, ACommandWithoutItsSessionIsRejected) {
  pemberdax::app::NullEventSink events;
  pemberdax::app::NullWindowControl windows;
  Services services{{events, windows}, nullptr};
  Dispatcher dispatcher{services};
  auto a = dispatcher.invoke("is_unlocked_cmd", "{}");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->resolved);
  EXPECT_EQ(a->json.rfind("\"state not managed for field `state` on command `is_unlocked_cmd`", 0), 0u) << a->json;
}

}  // namespace
