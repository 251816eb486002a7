// The sync cycle against the fake cloud service: conflict retries, pulls,
// the after-merge upload test, and two replicas that must converge.

#include "pemberdax/cloud/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "pemberdax/cloud/account.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::cloud {
namespace {

using testing::FakeCloud;
using testing::json_text;

constexpr std::string_view kErinEmail = "erin@example.org";
using testing::kPassword;
using testing::kSecretKey;

// A clock without real time: each reading is one second later than the last, so the first call
// gives 1'700'000'000 and the second 1'700'000'001. Changes made one after the other never share a
// time, and a run can be repeated exactly.
class StepClock final : public Clock {
 public:
  DateTime now() const override { return DateTime{1'700'000'000 + ticks_++, 0}; }

 private:
  // Mutable because now() is const in the interface but has to advance the count.
  mutable std::int64_t ticks_ = 0;
};

// Builds an entry whose time follows its counter: counter 5 gives 1'700'000'005. Within one test a
// higher counter thus also means a later time, and the two never point to different winners.
model::VaultEntry entry(std::string id, std::string password, std::uint64_t counter, std::string replica) {
  model::VaultEntry e;
  e.id = std::move(id);
  e.vault_id = "personal";
  e.name = "Site " + e.id;
  e.password = std::move(password);
  e.category = "Login";
  e.updated_at = DateTime{1'700'000'000 + static_cast<std::int64_t>(counter), 0};
  e.version = {counter, std::move(replica)};
  return e;
}

// Each test gets its own fake service and a freshly registered account, whose vault stands at
// revision 1 on the server. The tests keep account_ unchanged and work on copies, so it also
// serves as the state of a device that has fallen behind.
class SyncTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may rely on a complete
  // account_.
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    AccountRegistrationRequest r;
    r.email = std::string(kErinEmail);
    r.password = SecretString(kPassword);
    r.secret_key = SecretString(kSecretKey);
    r.server_url = fake_.base_url();
    r.device_id = "device-a";
    r.device_name = "Pemberdax Desktop";
    auto created = create_account(std::move(r));
    ASSERT_TRUE(created) << created.error().message();
    account_ = std::move(*created);
    // Drops the requests made by the registration, so that count() and the upload lists cover only
    // what the test itself causes.
    fake_.control("DELETE", "requests");
  }

  // Each call gives a separate client with the account's token. What two of them share is the
  // server's state.
  ApiClient client() const {
    ApiClient c(fake_.base_url());
    c.set_access_token(account_.access_token.view());
    return c;
  }

  // Counts the logged requests of one route, which is how the tests tell a retry from a single
  // attempt.
  std::size_t count(const std::string& route) const { return fake_.requests(route).size(); }

  // What the server holds, decrypted.
  model::Vault server_vault() {
    ApiClient c = client();
    auto remote = c.api_download_vault_fwd();
    EXPECT_TRUE(remote);
    // Decrypts with the account key held by the test, not through the sync code, so what was
    // stored is checked independently of what a push reports.
    auto v = storage::decrypt_vault(remote->ciphertext, remote->nonce, account_.account_key);
    EXPECT_TRUE(v) << v.error().message();
    // If decryption fails, the failure is recorded and an empty vault is returned, so the
    // comparison in the calling test still runs.
    return v.value_or(model::Vault{});
  }

  FakeCloud fake_;
  AccountLoginResult account_;
};

TEST_F(SyncTest, AnAlwaysConflictingServerGetsThreeUploadsAndTwoDownloads) {
  // The fault stays in force for the whole test, so each upload is refused however often the push
  // tries again.
  fake_.fault("{\"route\":\"PUT /api/vault\",\"conflict\":true,\"times\":-1}");
  ApiClient c = client();
  auto pushed = push_vault_with_conflict_retry(c, account_.vault, account_.container, account_.account_key);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), ErrorKind::sync_conflict);
  // No upload was accepted, so the server is still at revision 1, and that is the revision the
  // error reports.
  EXPECT_EQ(pushed.error().message(), "Sync conflict at revision 1: download, merge, and retry");
  EXPECT_EQ(count("PUT /api/vault"), static_cast<std::size_t>(kMaxVaultUploads));
  // One download fewer than uploads: upload, download, upload, download, upload. After the last
  // refusal there is no attempt left that could use another merge, so the push gives up without
  // fetching.
  EXPECT_EQ(count("GET /api/vault"), 2u);
}

