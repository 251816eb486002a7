/*
 * Exercises the page save, the bridge save and the step that takes over the result of an upload. A
 * page save writes the file and leaves the upload to the scheduler; a bridge save writes the file
 * and, when signed in, uploads at once, here to a fake cloud service. The checks compare places
 * that must agree: the session state, the decrypted file and the sync-pending marker. The last
 * test calls the adoption step directly with a snapshot and altered conditions.
 */
#include "pemberdax/session/save.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "../../../core/tests/cloud/test_support.hpp"  // the fake cloud service
#include "fixture.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::session::testing {
namespace {

namespace fs = std::filesystem;

class SaveTest : public SessionFixture {
 protected:
  model::Vault held() {
    return with_state([](SessionState& s) { return *s.vault; });
  }
  // Reads back what is really on disk, using the key held by the session, so it works just while
  // the session is unlocked.
  model::Vault file_vault() {
    const crypto::AccountKey k = with_state([](SessionState& s) { return *s.vault_key; });
    return storage::decrypt_vault(storage::read_vault_file(vault_path).value(), k).value();
  }
  bool marker_present() const { return fs::exists(storage::sync_pending_marker_path(vault_path)); }
};

model::Vault vault_with_environment() {
  model::Vault v = storage::new_empty_vault();
  model::Environment env = model::new_environment("prod");
  env.variables.push_back(model::EnvironmentVariable{"TOKEN", model::EnvironmentValue{SecretString("s3cret")}, true});
  v.environments.push_back(std::move(env));
  return v;
}

TEST_F(SaveTest, PageSaveKeepsTheHeldEnvironments) {
  unlock_with(vault_with_environment());
  model::Vault page = held();
  page.entries.push_back(login("new", "pw"));
  page.environments.clear();  // the page never carries them
  // An environment supplied by the page must be ignored too: the save takes the list from the held
  // vault, so "prod" survives and "forged" does not.
  page.environments.push_back(model::new_environment("forged"));
  ASSERT_TRUE(save_vault_cmd(*session, page));
  const model::Vault saved = file_vault();
  ASSERT_EQ(saved.environments.size(), 1u);
  EXPECT_EQ(saved.environments[0].name, "prod");
  EXPECT_EQ(saved.environments[0].variables.at(0).value.literal.view(), "s3cret");
  EXPECT_EQ(saved.entries.size(), 1u);
  // The page save queues one sync through the scheduler; the bridge saves below leave this count
  // at zero.
  EXPECT_EQ(scheduler.scheduled, 1);
}

// Both saves must fail before touching the disk. No unlock has happened, so the vault file does
// not exist yet and its absence shows that nothing was written.
TEST_F(SaveTest, SavesOnALockedSessionAreRefused) {
  auto page = save_vault_cmd(*session, storage::new_empty_vault());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), kVaultIsLocked);
  auto bridge = bridge_mutate_vault(*session, {"site", "me", "pw", "https://a.example"});
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(), kBridgeVaultLocked);
  EXPECT_FALSE(fs::exists(vault_path));
  EXPECT_EQ(scheduler.scheduled, 0);
}

TEST_F(SaveTest, BridgeSaveSignedOutAddsOneLoginPerCall) {
  unlock_empty();
  // Moves the clock away from the unlock time, so the later check on last_activity proves that the
  // save itself counted as activity.
  mono.advance(std::chrono::seconds(30));
  const SaveEntryRequest req{"site", "me", "pw", "https://a.example"};
  auto first = bridge_mutate_vault(*session, req);
  auto second = bridge_mutate_vault(*session, req);
  ASSERT_TRUE(first && second);
  // The same request twice gives two entries with their own ids; the bridge save does not merge
  // duplicates.
  EXPECT_NE(*first, *second);
  const model::Vault saved = file_vault();
  ASSERT_EQ(saved.entries.size(), 2u);
  EXPECT_EQ(saved.entries[0].id, *first);
  EXPECT_EQ(saved.entries[0].category, "Login");
  EXPECT_EQ(saved.entries[0].vault_id, std::optional<std::string>("personal"));
  EXPECT_EQ(saved.entries[1].url, std::optional<std::string>("https://a.example"));
  EXPECT_TRUE(marker_present());
  with_state([&](SessionState& s) {
    EXPECT_EQ(s.last_activity, mono.now());
    EXPECT_TRUE(s.sync_pending);
  });
  EXPECT_EQ(scheduler.scheduled, 0);
}

