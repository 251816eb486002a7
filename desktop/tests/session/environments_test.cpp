/*
 * Runs the list, mutate and reveal commands for project environments against a session that is
 * already unlocked and signed in. SetUp stores five environments in a vault file and in the
 * session. Most tests then take a SessionContext from the live state and hand it back with each
 * mutate or reveal, and the commands refuse it once the session has moved on. Outcomes are checked
 * in the reply, in the session state, in the vault file decrypted afresh, and in the count of
 * requested syncs.
 */
#include "pemberdax/session/environments.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::session::testing {
namespace {

// The id from new_environment is replaced by a fixed one, so tests can name environments and
// expect an exact order. A deleted environment stays in the vault with a deletion time and is not
// left out.
model::Environment env(std::string id, std::string name, bool deleted = false) {
  model::Environment e = model::new_environment(std::move(name));
  e.id = std::move(id);
  if (deleted) e.deleted_at = from_unix_seconds(10);
  return e;
}

class EnvironmentsTest : public SessionFixture {
 protected:
  void SetUp() override {
    model::Vault v = storage::new_empty_vault();
    // The two named "web" are stored as 9 then 1, so only the id can settle their order. "5" is
    // the deleted one.
    v.environments = {env("3", "api"), env("2", "API"), env("9", "web"), env("1", "web"), env("5", "old", true)};
    // Indexes follow the list above: 0 is id "3" and 4 is the deleted "5". The closing flag
    // differs between SECRET and PLAIN, so both kinds of variable are covered.
    v.environments[0].variables.push_back({"SECRET", model::EnvironmentValue{SecretString("masked-value")}, true});
    v.environments[0].variables.push_back({"PLAIN", model::EnvironmentValue{SecretString("plain-value")}, false});
    v.environments[4].variables.push_back({"GONE", model::EnvironmentValue{SecretString("x")}, false});
    unlock_with(v);
    sign_in();
  }
  // Needs an unlocked, signed-in session, since value() is taken without a check.
  forms::SessionContext context() {
    return with_state([](SessionState& s) { return current_session_context(s).value(); });
  }
  std::vector<model::Environment> file_environments() {
    // The key is copied out under the mutex; reading and decrypting then happen outside it. The
    // result shows what reached the disk, not what the session holds in memory.
    const crypto::AccountKey k = with_state([](SessionState& s) { return *s.vault_key; });
    return storage::decrypt_vault(storage::read_vault_file(vault_path).value(), k).value().environments;
  }
};

TEST_F(EnvironmentsTest, ListsLiveEnvironmentsByNameThenIdWithoutValues) {
  auto list = list_project_environments_cmd(*session);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> order;
  for (const auto& e : list->environments) order.push_back(e.name + "#" + e.id);
  // Equal names fall back to the id, so web#1 precedes web#9, and the deleted "5" is absent.
  EXPECT_EQ(order, (std::vector<std::string>{"API#2", "api#3", "web#1", "web#9"}));
  EXPECT_EQ(list->session_context, (forms::SessionContext{"0", "0", std::string(kEmail), "https://127.0.0.1:1"}));
  // Searching the whole serialized reply catches a value in whatever field it might appear, while
  // the variable's name must still be there.
  const std::string json = forms::reply_json(*list);
  EXPECT_EQ(json.find("masked-value"), std::string::npos);
  EXPECT_EQ(json.find("plain-value"), std::string::npos);
  EXPECT_NE(json.find("\"SECRET\""), std::string::npos);
}

TEST_F(EnvironmentsTest, AccessNeedsAnUnlockedVaultAndASignIn) {
  // Clearing the cloud session also leaves the vault locked, and the lock is what gets reported
  // although the sign-in is gone too.
  with_state([](SessionState& s) { (void)clear_cloud_session(s); });
  EXPECT_EQ(list_project_environments_cmd(*session).error().message(), kVaultIsLocked);
  // This restores the vault and the email but no access token, so the sign-in is now the only
  // thing wanting.
  unlock_empty();
  EXPECT_EQ(list_project_environments_cmd(*session).error().message(), kSignInForEnvironments);
}

TEST_F(EnvironmentsTest, MutationsCommitAndReplyWithTheNewId) {
  // One context serves every call in this test: the session's own commits do not make it stale.
  const forms::SessionContext ctx = context();
  auto created = mutate_project_environment_cmd(*session, forms::CreateEnvironment{"staging"}, ctx);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->environment_id.has_value());
  const std::string id = *created->environment_id;

  // Applied in order: DB_URL is set and later unset, so KEEP is the one variable left at the end.
  const std::vector<forms::EnvironmentMutation> others = {
      forms::RenameEnvironment{id, "stage"},
      forms::SetEnvironmentVariable{id, "DB_URL", SecretString("postgres://x"), true},
      forms::SetEnvironmentVariable{id, "KEEP", SecretString("k"), false},
      forms::UnsetEnvironmentVariable{id, "DB_URL"},
  };
  for (const auto& m : others) {
    auto r = mutate_project_environment_cmd(*session, m, ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->environment_id.has_value());
  }
  // One sync request for each commit: the create plus the four changes above. Unlocking through
  // the fixture adds none.
  EXPECT_EQ(scheduler.scheduled, 5);
  const auto on_disk = file_environments();
  const auto it = std::find_if(on_disk.begin(), on_disk.end(), [&](const auto& e) { return e.id == id; });
  ASSERT_NE(it, on_disk.end());
  EXPECT_EQ(it->name, "stage");
  ASSERT_EQ(it->variables.size(), 1u);
  EXPECT_EQ(it->variables[0].name, "KEEP");