TEST_F(SyncTest, AFirstUploadThatIsNotAConflictEndsThePush) {
  fake_.fault("{\"route\":\"PUT /api/vault\",\"status\":500,\"body\":\"down\"}");
  ApiClient c = client();
  auto pushed = push_vault_with_conflict_retry(c, account_.vault, account_.container, account_.account_key);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "Failed to upload vault (500 Internal Server Error)");
  // No download at all shows that only a conflict starts the merge and retry; a server error is
  // returned at once.
  EXPECT_EQ(count("GET /api/vault"), 0u);
}

TEST_F(SyncTest, AConflictRetryMergesAndExpectsTheServersRevision) {
  // Another device uploaded an entry meanwhile.
  model::Vault theirs = account_.vault;
  theirs.entries.push_back(entry("theirs", "p1", 1, "replica-b"));
  ApiClient c = client();
  // Encrypted from the same account container, so the other device's upload can be opened with the
  // same account key.
  auto other = reencrypt_container(theirs, account_.container, account_.account_key);
  ASSERT_TRUE(other);
  ASSERT_TRUE(c.api_upload_vault(*other, std::nullopt));  // now revision 2

  // Starts from the vault as registered, without the other entry, and is pushed with the container
  // of revision 1. The first attempt is therefore bound to be refused by a server already at
  // revision 2.
  model::Vault ours = account_.vault;
  ours.entries.push_back(entry("ours", "p2", 1, "replica-a"));
  auto pushed = push_vault_with_conflict_retry(c, ours, account_.container, account_.account_key);
  ASSERT_TRUE(pushed) << pushed.error().message();
  // The caller must get the revision of the accepted upload, or its next push would expect an old
  // one and conflict again.
  EXPECT_EQ(pushed->container.server_revision, 3u);
  const auto uploads = fake_.requests("PUT /api/vault");
  ASSERT_EQ(uploads.size(), 3u);  // the other device's, ours refused, ours merged
  // Reads the revision that the i-th upload claimed to build on. The log keeps a request's body as
  // text, so it has to be parsed a second time.
  auto expected_of = [&](std::size_t i) {
    const json::Value body = testing::parse_json(uploads[i].as_object().find("body")->as_string());
    return body.as_object().find("expected_revision")->as_number().as_u64();
  };
  // Index 0 is the other device's upload and is passed over. The refused attempt expected revision
  // 1; the retry must expect 2, the revision it has merged, because repeating 1 would be refused
  // again.
  EXPECT_EQ(expected_of(1), 1u);
  EXPECT_EQ(expected_of(2), 2u);
  const model::Vault server = server_vault();
  // The vault handed back must be the merged one that was stored, not the one passed in, or the
  // caller would go on without the other device's entry.
  EXPECT_EQ(server, pushed->vault);
  std::vector<std::string> ids;
  for (const auto& e : server.entries) ids.push_back(e.id);
  // Sorted first, since this test is about which entries survive and not about their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ours", "theirs"}));
}

