/*
 * Gives session tests a ready Session and helpers that put it in a wanted state without running
 * the real unlock or sign-in. cheap_container encrypts a vault and returns the container with its
 * key and plaintext; unlock_with writes that container to disk and places the same material in the
 * session state. sign_in fills in the cloud fields, and with_state lets a test read or change
 * anything under the mutex. The fakes record what the session asked of them.
 */
#pragma once

// A session over fakes: a manual monotonic clock, a fixed UTC clock, an
// in-memory device secret store, a recording event sink, a throw-away
// folder, and vault files made with cheap key-derivation costs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pemberdax/app/events.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/files.hpp"

namespace pemberdax::session::testing {

// The email, password and Secret Key all go into deriving the master unlock key, so a file made
// with these defaults needs the same three to be opened by derivation.
inline constexpr std::string_view kEmail = "alice@example.com";
inline constexpr std::string_view kPassword = "Correct-Horse-42!";
inline constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";
inline constexpr model::KdfParams kCheapKdf{8, 1, 1};

class MemorySecrets final : public DeviceSecrets {
 public:
  std::map<std::string, std::string> secret_keys;
  std::map<std::string, std::string> device_ids;
  // Makes loading the Secret Key and getting the device id fail; storing a Secret Key still
  // succeeds.
  bool fail_reads = false;
  int device_id_calls = 0;

  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view email) override {
    if (fail_reads) return fail("Couldn't access platform secure storage: no bus");
    auto it = secret_keys.find(std::string(email));
    // An unknown email is a success with an empty optional, which callers can tell apart from a
    // store that failed.
    if (it == secret_keys.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(it->second));
  }
  Result<void> store_secret_key(std::string_view email, std::string_view secret_key) override {
    secret_keys[std::string(email)] = std::string(secret_key);
    return {};
  }
  Result<std::string> load_or_create_device_id(std::string_view email) override {
    // Counted before the failure check, so failed calls are included.
    ++device_id_calls;
    if (fail_reads) return fail("Couldn't access platform secure storage: no bus");
    auto [it, fresh] = device_ids.try_emplace(std::string(email), "device-" + std::string(email));
    return it->second;
  }
};

// Counts requests and starts no sync, so tests can check exactly how many a command made.
class CountingScheduler final : public SyncScheduler {
 public:
  int scheduled = 0;
  void schedule_background_sync() override { ++scheduled; }
};

// A container of `vault` for kEmail/kPassword/kSecretKey with cheap costs.
inline crypto::NewVaultMaterial cheap_container(model::Vault vault, std::string_view email = kEmail,
                                                std::string_view password = kPassword,
                                                std::string_view secret_key = kSecretKey) {
  RandomSource& rng = system_random();
  model::EncryptedVaultContainer c;
  c.account_id = new_uuid_v4(rng);
  c.muk_salt = crypto::generate_muk_salt(rng);
  c.kdf_params = kCheapKdf;
  // The container holds the salt as base64 text, but the derivation takes the decoded bytes.
  const crypto::SecretBytes salt = *crypto::decode_b64_field(c.muk_salt, "muk_salt");
  const crypto::MasterUnlockKey muk =
      *crypto::derive_master_unlock_key(email, password, secret_key, salt, c.kdf_params);
  // The vault is encrypted with this random account key; the derived key only wraps it.
  crypto::AccountKey key = crypto::generate_account_key(rng);
  crypto::WrappedAccountKey wrapped = *crypto::wrap_account_key(key, muk, rng);
  c.wrap_nonce = wrapped.wrap_nonce;
  c.wrapped_account_key = wrapped.wrapped_account_key;
  // Normalized before encryption, so the returned vault has the same content as the ciphertext.
  vault = storage::normalize_vault(std::move(vault));
  crypto::EncryptedPayload p = *crypto::encrypt_vault_document(vault, key, rng);
  c.nonce = p.nonce;
  c.ciphertext = p.ciphertext;
  return crypto::NewVaultMaterial{std::move(c), std::move(key), std::move(vault)};
}

// The user name and category are the same for each login; a test that needs a known id sets it
// afterwards.
inline model::VaultEntry login(std::string name, std::string password, std::optional<std::string> url = {}) {
  return storage::new_vault_entry(std::move(name), std::string("user"), std::move(password), std::move(url),
                                  std::nullopt, "Login");
}

class SessionFixture : public ::testing::Test {
 public:
  pemberdax::testing::TempDir dir{"pdx-session"};
  std::filesystem::path vault_path = dir.path() / "vault.db";
  app::RecordingEventSink events;
  MemorySecrets secrets;
  ManualMonotonicClock mono;
  // Stands still until a test sets it; advancing mono does not move it.
  pemberdax::testing::FixedClock utc{from_unix_seconds(1'800'000'000)};
  VaultLock vault_lock;
  CountingScheduler scheduler;
  // Read when services() is called, so a test that wants another file layer must change this
  // before make_session().
  storage::FileLayer* file_layer = &storage::posix_file_layer();

  SessionServices services() {
    return SessionServices{.events = events,
                           .secrets = secrets,
                           .monotonic = mono,
                           .clock = utc,
                           .files = *file_layer,
                           .vault_lock = vault_lock};
  }
  // Each call builds a new session over the same fakes, so two sessions share the device secrets,
  // the events and the vault lock.
  std::shared_ptr<Session> make_session() {
    auto s = std::make_shared<Session>(services());
    s->set_sync_scheduler(&scheduler);
    return s;
  }
  // Must stay below the members above. Members are initialized in declaration order and
  // make_session() uses them; they are also destroyed in reverse, so the fixture lets go of its
  // session before the fakes go away.
  std::shared_ptr<Session> session = make_session();

  // Writes a vault file for kEmail and puts it into the session unlocked,
  // as an unlock would, without the slow derivation.
  void unlock_with(model::Vault vault, std::optional<std::string> email = std::string(kEmail)) {
    // The container is made for kEmail whatever the email argument says. That argument only sets
    // the state's email, and nullopt leaves the session without one.
    crypto::NewVaultMaterial m = cheap_container(std::move(vault));
    // Written before the state is touched, so a failed write leaves the session as it was. ASSERT
    // returns from this helper only; the calling test carries on.
    ASSERT_TRUE(storage::write_vault_file_atomic(vault_path, m.container));
    auto g = session->lock();
    ASSERT_TRUE(g);
    SessionState& s = g->state();
    s.vault_path = vault_path;
    s.vault_container = m.container;
    s.vault_key.emplace(m.account_key);
    s.vault.emplace(std::move(m.vault));
    s.email = std::move(email);
    // Idle time is counted from this moment.
    s.last_activity = mono.now();
  }
  void unlock_empty() { unlock_with(storage::new_empty_vault()); }

  // Contacts no server: it only fills in the fields a sign-in leaves behind, and does not touch
  // the vault. The Secret Key is kSecretKey even for another email.
  void sign_in(std::string email = std::string(kEmail)) {
    auto g = session->lock();
    ASSERT_TRUE(g);
    g->state().email = std::move(email);
    g->state().server_url = "https://127.0.0.1:1";
    g->state().access_token.emplace("token");
    g->state().secret_key.emplace(kSecretKey);
  }

  // Runs `f` on the state under the mutex.
  template <class F>
  auto with_state(F&& f) {
    // The guard is held until f has returned. The plain auto return type turns a reference result
    // into a copy, made while the mutex is still held.
    auto g = session->lock();
    EXPECT_TRUE(g);
    return f(g->state());
  }

  // Names keep the order of the sink's list, repeats included, so tests can compare whole
  // sequences.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
};

}  // namespace pemberdax::session::testing