  ASSERT_TRUE(mutate_project_environment_cmd(*session, forms::DeleteEnvironment{id}, ctx));
  auto gone = reveal_environment_variable_cmd(*session, id, "KEEP", ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), model::kEnvNotFound);
}

TEST_F(EnvironmentsTest, RefusedMutationsChangeNothing) {
  const forms::SessionContext ctx = context();
  struct Case {
    const char* name;
    std::function<void()> before;
    forms::EnvironmentMutation mutation;
    std::string expected;
    std::optional<ErrorKind> kind;  // where the caller has a kind to decide on
  };
  // The cases share one session, so their order matters. The first three need ctx to be current,
  // the fourth makes it stale, and the last finds it stale already and the vault locked, yet
  // reports the missing sign-in.
  const std::vector<Case> cases = {
      {"unknown environment", [] {}, forms::RenameEnvironment{"nope", "x"}, std::string(model::kEnvNotFound), {}},
      {"bad variable name",
       [] {},
       forms::SetEnvironmentVariable{"3", "1BAD", SecretString("v"), true},
       std::string(model::kEnvInvalidVariable),
       {}},
      {"blank name", [] {}, forms::CreateEnvironment{"  "}, std::string(model::kEnvInvalidName), {}},
      {"after lock and unlock",
       [&] {
         with_state([](SessionState& s) { lock_session_state(s); });
         unlock_with(storage::new_empty_vault());
       },
       forms::CreateEnvironment{"x"}, std::string(kSessionChangedReload), ErrorKind::stale_context},
      {"after logout", [&] { with_state([](SessionState& s) { (void)clear_cloud_session(s); }); },
       forms::CreateEnvironment{"x"}, std::string(kCloudNotAuthenticated), ErrorKind::not_authenticated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Read after before() has run, so the comparison below covers the mutation alone.
    const std::uint64_t before = with_state([](SessionState& s) { return s.local_change_count; });
    auto r = mutate_project_environment_cmd(*session, c.mutation, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    if (c.kind) {
      EXPECT_EQ(r.error().kind(), *c.kind);
    }
    with_state([&](SessionState& s) { EXPECT_EQ(s.local_change_count, before); });
  }
  EXPECT_EQ(scheduler.scheduled, 0);
}

TEST_F(EnvironmentsTest, RevealReturnsOneValueAndCountsAsActivity) {
  const forms::SessionContext ctx = context();
  // Moves the clock away from the time unlock_with recorded; last_activity can equal the new time
  // only if the reveal updated it.
  mono.advance(std::chrono::seconds(100));
  auto masked = reveal_environment_variable_cmd(*session, "3", "SECRET", ctx);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->view(), "masked-value");
  with_state([&](SessionState& s) { EXPECT_EQ(s.last_activity, mono.now()); });
  EXPECT_EQ(reveal_environment_variable_cmd(*session, "3", "PLAIN", ctx)->view(), "plain-value");
  // Variable names are case-sensitive: "plain" does not find PLAIN.
  EXPECT_EQ(reveal_environment_variable_cmd(*session, "3", "plain", ctx).error().message(), kVariableNotFound);
  // GONE does exist in "5", but the deleted environment is reported as not found before its
  // variables count.
  EXPECT_EQ(reveal_environment_variable_cmd(*session, "5", "GONE", ctx).error().message(), model::kEnvNotFound);

  forms::SessionContext stale = ctx;
  // The current value is "0". "00" is the same number but still refused, so an equal numeric value
  // is not enough.
  stale.plaintext_generation = "00";
  auto refused = reveal_environment_variable_cmd(*session, "3", "PLAIN", stale);
  EXPECT_EQ(refused.error().message(), kSessionChangedReload);
  EXPECT_EQ(refused.error().kind(), ErrorKind::stale_context);
}

TEST_F(EnvironmentsTest, PoisonedMutexIsSessionUnavailable) {
  // The guard is destroyed while the exception unwinds, and that poisons the mutex. The catch is
  // needed because an exception leaving a thread ends the process, and join makes sure the
  // poisoning is done before the checks.
  std::thread([&] {
    try {
      auto g = session->lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(list_project_environments_cmd(*session).error().message(), kSessionUnavailable);
  // An empty context will do, as the unusable session is reported before the context is looked at.
  EXPECT_EQ(mutate_project_environment_cmd(*session, forms::CreateEnvironment{"x"}, {}).error().message(),
            kSessionUnavailable);
  EXPECT_EQ(reveal_environment_variable_cmd(*session, "3", "PLAIN", {}).error().message(), kSessionUnavailable);
}

}  // namespace
}  // namespace pemberdax::session::testing