// Signed in: the save is pushed at once and the uploaded container adopted.
TEST_F(SaveTest, BridgeSaveSignedInPushesAndAdopts) {
  cloud::testing::FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  cloud.control("POST", "accounts", R"({"email":"alice@example.com","password":"Correct-Horse-42!","secret_key":"x"})");
  const json::Value tokens = cloud.control_json("POST", "tokens", R"({"email":"alice@example.com"})");
  const std::string token = tokens.as_object().find("token")->as_string();

  unlock_empty();
  // Setting the server address and the access token is enough for the save to attempt a push.
  with_state([&](SessionState& s) {
    s.server_url = cloud.base_url();
    s.access_token.emplace(token);
  });
  auto id = bridge_mutate_vault(*session, {"site", std::nullopt, "pw", std::nullopt});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(cloud.requests("PUT /api/vault").size(), 1u);
  with_state([&](SessionState& s) {
    EXPECT_EQ(s.vault_container->server_revision, 1u);
    EXPECT_EQ(s.known_server_revision, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(s.sync_pending);
    // The container adopted after the upload must also reach the file; otherwise the session and
    // the disk would disagree about the revision.
    EXPECT_EQ(*s.vault_container, storage::read_vault_file(vault_path).value());
    EXPECT_EQ(s.vault->entries.at(0).id, *id);
  });
  EXPECT_FALSE(marker_present());
  EXPECT_EQ(scheduler.scheduled, 0);

  // A push that fails leaves the local save standing and the marker in place.
  cloud.control("POST", "expire-tokens", "{}");
  // The call still succeeds with expired tokens: a failed push is not reported as a failed save.
  ASSERT_TRUE(bridge_mutate_vault(*session, {"second", std::nullopt, "pw", std::nullopt}));
  EXPECT_EQ(file_vault().entries.size(), 2u);
  EXPECT_TRUE(marker_present());
  with_state([](SessionState& s) { EXPECT_TRUE(s.sync_pending); });
}

// Another device uploaded first: the push merges its copy, uploads again,
// and the session and the file take the merge.
TEST_F(SaveTest, BridgeSaveMergesAConflictingServerCopy) {
  cloud::testing::FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  cloud.control("POST", "accounts", R"({"email":"alice@example.com","password":"Correct-Horse-42!","secret_key":"x"})");
  const std::string token =
      cloud.control_json("POST", "tokens", R"({"email":"alice@example.com"})").as_object().find("token")->as_string();

  unlock_empty();
  const auto [container, key] = with_state([&](SessionState& s) {
    s.server_url = cloud.base_url();
    s.access_token.emplace(token);
    return std::pair(*s.vault_container, *s.vault_key);
  });
  model::Vault theirs = storage::new_empty_vault();
  theirs.entries.push_back(login("from the other device", "pw"));
  theirs.entries.back().version = {5, "other-device"};
  // Encrypted with this session's own key, since the merge has to decrypt the server's copy.
  const crypto::EncryptedPayload p = *storage::encrypt_vault(theirs, key);
  // Puts the other copy on the server as revision 1, reusing the wrapped key and salt from this
  // session's container so that both copies belong to the same account key.
  cloud.control("POST", "vault",
                "{\"email\":\"alice@example.com\",\"nonce\":" + pemberdax::testing::json_text(p.nonce) +
                    ",\"ciphertext\":" + pemberdax::testing::json_text(p.ciphertext) +
                    ",\"wrapped_account_key\":" + pemberdax::testing::json_text(container.wrapped_account_key) +
                    ",\"wrap_nonce\":" + pemberdax::testing::json_text(container.wrap_nonce) +
                    ",\"muk_salt\":" + pemberdax::testing::json_text(container.muk_salt) + ",\"revision\":1}");

  auto id = bridge_mutate_vault(*session, {"ours", std::nullopt, "pw", std::nullopt});
  ASSERT_TRUE(id) << id.error().message();
  // The first upload is refused because the server already holds revision 1, one download fetches
  // that copy, and the second upload stores the merge as revision 2.
  EXPECT_EQ(cloud.requests("PUT /api/vault").size(), 2u);
  EXPECT_EQ(cloud.requests("GET /api/vault").size(), 1u);
  std::set<std::string> names;
  for (const auto& e : file_vault().entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"ours", "from the other device"}));
  with_state([&](SessionState& s) {
    EXPECT_EQ(s.vault_container->server_revision, 2u);
    EXPECT_EQ(s.vault->entries.size(), 2u);
    EXPECT_FALSE(s.sync_pending);
  });
  EXPECT_FALSE(marker_present());
}

TEST_F(SaveTest, PushedResultIsDroppedWhenTheSessionMovedOn) {
  // What happened between the push's copy and its answer.
  struct Case {
    const char* what;
    std::function<void(SessionState&, PushSnapshot&)> meanwhile;
    bool adopted;
  };
  const Case cases[] = {
      {"nothing", [](SessionState&, PushSnapshot&) {}, true},
      {"a lock", [](SessionState& s, PushSnapshot&) { lock_session_state(s); }, false},
      {"a save", [](SessionState&, PushSnapshot& p) { --p.local_change_count; }, false},
      // A background sync took a newer container; the change count stays.
      {"a sync", [](SessionState&, PushSnapshot& p) { p.container->server_revision += 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlock_empty();
    model::Vault v = held();
    // The pushed copy is given a revision 7 higher than the held one, so the final check can tell
    // which of the two the session kept.
    auto [before, pushed] = with_state([](SessionState& s) {
      model::EncryptedVaultContainer next = *s.vault_container;
      next.server_revision += 7;
      return std::pair{*s.vault_container, next};
    });
    // Taken before the meanwhile step, as the adoption compares these counters and the container
    // mark with the session at the time of the answer.
    PushSnapshot snap = with_state([&](SessionState& s) {
      return PushSnapshot{vault_path, s.local_change_count, s.plaintext_generation, s.auth_generation,
                          ContainerMark::of(s.vault_container)};
    });
    AdoptIfUnchanged apply;
    with_state([&](SessionState& s) {
      c.meanwhile(s, snap);
      auto r = apply.apply_pushed(s, session->services(), snap, {pushed, v, {}});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->follow_up, !c.adopted);        // a follow-up sync when not adopted
      EXPECT_EQ(r->kept.has_value(), c.adopted);  // the pushed copy is the next merge's base
      // After a lock there is no container left to compare.
      if (s.vault_container) {
        EXPECT_EQ(s.vault_container->server_revision, (c.adopted ? pushed : before).server_revision);
      }
    });
    with_state([](SessionState& s) { lock_session_state(s); });
  }
}

}  // namespace
}  // namespace pemberdax::session::testing