TEST_F(SyncTest, PullFromAServerWithoutVaultKeepsUsableKeyMaterial) {
  // The server forgot the vault and its key fields: the pull must fall back
  // on the local container's key material, or nothing could unlock it.
  fake_.control("POST", "vault",
                "{\"email\":" + json_text(kErinEmail) +
                    ",\"nonce\":\"\",\"ciphertext\":\"\",\"wrapped_account_key\":\"\",\"wrap_nonce\":\"\","
                    "\"muk_salt\":\"\",\"revision\":0}");
  ApiClient c = client();
  auto pulled = pull_and_merge_remote_vault(c, account_.vault, account_.container, account_.account_key);
  ASSERT_TRUE(pulled) << pulled.error().message();
  // The server has no vault, so the local one must be sent even though nothing was edited.
  EXPECT_TRUE(pulled->needs_upload);
  EXPECT_EQ(pulled->container.server_revision, 0u);
  EXPECT_EQ(pulled->container.wrapped_account_key, account_.container.wrapped_account_key);
  EXPECT_EQ(pulled->container.muk_salt, account_.container.muk_salt);
  // Goes beyond comparing fields: the password and the secret key must still open the container
  // the pull returned and give the same account key.
  auto key = crypto::unlock_account_key(kErinEmail, kPassword, kSecretKey, pulled->container);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, account_.account_key);
  EXPECT_EQ(pulled->vault, account_.vault);

  // Neither side holds key material: refused, nothing to save or upload.
  model::EncryptedVaultContainer bare = account_.container;
  // Without the wrapped account key the container can no longer be unlocked, so clearing this one
  // field is enough for the refusal.
  bare.wrapped_account_key.clear();
  auto refused = pull_and_merge_remote_vault(c, account_.vault, bare, account_.account_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
}

// Three pulls from the same server state: one with nothing new, one with a new entry and one with
// a new environment. Each starts from a fresh copy of the registered vault, so no case carries
// over into the next.
TEST_F(SyncTest, PullTellsWhetherAnUploadMustFollow) {
  ApiClient c = client();
  auto same = pull_and_merge_remote_vault(c, account_.vault, account_.container, account_.account_key);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->needs_upload);
  EXPECT_EQ(same->container.server_revision, 1u);

  // The entry exists only here, so the merged vault differs from the server's and an upload has to
  // follow.
  model::Vault with_entry = account_.vault;
  with_entry.entries.push_back(entry("new", "pw", 3, "replica-a"));
  auto more = pull_and_merge_remote_vault(c, with_entry, account_.container, account_.account_key);
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->needs_upload);

  // A local environment the server lacks must reach the server too.
  model::Vault with_env = account_.vault;
  model::Environment env;
  env.id = "env-1";
  env.name = "staging";
  env.variables.push_back({"TOKEN", model::EnvironmentValue{SecretString("s3")}, true});
  env.updated_at = DateTime{1'700'000'100, 0};
  env.version = {1, "replica-a"};
  with_env.environments.push_back(env);
  auto envs = pull_and_merge_remote_vault(c, with_env, account_.container, account_.account_key);
  ASSERT_TRUE(envs);
  EXPECT_TRUE(envs->needs_upload);
  // The pull only reports that an upload is needed. Sending it is left to the caller, so after
  // three pulls no upload has been made.
  EXPECT_EQ(count("PUT /api/vault"), 0u);
}

