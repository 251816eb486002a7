// The whole local life of a vault through the session, with the device
// secrets in the real platform store: run by CTest on a private session bus
// with a fresh Secret Service (the platform tests' keyring wrapper).

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pemberdax/platform/user_device_secrets.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::session::testing {
namespace {

TEST(HeadlessSession, CreateUnlockChangeLockAndIdleLockWithTheSecretKeyInTheKeyring) {
  pemberdax::testing::TempDir home("pdx-headless");
  const std::string config = (home.path() / "config").string();
  platform::UserDeviceSecrets device([config](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return config;
    return std::nullopt;
  });
  PlatformDeviceSecrets secrets(device.store());
  app::RecordingEventSink events;
  ManualMonotonicClock mono;
  auto session = std::make_shared<Session>(SessionServices{.events = events, .secrets = secrets, .monotonic = mono});
  const std::filesystem::path path = home.path() / "data" / "vault.db";

  ASSERT_TRUE(initialize_vault_cmd(*session, path, kPassword, kSecretKey));
  ASSERT_TRUE(secrets.store_secret_key(kLocalAccountName, kSecretKey));
  // It is in the Secret Service, as another client sees it.
  EXPECT_EQ(
      pemberdax::testing::run_filter(
          "secret-tool lookup service pemberdax account 'secret:" + std::string(kLocalAccountName) + "'; echo", ""),
      std::vector<std::string>{std::string(kSecretKey)});
  ASSERT_TRUE(lock_vault_cmd(*session));

  // No Secret Key passed: it comes from the device store.
  auto opened = unlock_vault_cmd(*session, path, kLocalAccountName, kPassword, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message();
  {
    auto g = session->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(commit_change(*g, [](model::Vault& v) -> Result<void> {
      v.entries.push_back(login("mail", "hunter2-long"));
      return {};
    }));
  }
  mono.advance(kIdleLockLimit);
  ASSERT_TRUE(idle_lock_check(*session));
  EXPECT_EQ(is_unlocked_cmd(*session), Result<bool>(false));

  // A new program run finds the change.
  Session again(SessionServices{.events = events, .secrets = secrets, .monotonic = mono});
  auto reopened = unlock_vault_cmd(again, path, kLocalAccountName, kPassword, std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto held = get_unlocked_vault_cmd(again);
  ASSERT_TRUE(held && *held);
  ASSERT_EQ((*held)->entries.size(), 1u);
  EXPECT_EQ((*held)->entries[0].name, "mail");
  EXPECT_EQ((*held)->entries[0].version.replica_id, *secrets.load_or_create_device_id(kLocalAccountName));
  EXPECT_EQ(events.events().size(), 2u);  // the lock command and the idle lock
  ASSERT_TRUE(device.store().remove_account(kLocalAccountName));
}

}  // namespace
}  // namespace pemberdax::session::testing
