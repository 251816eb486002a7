#pragma once

// Devices against the fake cloud service on 127.0.0.1: each device has its
// own data folder, an in-memory credential store behind the real device
// secret store, a recording event sink, a session and its cloud account.
// Accounts are seeded through the fake's control API with a vault whose
// key derivation is cheap, so the tests spend their time on the protocol.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../session/fixture.hpp"
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "test_support.hpp"

namespace pemberdax::account::testing {

using cloud::testing::FakeCloud;
using pemberdax::testing::json_text;
using pemberdax::testing::TempDir;

// The credentials and cheap containers are the session fixture's.
using session::testing::cheap_container;
using session::testing::kCheapKdf;
using session::testing::kEmail;
using session::testing::kPassword;
using session::testing::kSecretKey;

inline model::VaultEntry login_entry(std::string name, std::string password) {
  return storage::new_vault_entry(std::move(name), std::string("user"), std::move(password), std::nullopt, std::nullopt,
                                  "Login");
}

struct Device {
  explicit Device(AccountOptions options = fast_options())
      : store(creds, sealing, platform::DeviceSecretContext{env_for(dir.path()), nullptr, nullptr}), secrets(store) {
    session = std::make_shared<session::Session>(
        session::SessionServices{.events = events, .secrets = secrets, .monotonic = mono, .vault_lock = vault_lock});
    account = std::make_unique<CloudAccount>(session, store, options);
  }
  ~Device() { account.reset(); }

  // Short pauses so a test does not wait for the real ones; the debounce
  // stays long enough that commits made back to back fall inside it.
  static AccountOptions fast_options() {
    AccountOptions o;
    o.debounce = std::chrono::milliseconds(600);
    o.offline_backoff_first = std::chrono::milliseconds(50);
    o.offline_backoff_max = std::chrono::milliseconds(200);
    return o;
  }
  // The debounced sync a commit asks for held for longer than any test
  // runs: what a test reads after a commit is the commit's own doing, not
  // whatever a sync that started meanwhile made of it. (wait_idle would
  // wait for the held sync: such a device never calls it.)
  static AccountOptions held_sync_options() {
    AccountOptions o = fast_options();
    o.debounce = std::chrono::hours(24);
    return o;
  }
  static storage::EnvironmentLookup env_for(std::filesystem::path folder) {
    return [folder](std::string_view name) -> std::optional<std::string> {
      if (name == "APPDATA") return folder.string();
      return std::nullopt;
    };
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      out.push_back(e.name + (e.payload_json == "null" ? "" : " " + e.payload_json));
    return out;
  }

  template <class F>
  auto with_state(F&& f) {
    auto g = session->lock();
    EXPECT_TRUE(g);
    return f(g->state());
  }

  TempDir dir{"pdx-account"};
  std::filesystem::path vault_path = dir.path() / "vault.db";
  platform::MemoryCredentialStore creds;
  platform::FakeDataProtection sealing;
  platform::DeviceSecretStore store;
  session::PlatformDeviceSecrets secrets;
  app::RecordingEventSink events;
  session::ManualMonotonicClock mono;
  session::VaultLock vault_lock;
  std::shared_ptr<session::Session> session;
  std::unique_ptr<CloudAccount> account;
};

// One fake cloud for the whole binary, reset before each test.
class CloudFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!cloud_) cloud_ = new FakeCloud();
  }
  void SetUp() override {
    ASSERT_TRUE(cloud_->ok()) << "fake cloud did not start";
    cloud_->reset();
  }
  static FakeCloud& cloud() { return *cloud_; }
  static std::string url() { return cloud_->base_url(); }

  // An account on the server whose vault holds `vault` (revision 1); the
  // container as the server holds it.
  static crypto::NewVaultMaterial seed_account(model::Vault vault = storage::new_empty_vault(),
                                               std::string_view email = kEmail) {
    crypto::NewVaultMaterial m = cheap_container(std::move(vault), email);
    const std::string kdf = fmt::format(R"({{"m_cost":{},"t_cost":{},"p_cost":{}}})", m.container.kdf_params.m_cost,
                                        m.container.kdf_params.t_cost, m.container.kdf_params.p_cost);
    auto r =
        cloud_->control("POST", "accounts",
                        fmt::format(R"({{"email":{},"password":{},"secret_key":{},"account_id":{},)"
                                    R"("muk_salt":{},"kdf_params":{},"wrapped_account_key":{},"wrap_nonce":{}}})",
                                    json_text(email), json_text(kPassword), json_text(kSecretKey),
                                    json_text(m.container.account_id), json_text(m.container.muk_salt), kdf,
                                    json_text(m.container.wrapped_account_key), json_text(m.container.wrap_nonce)));
    EXPECT_EQ(r.status, 200) << r.body;
    r = cloud_->control("POST", "vault",
                        fmt::format(R"({{"email":{},"nonce":{},"ciphertext":{}}})", json_text(email),
                                    json_text(m.container.nonce), json_text(m.container.ciphertext)));
    EXPECT_EQ(r.status, 200) << r.body;
    m.container.server_revision = 1;
    return m;
  }

  // Tokens for the account without SRP, as the fake issues them.
  static std::pair<std::string, std::string> issue_tokens(std::string_view email = kEmail) {
    json::Value v = cloud_->control_json("POST", "tokens", fmt::format(R"({{"email":{}}})", json_text(email)));
    const auto& o = v.as_object();
    return {o.find("token")->as_string(), o.find("refresh_token")->as_string()};
  }

  static std::size_t count(std::string_view route) { return cloud_->requests(std::string(route)).size(); }

  // Puts the vault file and the unlocked vault with a cloud sign-in into
  // the device's session, as a login would, without the slow derivations.
  static void sign_in_unlocked(Device& d, const crypto::NewVaultMaterial& m, bool store_refresh = true) {
    ASSERT_TRUE(storage::write_vault_file_atomic(d.vault_path, m.container));
    auto [access, refresh] = issue_tokens();
    if (store_refresh) {
      ASSERT_TRUE(store_refresh_token_for(*d.account, kEmail, url(), refresh));
    }
    ASSERT_TRUE(store_access_token_for(*d.account, kEmail, url(), access));
    auto g = d.session->lock();
    ASSERT_TRUE(g);
    session::SessionState& s = g->state();
    s.vault_path = d.vault_path;
    s.vault_container = m.container;
    s.vault_key.emplace(m.account_key);
    s.vault.emplace(m.vault);
    set_cloud_credentials(s, kEmail, url(), access);
    s.secret_key.emplace(kSecretKey);
    s.last_activity = d.mono.now();
  }

 private:
  static inline FakeCloud* cloud_ = nullptr;
};

}  // namespace pemberdax::account::testing
