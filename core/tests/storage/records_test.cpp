/*
 * Checks in memory how records are normalised, stamped with a causal version, created and
 * tombstoned. A test builds a small Vault, by hand or from one_of_each(), runs the operation under
 * test with a fixed or stepping clock, and compares the result with a copy kept from before or
 * with literal values. The three concerns meet in the default stamp: new records carry it,
 * normalising leaves it alone, and stamp_changed_records replaces it. Since time and randomness
 * are passed in, expected times and counters can be exact.
 */
#include "pemberdax/storage/records.hpp"

#include <gtest/gtest.h>

#include "pemberdax/model/stamps.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::storage {
namespace {

using namespace testing;
using model::Vault;

const DateTime kNow = at(1'700'000'500, 250'000'000);
// The same instant as kNow in milliseconds: 1'700'000'500 s times 1000, plus 250'000'000 ns /
// 1'000'000 = 250. Expected stamp counters are computed from it, so change both constants
// together.
const std::uint64_t kNowMs = 1'700'000'500'250;

// Gives the record a name and kind that the built-in default does not have: "personal" becomes
// "personal vault" of kind work, not "Personal vault" of kind personal. A test can therefore tell
// a record that was kept from one that was replaced by the default.
model::VaultInfo vault_info(std::string id, std::optional<DateTime> deleted = std::nullopt) {
  model::VaultInfo v;
  v.id = std::move(id);
  // Reads v.id because the parameter id has already been moved from.
  v.name = v.id + " vault";
  v.kind = model::EnvironmentKind::work;
  v.updated_at = at(1000);
  v.deleted_at = deleted;
  return v;
}

model::EnvironmentVariable variable(std::string name, std::string_view value) {
  model::EnvironmentVariable v;
  v.name = std::move(name);
  v.value.literal = SecretString(value);
  return v;
}

// One record of each synchronised kind, none stamped.
Vault one_of_each() {
  // The updated_at values are 1000 s, far before kNow, so a record that was restamped shows it in
  // its time as well. The key material, the variable and the history snapshot are filled in so
  // that tests can see whether they were stripped or kept.
  Vault v;
  v.vaults.push_back(vault_info("personal"));
  model::VaultEntry e;
  e.id = "e1";
  e.name = "mail";
  e.category = "Login";
  e.updated_at = at(1000);
  model::EntrySnapshot old;
  old.timestamp = at(900);
  old.name = "old mail";
  e.history.push_back(old);
  v.entries.push_back(e);
  model::StoredPasskey p;
  p.id = "p1";
  p.updated_at = at(1000);
  p.private_key_material = "pk";
  v.stored_passkeys.push_back(p);
  model::AttachmentRef a;
  a.id = "a1";
  a.updated_at = at(1000);
  a.encryption_key_material = "key";
  v.attachment_refs.push_back(a);
  model::SecurityFinding f;
  f.id = "f1";
  f.updated_at = at(1000);
  v.security_findings.push_back(f);
  model::Environment env;
  env.id = "env1";
  env.updated_at = at(1000);
  env.variables.push_back(variable("TOKEN", "s3cret"));
  v.environments.push_back(env);
  // The key pair has no expected stamp; tests use it to check that normalising and stamping pass
  // it through.
  v.sharing_keypair = model::UserKeyPair{"pub", "priv", true, {}};
  return v;
}

// Four blocks settle when the default record is added: only if no record has exactly the id
// "personal", whatever that record's position, case or deletion state.
TEST(NormalizeVault, DefaultVaultRecord) {
  const FixedClock clock(kNow);
  {
    const Vault v = normalize_vault(Vault{}, clock);
    ASSERT_EQ(v.vaults.size(), 1u);
    const model::VaultInfo& p = v.vaults[0];
    EXPECT_EQ(p.id, "personal");
    EXPECT_EQ(p.name, "Personal vault");
    EXPECT_EQ(p.kind, model::EnvironmentKind::personal);
    // The added record is left unstamped.
    EXPECT_EQ(p.version, model::CausalStamp{});
    EXPECT_EQ(p.updated_at, kNow);
    EXPECT_FALSE(p.deleted_at);
  }
  {
    Vault in;
    // "personal" comes last here: the list must come back equal, so the existing record is neither
    // moved to the front nor rewritten.
    in.vaults = {vault_info("work"), vault_info("dev"), vault_info("personal")};
    EXPECT_EQ(normalize_vault(in, clock).vaults, in.vaults);
  }
  {
    Vault in;
    // Ids are compared with case: "Personal" does not count as the default, so a second record is
    // added in front of it.
    in.vaults = {vault_info("Personal")};
    const Vault v = normalize_vault(in, clock);
    ASSERT_EQ(v.vaults.size(), 2u);
    EXPECT_EQ(v.vaults[0].id, "personal");
    EXPECT_EQ(v.vaults[1], in.vaults[0]);
  }
  {
    Vault in;
    // A deleted "personal" record still counts as present. Adding a live one would undo the
    // deletion.
    in.vaults = {vault_info("work"), vault_info("personal", at(2000))};
    EXPECT_EQ(normalize_vault(in, clock).vaults, in.vaults);
  }
}

// A missing and an empty vault id both become "personal", while a set one such as "work" stays.
// Deleted records lose their secrets but remain in their lists, since the tombstone is what
// carries the deletion to other replicas.
TEST(NormalizeVault, RepairsVaultIdsAndStripsTombstones) {
  Vault in = one_of_each();
  in.entries[0].vault_id = std::nullopt;
  model::VaultEntry blank = in.entries[0];
  blank.id = "e2", blank.vault_id = "";
  model::VaultEntry work = in.entries[0];
  work.id = "e3", work.vault_id = "work";
  in.entries.push_back(blank);
  in.entries.push_back(work);

  in.stored_passkeys[0].vault_id = "";
  model::StoredPasskey dead_passkey = in.stored_passkeys[0];
  // Deleted and in another vault at once, so this record shows that stripping the key does not
  // touch a valid vault id.
  dead_passkey.id = "p2", dead_passkey.vault_id = "work", dead_passkey.deleted_at = at(1100);
  in.stored_passkeys.push_back(dead_passkey);

  model::AttachmentRef dead_ref = in.attachment_refs[0];
  dead_ref.id = "a2", dead_ref.deleted_at = at(1100);
  in.attachment_refs.push_back(dead_ref);

  model::Environment dead_env = in.environments[0];
  dead_env.id = "env2", dead_env.deleted_at = at(1100);
  in.environments.push_back(dead_env);

  const Vault v = normalize_vault(in, FixedClock(kNow));
  EXPECT_EQ(v.entries[0].vault_id, "personal");
  EXPECT_EQ(v.entries[1].vault_id, "personal");
  EXPECT_EQ(v.entries[2].vault_id, "work");
  EXPECT_EQ(v.stored_passkeys[0].vault_id, "personal");
  // The live passkey keeps its key: only a set deleted_at causes stripping.
  EXPECT_EQ(v.stored_passkeys[0].private_key_material, "pk");
  EXPECT_EQ(v.stored_passkeys[1].vault_id, "work");
  EXPECT_FALSE(v.stored_passkeys[1].private_key_material);
  EXPECT_EQ(v.attachment_refs[0].vault_id, "personal");
  EXPECT_EQ(v.attachment_refs[0].encryption_key_material, "key");
  EXPECT_FALSE(v.attachment_refs[1].encryption_key_material);
  EXPECT_EQ(v.environments[0].variables.size(), 1u);
  EXPECT_TRUE(v.environments[1].variables.empty());
  // Tombstones stay, and nothing else moved.
  EXPECT_EQ(v.stored_passkeys.size(), 2u);
  EXPECT_EQ(v.attachment_refs.size(), 2u);
  EXPECT_EQ(v.environments.size(), 2u);
  EXPECT_EQ(v.security_findings, in.security_findings);
  EXPECT_EQ(v.sharing_keypair, in.sharing_keypair);
  EXPECT_EQ(v.entries[0].history, in.entries[0].history);
  // Normalising is idempotent: a second pass changes nothing, even with a clock reading an
  // entirely different time.
  EXPECT_EQ(normalize_vault(v, FixedClock(at(1))), v);
}

TEST(NormalizeVault, BringsLegacyPinsIntoTheirMergedForm) {
  Vault in;
  model::RecipientKeyPin legacy;
  legacy.user_id = 3;
  legacy.email = " Bob@Example.COM ";
  legacy.public_key = "k";
  legacy.fingerprint = "f";
  legacy.trust_revision = 2;
  in.recipient_key_pins.push_back(legacy);
  const Vault v = normalize_vault(in);
  ASSERT_EQ(v.recipient_key_pins.size(), 1u);
  const model::RecipientKeyPin& pin = v.recipient_key_pins[0];
  EXPECT_EQ(pin.email, "bob@example.com");
  ASSERT_EQ(pin.trust_decisions.size(), 1u);
  EXPECT_TRUE(pin.trust_decisions[0].decision_id.starts_with("legacy:"));
  EXPECT_TRUE(pin.active);
  EXPECT_FALSE(pin.conflicted);
}

// With a null baseline nothing can be compared, so the stamp alone decides: a record with the
// default stamp gets a new one, and any other is left as it is.
TEST(StampChangedRecords, WithoutBaselineStampsOnlyUnstampedRecords) {
  Vault v = one_of_each();
  v.entries[0].version = {77, "other"};
  const Vault before = v;
  // Must be a stepping clock: with a fixed one, every unstamped record would get the same counter
  // and the check for five distinct counters would fail.
  SteppingClock clock(kNow);
  stamp_changed_records(v, "me", nullptr, clock);

  EXPECT_EQ(v.entries[0], before.entries[0]);  // already stamped: left as is
  const model::CausalStamp* stamps[] = {&v.vaults[0].version, &v.stored_passkeys[0].version,
                                        &v.attachment_refs[0].version, &v.security_findings[0].version,
                                        &v.environments[0].version};
  std::set<std::uint64_t> counters;
  for (const model::CausalStamp* s : stamps) {
    EXPECT_EQ(s->replica_id, "me");
    // Strictly greater, because even the first reading, kNowMs, yields kNowMs + 1.
    EXPECT_GT(s->counter, kNowMs);
    counters.insert(s->counter);
  }
  EXPECT_EQ(counters.size(), 5u) << "the clock is read for every record";
  // The visit order: environments first.
  EXPECT_EQ(v.environments[0].version.counter, kNowMs + 1);
  // Time and counter come from the same reading: updated_at is kNow itself, the counter is one
  // above its milliseconds.
  EXPECT_EQ(v.environments[0].updated_at, kNow);

  EXPECT_EQ(v.recipient_key_pins, before.recipient_key_pins);
  EXPECT_EQ(v.sharing_keypair, before.sharing_keypair);
  EXPECT_EQ(v.entries[0].history, before.entries[0].history);
}

// With a baseline, a record is stamped when it differs from its counterpart there in any tested
// way, including only its time, its content, its deletion or its stamp. An untouched record is
// left alone even if it has no stamp, unlike in the run without a baseline.
TEST(StampChangedRecords, AgainstABaseline) {
  // edit is applied to the current entry only; stamped_base gives both sides the same earlier
  // stamp, so that stamp by itself is no difference.
  struct Case {
    const char* what;
    std::function<void(model::VaultEntry&)> edit;
    bool stamped_base;
    bool expect_stamp;
  };
  const Case cases[] = {
      {"untouched unstamped", [](auto&) {}, false, false},
      {"untouched stamped", [](auto&) {}, true, false},
      {"later updated_at", [](auto& e) { e.updated_at = at(1000, 1); }, true, true},
      // Changed by content, whatever the time says: an older one (a clock
      // set back) or the same one (an edit that kept it).
      {"earlier updated_at, other content", [](auto& e) { e.updated_at = at(999), e.name = "changed"; }, false, true},
      {"same time, content changed, stamped", [](auto& e) { e.name = "changed"; }, true, true},
      {"same time, password changed, stamped", [](auto& e) { e.password = "other"; }, true, true},
      {"same time, starred, stamped", [](auto& e) { e.favorite = !e.favorite; }, true, true},
      {"same time, content changed, unstamped", [](auto& e) { e.name = "changed"; }, false, true},
      {"same time, deleted, stamped", [](auto& e) { e.deleted_at = at(1000); }, true, true},
      {"same time, other stamp", [](auto& e) { e.version.counter += 1; }, true, true},
  };
  for (const Case& c : cases) {
    Vault base = one_of_each();
    if (c.stamped_base) base.entries[0].version = {5, "them"};
    // Copied after the base was stamped, so the two sides are equal until edit runs.
    Vault v = base;
    c.edit(v.entries[0]);
    // Taken after the edit and before stamping, so the negative cases can prove that the whole
    // entry is unchanged, not just its stamp.
    const model::VaultEntry edited = v.entries[0];
    stamp_changed_records(v, "me", &base, FixedClock(kNow));
    if (c.expect_stamp) {
      EXPECT_EQ(v.entries[0].version.replica_id, "me") << c.what;
      // The old counter, 0, 5 or 6, is far below the clock, so the result is kNowMs + 1 in each
      // stamped case.
      EXPECT_EQ(v.entries[0].version.counter, kNowMs + 1) << c.what;
      EXPECT_EQ(v.entries[0].updated_at, kNow) << c.what;
    } else {
      EXPECT_EQ(v.entries[0], edited) << c.what;
    }
  }
}

// A stamp from a replica whose clock runs ahead must still be exceeded, or the newer edit would
// sort before the one it replaces. The old counter kNowMs + 5000 is above the clock's kNowMs, so
// the next is kNowMs + 5001, now under the replica id "me".
TEST(StampChangedRecords, CounterNeverGoesBack) {
  Vault v = one_of_each();
  v.entries[0].version = {kNowMs + 5000, "far-ahead"};
  v.entries[0].updated_at = at(2000);
  Vault base = one_of_each();
  stamp_changed_records(v, "me", &base, FixedClock(kNow));
  EXPECT_EQ(v.entries[0].version, (model::CausalStamp{kNowMs + 5001, "me"}));
}

TEST(RecordConstructors, NewEntryAndAttachment) {
  SeededRandom rng(3);
  const FixedClock clock(kNow);
  const RecordContext ctx{clock, rng};
  const model::VaultEntry e = new_vault_entry("site", "me", "pw", "https://x.test", std::nullopt, "Login", ctx);
  // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.vault_id, "personal");
  EXPECT_EQ(e.name, "site");
  EXPECT_EQ(e.username, "me");
  EXPECT_EQ(e.password, "pw");
  EXPECT_EQ(e.url, "https://x.test");
  // One expression over all these optionals: a single one that is set makes it true and fails the
  // check.
  EXPECT_FALSE(e.notes || e.secret_key || e.totp_secret || e.shared_by || e.shared_permissions || e.identity);
  EXPECT_FALSE(e.favorite);
  EXPECT_TRUE(e.history.empty());
  EXPECT_EQ(e.version, model::CausalStamp{});
  EXPECT_EQ(e.updated_at, kNow);
  EXPECT_FALSE(e.deleted_at);

  // Same clock reading, still different ids.
  EXPECT_NE(new_vault_entry("a", {}, {}, {}, {}, "Login", ctx).id,
            new_vault_entry("a", {}, {}, {}, {}, "Login", ctx).id);

  model::AttachmentRef a =
      new_attachment_ref("e1", std::nullopt, "scan.pdf", "application/pdf", 1234, "s/k", "nonce", "key", ctx);
  // Only an absent vault id is defaulted by the constructor. An empty string, as in the next
  // attachment, is stored as given and becomes "personal" when the vault is normalised.
  EXPECT_EQ(a.vault_id, "personal");
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(a.created_at, kNow);
  EXPECT_EQ(a.encryption_key_material, "key");
  EXPECT_EQ(a.ciphertext_size_bytes, 1234u);
  EXPECT_TRUE(a.extra_fields.empty());
  EXPECT_EQ(a.version, model::CausalStamp{});

  model::AttachmentRef blank = new_attachment_ref("e1", "", "x", std::nullopt, 1, "k", "n", "m", ctx);
  EXPECT_EQ(blank.vault_id, "");
  Vault holder;
  holder.attachment_refs.push_back(blank);
  EXPECT_EQ(normalize_vault(holder).attachment_refs[0].vault_id, "personal");

  a.version = {9, "r"};
  // Sets both times and drops the key, but keeps the stamp {9, "r"}. Giving the deletion its own
  // stamp is left to stamp_changed_records, which treats it as a change.
  tombstone_attachment_ref(a, at(1'800'000'000));
  EXPECT_EQ(a.deleted_at, at(1'800'000'000));
  EXPECT_EQ(a.updated_at, at(1'800'000'000));
  EXPECT_FALSE(a.encryption_key_material);
  EXPECT_EQ(a.version, (model::CausalStamp{9, "r"}));
}

TEST(RecordConstructors, EnvironmentTombstone) {
  SeededRandom rng(4);
  // The temporary clock lives until the end of this statement, long enough for the call that reads
  // it.
  model::Environment env = new_environment("dev", RecordContext{FixedClock(kNow), rng});
  env.variables = {variable("A", "1"), variable("B", "2"), variable("C", "3")};
  env.version = {4, "r"};
  tombstone_environment(env, at(1'900'000'000));
  EXPECT_TRUE(env.variables.empty());
  EXPECT_EQ(env.deleted_at, at(1'900'000'000));
  EXPECT_EQ(env.updated_at, at(1'900'000'000));
  EXPECT_EQ(env.version, (model::CausalStamp{4, "r"}));
}

TEST(RecordConstructors, NewEmptyVault) {
  const Vault v = new_empty_vault(FixedClock(kNow));
  Vault expected;
  // Initialised by position, so the order of VaultInfo's fields matters here. The last two braces
  // leave the deletion time and the stamp empty.
  expected.vaults = {model::VaultInfo{"personal", "Personal vault", model::EnvironmentKind::personal, kNow, {}, {}}};
  EXPECT_EQ(v, expected);
}

}  // namespace
}  // namespace pemberdax::storage