// The question under test is whether something local survived the merge that the server does not
// yet hold in that form. Only then is an upload worth making; a false yes would upload on every
// sync, and a false no would keep a change on one device.
TEST(MergeKeepsLocalChanges, LooksAtEveryCollection) {
  const model::Vault base;
  // The merged vault is written by hand and not computed, so a row can also describe a merge that
  // drops the local record.
  struct Case {
    std::string name;
    model::Vault local, remote, merged;
    bool expected;
  };
  // The same entry with counter 2 here and counter 1 in the vault below; the two also differ in
  // time, but not in password.
  model::Vault one;
  one.entries.push_back(entry("e1", "a", 2, "r1"));
  model::Vault older;
  older.entries.push_back(entry("e1", "a", 1, "r1"));

  model::RecipientKeyPin pin;
  pin.user_id = 7;
  pin.email = "x@y";
  pin.public_key = "pk";
  model::Vault pinned;
  pinned.recipient_key_pins.push_back(pin);
  // Differs from the first pin in the trust revision alone, so comparing pins by user or key only
  // would miss the change.
  model::Vault other_pin = pinned;
  other_pin.recipient_key_pins[0].trust_revision = 1;

  model::UserKeyPair pair{"pub", "priv", true, {}};
  model::Vault keyed;
  keyed.sharing_keypair = pair;
  // Has a newer pair in use and keeps the first one as a retired key. The server then already
  // knows the local key, and nothing needs to be sent.
  model::Vault retired;
  retired.sharing_keypair = model::UserKeyPair{"pub2", "priv2", true, {{"pub", "priv", true}}};

  model::Environment env;
  env.id = "env";
  env.version = {1, "r"};
  model::Vault with_env;
  with_env.environments.push_back(env);

  model::VaultInfo work;
  work.id = "work";
  work.name = "Work";
  model::Vault with_work;
  with_work.vaults.push_back(work);
  model::VaultInfo personal = model::default_vault_info();
  model::Vault personal_only;
  personal_only.vaults.push_back(personal);

  // The two rows with an entry only local differ in the merged vault alone, so that argument
  // decides between true and false. The personal vault is passed over because its record is a
  // built-in default; if it counted, its mere presence would call for an upload.
  const std::vector<Case> cases = {
      {"nothing", base, base, base, false},
      {"entry only local, kept", one, base, one, true},
      {"entry only local, dropped by the merge", one, base, base, false},
      {"entry in the same form remotely", one, one, one, false},
      {"entry in an older form remotely", one, older, one, true},
      {"entry replaced by the remote form", older, one, one, false},
      {"pin differing in one member", pinned, other_pin, pinned, true},
      {"pin the same", pinned, pinned, pinned, false},
      {"key pair absent remotely", keyed, base, keyed, true},
      {"key pair held as a retired key remotely", keyed, retired, retired, false},
      {"key pair dropped by the merge", keyed, base, base, false},
      {"environment only local", with_env, base, with_env, true},
      {"environment the same", with_env, with_env, with_env, false},
      {"non-personal vault only local", with_work, base, with_work, true},
      {"the personal vault is not looked at", personal_only, base, personal_only, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(merge_keeps_local_changes(tc.local, tc.remote, tc.merged), tc.expected) << tc.name;
  }
}

// The helpers at the end take the result of a revision query and must keep three outcomes apart:
// same, changed, and could not be found out.
TEST_F(SyncTest, RevisionChecks) {
  ApiClient c = client();
  // The registration left the server at revision 1, so 1 means unchanged and the 0 asked for below
  // means changed.
  const auto unchanged = remote_revision_changed(c, 1);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  const auto changed = remote_revision_changed(c, 0);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // A client without a token makes the query fail, which supplies the error case for the helpers.
  ApiClient anonymous(fake_.base_url());
  const auto failed = remote_revision_changed(anonymous, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Not authenticated");

  // The flag is true only for a query that succeeded and found no change. An error, or true as the
  // first argument, gives false, so uncertainty is never reported as unchanged.
  EXPECT_TRUE(remote_unchanged_flag(false, unchanged));
  EXPECT_FALSE(remote_unchanged_flag(true, unchanged));
  EXPECT_FALSE(remote_unchanged_flag(false, changed));
  EXPECT_FALSE(remote_unchanged_flag(false, failed));
  // The codes are 0 for unchanged, 1 for changed and 2 for unknown. Unlike the flag, this form
  // keeps a failed query apart from a real change, and true as the first argument yields 2 even
  // with a good result at hand.
  EXPECT_EQ(remote_changed_tristate(false, unchanged), 0);
  EXPECT_EQ(remote_changed_tristate(false, changed), 1);
  EXPECT_EQ(remote_changed_tristate(false, failed), 2);
  EXPECT_EQ(remote_changed_tristate(true, unchanged), 2);
}

// An edit that keeps the entry's time and stamp (a field changed in place)
// is still this device's change: it is stamped by its content, wins the
// merge against the unchanged server copy whatever its text, and reaches
// the other device.
TEST_F(SyncTest, AnEditThatKeepsItsTimeReachesTheOtherDevice) {
  StepClock clock;
  SeededRandom rng(7);
  const SyncContext ctx{rng, clock};
  model::Vault start = account_.vault;
  // Its text sorts after the edit's, so the text tie alone would keep it.
  start.entries.push_back(entry("e", "zz-original", 5, "replica-b"));
  ApiClient c = client();
  // Puts the original entry on the server and gives both devices one common starting point,
  // seeded, whose vault also serves as the baseline for the stamping.
  auto seeded = push_vault_with_conflict_retry(c, start, account_.container, account_.account_key, ctx);
  ASSERT_TRUE(seeded) << seeded.error().message();

  model::Vault edited = seeded->vault;
  // Sets the password alone; the time and the version stay as they were. back() has to be the
  // entry appended before the seed.
  edited.entries.back().password = "aa-changed";
  // Must come before the pull. It finds the changed entry by comparing with the seeded vault and
  // gives it a new stamp; unstamped, both copies would tie and the original text would win.
  storage::stamp_changed_records(edited, "replica-a", &seeded->vault, clock);
  auto pulled = pull_and_merge_remote_vault(c, edited, seeded->container, account_.account_key, ctx);
  ASSERT_TRUE(pulled) << pulled.error().message();
  ASSERT_TRUE(pulled->needs_upload);
  ASSERT_TRUE(push_vault_with_conflict_retry(c, pulled->vault, pulled->container, account_.account_key, ctx));

  // The other device, unchanged since the seed, pulls.
  auto other = pull_and_merge_remote_vault(c, seeded->vault, seeded->container, account_.account_key, ctx);
  ASSERT_TRUE(other) << other.error().message();
  // This device has changed nothing, so taking over the edit must not make it upload in turn.
  EXPECT_FALSE(other->needs_upload);
  // Checks both devices, because the edit could also have been lost in the editing device's own
  // merge.
  for (const model::Vault* v : {&other->vault, &pulled->vault}) {
    const auto e = std::find_if(v->entries.begin(), v->entries.end(), [](const auto& x) { return x.id == "e"; });
    ASSERT_NE(e, v->entries.end());
    EXPECT_EQ(e->password, "aa-changed");
  }
}

// Two devices edit, add and delete entries and sync in a seeded random
// order; once both have synced last, they and the server hold one vault.
TEST_F(SyncTest, TwoReplicasConverge) {
  // One simulated device: its working vault, the state its next edits are measured against, and
  // the container with the last server revision it knows.
  struct Replica {
    std::string id;
    model::Vault vault;
    model::Vault baseline;
    model::EncryptedVaultContainer container;
  };
  StepClock clock;
  // The fixed seed makes a failing run repeatable. The same generator also goes to the sync and
  // record contexts, so a change in how many numbers they draw alters the whole sequence of steps.
  SeededRandom rng(20240611);
  const SyncContext ctx{rng, clock};
  const storage::RecordContext records{clock, rng};
  Replica replicas[2] = {{"replica-a", account_.vault, account_.vault, account_.container},
                         {"replica-b", account_.vault, account_.vault, account_.container}};

  // Gives positions and not references, and leaves out deleted entries, so an edit or a second
  // deletion never lands on a tombstone. The positions hold until the entry list changes, which is
  // why they are taken anew in each step.
  auto live_entries = [](const model::Vault& v) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < v.entries.size(); ++i)
      if (!v.entries[i].deleted_at) out.push_back(i);
    return out;
  };
  // One full sync as a device does it: pull and merge, then push only if the merge asks for it,
  // and adopt whichever result came last. A fatal assertion here leaves only the lambda, so the
  // callers test for it themselves.
  auto sync = [&](Replica& r) {
    ApiClient c = client();
    auto pulled = pull_and_merge_remote_vault(c, r.vault, r.container, account_.account_key, ctx);
    ASSERT_TRUE(pulled) << pulled.error().message();
    if (pulled->needs_upload) {
      auto pushed = push_vault_with_conflict_retry(c, pulled->vault, pulled->container, account_.account_key, ctx);
      ASSERT_TRUE(pushed) << pushed.error().message();
      // The pushed vault and not the pulled one, since a conflict during the push may have merged
      // in more.
      r.vault = pushed->vault;
      r.container = pushed->container;
    } else {
      r.vault = pulled->vault;
      r.container = pulled->container;
    }
    // After a sync the merged state is the new baseline. With the old one, records received from
    // the other device would look like local edits and be stamped as this device's own.
    r.baseline = r.vault;
  };

  for (int step = 0; step < 60; ++step) {
    Replica& r = replicas[uniform_index(rng, 2)];
    // Of the five values, 0 adds, 1 edits, 2 deletes, and 3 and 4 both sync, so about two steps in
    // five exchange data.
    const std::uint32_t op = uniform_index(rng, 5);
    const auto live = live_entries(r.vault);
    // Without a live entry the step always adds one. That also keeps the edit and delete branches
    // from drawing an index out of an empty list.
    if (op == 0 || live.empty()) {
      r.vault.entries.push_back(storage::new_vault_entry("Site " + std::to_string(step), "user",
                                                         "pw-" + std::to_string(step), std::nullopt, std::nullopt,
                                                         "Login", records));
    } else if (op == 1) {
      model::VaultEntry& e = r.vault.entries[live[uniform_index(rng, static_cast<std::uint32_t>(live.size()))]];
      e.password = "changed-" + std::to_string(step);
    } else if (op == 2) {
      model::VaultEntry& e = r.vault.entries[live[uniform_index(rng, static_cast<std::uint32_t>(live.size()))]];
      // Deleting only marks the entry and leaves it in the list. If it were removed, the merge
      // could not tell a deletion from an entry this device has never seen.
      e.deleted_at = clock.now();
    } else {
      sync(r);
      // Ends the test after a failed sync, since the replica would otherwise go on from a
      // half-finished state.
      if (::testing::Test::HasFatalFailure()) return;
      continue;
    }
    // Stamps what this step changed, with this replica's name, and then moves the baseline along
    // so that the next step does not stamp the same change again.
    storage::stamp_changed_records(r.vault, r.id, &r.baseline, clock);
    r.baseline = r.vault;
  }
  // Each replica has synced at least once after its last change.
  sync(replicas[0]);
  // The order matters: the first sync sends the changes of replica 0, this one merges them with
  // those of replica 1 and uploads the result, and the third brings that result back to replica 0.
  sync(replicas[1]);
  sync(replicas[0]);
  if (::testing::Test::HasFatalFailure()) return;

  // Keyed by id because the replicas may hold the same entries in a different order, which does
  // not count as a difference here.
  auto by_id = [](const model::Vault& v) {
    std::map<std::string, model::VaultEntry> m;
    for (const auto& e : v.entries) m.emplace(e.id, e);
    return m;
  };
  // Whole entries are compared, deletion marks and version stamps included, so two copies that
  // merely look alike to a user would not pass.
  EXPECT_EQ(by_id(replicas[0].vault), by_id(replicas[1].vault));
  EXPECT_EQ(by_id(replicas[0].vault), by_id(server_vault()));
  // Guards against an empty success: the comparisons above would also hold if the merges had lost
  // everything.
  EXPECT_GT(replicas[0].vault.entries.size(), 1u);
}

}  // namespace
}  // namespace pemberdax::cloud
