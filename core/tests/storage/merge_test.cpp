#include "pemberdax/storage/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "../model/random_vault.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/record_fields.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"
#include "vault_generator.hpp"

namespace pemberdax::storage {
namespace {

using namespace testing;
using model::Vault;

const FixedClock kClock(at(1'750'000'000));

Vault merged(Vault a, Vault b) { return merge_vaults(std::move(a), std::move(b), kClock); }

template <class R>
std::vector<R> by_id(std::vector<R> records) {
  std::stable_sort(records.begin(), records.end(), [](const R& x, const R& y) { return x.id < y.id; });
  return records;
}

// The six collections merged by id, each sorted by id (the merge leaves
// their order open).
struct RecordSets {
  std::vector<model::VaultInfo> vaults;
  std::vector<model::VaultEntry> entries;
  std::vector<model::StoredPasskey> passkeys;
  std::vector<model::AttachmentRef> refs;
  std::vector<model::SecurityFinding> findings;
  std::vector<model::Environment> environments;
  friend bool operator==(const RecordSets&, const RecordSets&) = default;
};
RecordSets record_sets(const Vault& v) {
  return {by_id(v.vaults),          by_id(v.entries),           by_id(v.stored_passkeys),
          by_id(v.attachment_refs), by_id(v.security_findings), by_id(v.environments)};
}

// ---- the winner table, written out on its own ----

bool bytes_greater(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = std::memcmp(a.data(), b.data(), n);  // memcmp compares unsigned bytes
  return c != 0 ? c > 0 : a.size() > b.size();
}
bool is_deleted(const model::SecurityFinding&) { return false; }
template <class R>
bool is_deleted(const R& r) {
  return r.deleted_at.has_value();
}
template <class R>
bool stamped(const R& r) {
  return r.version.counter != 0 && !r.version.replica_id.empty();
}

// Whether `x` beats `y` for one id.
template <class R>
bool table_winner(const R& x, const R& y) {
  const std::string tx = model::to_json_text(x), ty = model::to_json_text(y);
  if (stamped(x) != stamped(y)) return stamped(x);
  if (stamped(x)) {
    if (x.version.counter != y.version.counter) return x.version.counter > y.version.counter;
    if (x.version.replica_id != y.version.replica_id) return bytes_greater(x.version.replica_id, y.version.replica_id);
  } else if (x.updated_at.seconds != y.updated_at.seconds) {
    return x.updated_at.seconds > y.updated_at.seconds;
  }
  if (is_deleted(x) != is_deleted(y)) return is_deleted(x);
  return bytes_greater(tx, ty);
}

template <class R>
std::vector<R> table_merge(const std::vector<R>& a, const std::vector<R>& b) {
  std::map<std::string, R> best;
  for (const std::vector<R>* side : {&a, &b}) {
    for (const R& r : *side) {
      auto [it, fresh] = best.try_emplace(r.id, r);
      if (!fresh && table_winner(r, it->second)) it->second = r;
    }
  }
  std::vector<R> out;
  for (auto& [id, r] : best) out.push_back(r);
  return out;
}

TEST(MergeVaultsProperties, SymmetricAndFollowsTheWinnerTable) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    VaultGenerator gen(seed);
    const Vault a = gen.vault();
    const Vault b = gen.vault();
    const Vault ab = merged(a, b);
    const Vault ba = merged(b, a);
    ASSERT_EQ(record_sets(ab), record_sets(ba)) << "seed " << seed;
    ASSERT_EQ(ab.recipient_key_pins, ba.recipient_key_pins) << "seed " << seed;
    ASSERT_EQ(ab.sharing_keypair, ba.sharing_keypair) << "seed " << seed;

    const Vault na = normalize_vault(a, kClock), nb = normalize_vault(b, kClock);
    Vault expected;
    expected.vaults = table_merge(na.vaults, nb.vaults);
    expected.entries = table_merge(na.entries, nb.entries);
    expected.stored_passkeys = table_merge(na.stored_passkeys, nb.stored_passkeys);
    expected.attachment_refs = table_merge(na.attachment_refs, nb.attachment_refs);
    expected.security_findings = table_merge(na.security_findings, nb.security_findings);
    expected.environments = table_merge(na.environments, nb.environments);
    // Entries follow the table in their fields; a losing version the winner
    // lacks is kept in its history (see EntriesWithoutABase below).
    RecordSets got = record_sets(ab);
    RecordSets want = record_sets(normalize_vault(expected, kClock));
    ASSERT_EQ(got.entries.size(), want.entries.size()) << "seed " << seed;
    for (std::size_t i = 0; i < got.entries.size(); ++i) {
      const model::VaultEntry& e = got.entries[i];
      const model::VaultEntry& w = want.entries[i];
      ASSERT_TRUE(model::same_version(model::snapshot_of(w), e)) << "seed " << seed;
      EXPECT_EQ(e.deleted_at, w.deleted_at) << "seed " << seed;
      EXPECT_EQ(e.vault_id, w.vault_id) << "seed " << seed;
      if (e.deleted_at) continue;
      for (const Vault* side : {&na, &nb}) {
        for (const model::VaultEntry& version : side->entries) {
          if (version.id != e.id || version.deleted_at) continue;
          EXPECT_TRUE(model::holds_version(e, model::snapshot_of(version))) << "seed " << seed << " " << e.id;
        }
      }
    }
    got.entries.clear();
    want.entries.clear();
    ASSERT_EQ(got, want) << "seed " << seed;
    ASSERT_EQ(ab.recipient_key_pins, sharing::merge_recipient_key_pins(a.recipient_key_pins, b.recipient_key_pins));

    // Each id at most once per collection, "personal" always there.
    std::set<std::string> entry_ids;
    for (const auto& e : ab.entries) EXPECT_TRUE(entry_ids.insert(e.id).second) << "seed " << seed;
    EXPECT_TRUE(std::any_of(ab.vaults.begin(), ab.vaults.end(), [](const auto& v) { return v.id == "personal"; }));
  }
}

TEST(MergeVaultsProperties, IdempotentAndNormalizeIsStable) {
  for (std::uint64_t seed = 1000; seed < 1300; ++seed) {
    VaultGenerator gen(seed);
    const Vault v = gen.vault();
    const Vault n = normalize_vault(v, kClock);
    ASSERT_EQ(normalize_vault(n, kClock), n) << "seed " << seed;

    const Vault m = merged(v, gen.vault());
    ASSERT_EQ(merged(m, m), m) << "seed " << seed;
    ASSERT_EQ(normalize_vault(m, kClock), m) << "seed " << seed;
  }
}

// With any copy as the base (even one neither side descends from): the
// same whichever side is local, every id of either side kept, and merging
// the result with itself keeps it.
TEST(MergeVaultsProperties, WithABaseSymmetricAndIdempotent) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    VaultGenerator gen(seed);
    const Vault a = gen.vault();
    const Vault b = gen.vault();
    const Vault base = seed % 3 == 0 ? a : gen.vault();
    const MergeOptions with_base{&base, "M", nullptr};
    const Vault ab = merge_vaults(a, b, with_base, kClock);
    const Vault ba = merge_vaults(b, a, with_base, kClock);
    ASSERT_EQ(record_sets(ab), record_sets(ba)) << "seed " << seed;
    ASSERT_EQ(merge_vaults(ab, ab, with_base, kClock), ab) << "seed " << seed;
    ASSERT_EQ(normalize_vault(ab, kClock), ab) << "seed " << seed;
    std::set<std::string> ids, got;
    for (const Vault* v : {&a, &b}) {
      for (const auto& e : v->entries) ids.insert(e.id);
    }
    for (const auto& e : ab.entries) got.insert(e.id);
    ASSERT_EQ(got, ids) << "seed " << seed;
  }
}

TEST(MergeVaultsProperties, MergingAVaultWithItselfKeepsItsRecords) {
  for (std::uint64_t seed = 2000; seed < 2200; ++seed) {
    VaultGenerator gen(seed);
    Vault v = gen.vault();
    // One record per id, as a saved vault has.
    auto unique = [](auto& list) {
      std::set<std::string> seen;
      std::erase_if(list, [&](const auto& r) { return !seen.insert(r.id).second; });
    };
    unique(v.vaults), unique(v.entries), unique(v.stored_passkeys), unique(v.attachment_refs);
    unique(v.security_findings), unique(v.environments);
    const Vault n = normalize_vault(v, kClock);
    const Vault m = merged(v, v);
    EXPECT_EQ(m.vaults, n.vaults) << "seed " << seed;
    EXPECT_EQ(m.entries, n.entries) << "seed " << seed;
    EXPECT_EQ(m.stored_passkeys, n.stored_passkeys) << "seed " << seed;
    EXPECT_EQ(m.attachment_refs, n.attachment_refs) << "seed " << seed;
    EXPECT_EQ(m.security_findings, n.security_findings) << "seed " << seed;
    EXPECT_EQ(m.environments, n.environments) << "seed " << seed;
    EXPECT_EQ(m.recipient_key_pins, n.recipient_key_pins) << "seed " << seed;
    EXPECT_EQ(m.sharing_keypair, merge_sharing_keypairs(v.sharing_keypair, std::nullopt)) << "seed " << seed;
  }
}

// The same properties over vaults with extreme texts, numbers and times.
TEST(MergeVaultsProperties, HoldOnWideRandomVaults) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    ::pemberdax::testing::RandomVault gen(seed);
    const Vault a = gen.vault();
    const Vault b = gen.vault();
    const Vault n = normalize_vault(a, kClock);
    ASSERT_EQ(normalize_vault(n, kClock), n) << "seed " << seed;
    const Vault ab = merged(a, b);
    ASSERT_EQ(record_sets(ab), record_sets(merged(b, a))) << "seed " << seed;
    ASSERT_EQ(merged(ab, ab), ab) << "seed " << seed;
    // Every id of either side survives.
    std::set<std::string> ids;
    for (const Vault* v : {&a, &b}) {
      for (const auto& e : v->entries) ids.insert(e.id);
    }
    std::set<std::string> out;
    for (const auto& e : ab.entries) out.insert(e.id);
    ASSERT_EQ(out, ids) << "seed " << seed;
  }
}

// ---- single situations of the table ----

model::StoredPasskey passkey(std::string id, model::CausalStamp stamp, DateTime updated) {
  model::StoredPasskey p;
  p.id = std::move(id);
  p.vault_id = "personal";
  p.relying_party_id = "rp.test";
  p.private_key_material = "secret";
  p.created_at = updated;
  p.updated_at = updated;
  p.version = std::move(stamp);
  return p;
}

struct TableCase {
  const char* what;
  model::StoredPasskey local;
  model::StoredPasskey remote;
  bool local_wins;
};

model::StoredPasskey with(model::StoredPasskey p, auto change) {
  change(p);
  return p;
}

TEST(MergeRecordsById, WinnerTable) {
  const DateTime t = at(1'700'000'000, 100'000'000);
  const DateTime t_later = at(1'700'000'000, 900'000'000);
  const DateTime next_second = at(1'700'000'001);
  auto deleted = [](model::StoredPasskey& p) { p.deleted_at = p.updated_at; };
  const TableCase cases[] = {
      {"stamp beats no stamp, even older and other content", passkey("x", {1, "a"}, t),
       with(passkey("x", {}, next_second), [](auto& p) { p.sign_count = 9; }), true},
      {"a counter only is no stamp", passkey("x", {0, "z"}, next_second), passkey("x", {1, "a"}, t), false},
      {"a replica only is no stamp", passkey("x", {7, ""}, next_second), passkey("x", {1, "a"}, t), false},
      {"greater counter, whatever else", passkey("x", {6, "a"}, t), with(passkey("x", {5, "z"}, next_second), deleted),
       true},
      {"equal counters: greater replica byte", passkey("x", {5, "r1\x7f"}, t), passkey("x", {5, "r1\x80"}, t), false},
      {"equal counters: longer replica wins over its prefix", passkey("x", {5, "r1"}, t), passkey("x", {5, "r10"}, t),
       false},
      {"equal stamps: the deleted one", passkey("x", {5, "r"}, next_second), with(passkey("x", {5, "r"}, t), deleted),
       false},
      {"no stamps: later whole second, even against a tombstone", passkey("x", {}, next_second),
       with(passkey("x", {}, t), deleted), true},
      {"no stamps, same second: the deleted one, fraction ignored", with(passkey("x", {}, t), deleted),
       passkey("x", {}, t_later), true},
      {"no stamps, same second, both live: greater tie text",
       with(passkey("x", {}, t), [](auto& p) { p.sign_count = 2; }),
       with(passkey("x", {}, t_later), [](auto& p) { p.sign_count = 1; }), true},
  };
  for (const TableCase& c : cases) {
    for (const bool swap : {false, true}) {
      std::vector<model::StoredPasskey> l{c.local}, r{c.remote};
      if (swap) std::swap(l, r);
      const auto out = merge_records_by_id(l, r);
      ASSERT_EQ(out.size(), 1u) << c.what;
      EXPECT_EQ(out[0], c.local_wins ? c.local : c.remote) << c.what << (swap ? " (swapped)" : "");
    }
  }
}

TEST(MergeRecordsById, FindingsIgnoreDismissalExceptInTheirText) {
  model::SecurityFinding live;
  live.id = "f";
  live.version = {3, "r"};
  model::SecurityFinding dismissed = live;
  dismissed.dismissed = true;
  // "dismissed":true sorts after "dismissed":false.
  EXPECT_EQ(merge_records_by_id<model::SecurityFinding>({live}, {dismissed}), std::vector{dismissed});
  EXPECT_EQ(merge_records_by_id<model::SecurityFinding>({dismissed}, {live}), std::vector{dismissed});
}

TEST(MergeRecordsById, OneSideOnlyAndDuplicates) {
  const DateTime t = at(1'700'000'000);
  model::StoredPasskey gone = passkey("only-remote", {2, "r"}, t);
  gone.deleted_at = t;
  const auto out = merge_records_by_id<model::StoredPasskey>({passkey("only-local", {}, t), passkey("dup", {1, "r"}, t),
                                                              passkey("dup", {3, "r"}, t), passkey("dup", {2, "r"}, t)},
                                                             {gone});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "only-local");
  EXPECT_EQ(out[1].version.counter, 3u);
  EXPECT_EQ(out[2], gone);
}

TEST(MergeVaults, WinningTombstonesLoseTheirSecrets) {
  const DateTime t = at(1'700'000'000);
  Vault local, remote;
  local.stored_passkeys = {passkey("p", {4, "r"}, t)};
  model::StoredPasskey dead = passkey("p", {4, "r"}, t);
  dead.deleted_at = t;
  remote.stored_passkeys = {dead};

  model::Environment env;
  env.id = "env";
  env.version = {4, "r"};
  env.variables.push_back(model::EnvironmentVariable{"TOKEN", {SecretString("s")}, true});
  local.environments = {env};
  env.deleted_at = t;
  remote.environments = {env};

  const Vault m = merged(local, remote);
  ASSERT_EQ(m.stored_passkeys.size(), 1u);
  EXPECT_TRUE(m.stored_passkeys[0].deleted_at);
  EXPECT_FALSE(m.stored_passkeys[0].private_key_material);
  ASSERT_EQ(m.environments.size(), 1u);
  EXPECT_TRUE(m.environments[0].deleted_at);
  EXPECT_TRUE(m.environments[0].variables.empty());
}

TEST(MergeVaults, TwoEmptyVaultsGiveTheDefaultRecordOnly) {
  const Vault m = merged({}, {});
  EXPECT_EQ(m, new_empty_vault(kClock));
}

// Replica A edits an entry, replica B deletes it; each save stamps. The
// later save wins: a later edit brings the entry back.
TEST(MergeVaults, EditedOnOneSideDeletedOnTheOther) {
  SeededRandom rng(8);
  const DateTime t0 = at(1'700'000'000);
  Vault base = new_empty_vault(FixedClock(t0));
  base.entries.push_back(
      new_vault_entry("mail", "me", "pw", std::nullopt, std::nullopt, "Login", RecordContext{FixedClock(t0), rng}));
  stamp_changed_records(base, "A", nullptr, FixedClock(t0));

  for (const bool edit_is_later : {false, true}) {
    const DateTime t_edit = at(edit_is_later ? 1'700'000'100 : 1'700'000'050);
    const DateTime t_delete = at(edit_is_later ? 1'700'000'050 : 1'700'000'100);

    Vault a = base;
    a.entries[0].password = "new password";
    a.entries[0].updated_at = t_edit;
    stamp_changed_records(a, "A", &base, FixedClock(t_edit));

    Vault b = base;
    b.entries[0].deleted_at = t_delete;
    b.entries[0].updated_at = t_delete;
    stamp_changed_records(b, "B", &base, FixedClock(t_delete));

    for (const Vault& m : {merged(a, b), merged(b, a)}) {
      ASSERT_EQ(m.entries.size(), 1u);
      if (edit_is_later) {
        EXPECT_FALSE(m.entries[0].deleted_at);
        EXPECT_EQ(m.entries[0].password, "new password");
        EXPECT_EQ(m.entries[0].version.replica_id, "A");
      } else {
        EXPECT_TRUE(m.entries[0].deleted_at);
        EXPECT_EQ(m.entries[0].version.replica_id, "B");
      }
    }
  }
}

// ---- with the copy both sides started from ----

// A base with one stamped login "e" (password "first"), and the sides each
// device makes from it by committing a change (stamped as commits stamp).
struct ThreeWay {
  Vault base;
  DateTime t0 = at(1'700'000'000);
  ThreeWay() {
    SeededRandom rng(3);
    base = new_empty_vault(FixedClock(t0));
    model::VaultEntry e =
        new_vault_entry("Bank", "me", "first", std::nullopt, std::nullopt, "Login", RecordContext{FixedClock(t0), rng});
    e.id = "e";
    base.entries.push_back(std::move(e));
    stamp_changed_records(base, "A", nullptr, FixedClock(t0));
  }
  Vault side(const std::function<void(model::VaultEntry&)>& change, std::string_view replica,
             std::int64_t seconds) const {
    Vault v = base;
    const DateTime t = at(t0.seconds + seconds);
    change(v.entries[0]);
    v.entries[0].updated_at = t;
    stamp_changed_records(v, replica, &base, FixedClock(t));
    return v;
  }
  Vault merge(const Vault& local, const Vault& remote, MergeReport* report = nullptr,
              std::string_view replica = "M") const {
    return merge_vaults(local, remote, MergeOptions{&base, replica, report}, FixedClock(at(t0.seconds + 1000)));
  }
};

// As the page deletes: a tombstone that keeps no secret, nor earlier versions.
void delete_entry(model::VaultEntry& e, DateTime t) {
  model::VaultEntry gone;
  gone.id = e.id;
  gone.vault_id = e.vault_id;
  gone.category = e.category;
  gone.version = e.version;
  gone.deleted_at = t;
  e = std::move(gone);
}

const model::VaultEntry& only_entry(const Vault& v) {
  EXPECT_EQ(v.entries.size(), 1u);
  return v.entries[0];
}

std::vector<std::optional<std::string>> history_passwords(const model::VaultEntry& e) {
  std::vector<std::optional<std::string>> out;
  for (const model::EntrySnapshot& s : e.history) out.push_back(s.password);
  return out;
}

// Device B changes the password; device A, from the same copy, makes each
// kind of change to other fields (or the same one). Whichever merges, in
// either order, every change stays, the result is stamped above both so
// every copy takes it, and merging it again changes nothing.
TEST(MergeVaultsWithABase, AnEntryChangedOnBothSidesMergesFieldByField) {
  const ThreeWay w;
  const Vault theirs = w.side([](model::VaultEntry& e) { e.password = "from B"; }, "B", 10);
  struct Case {
    const char* what;
    std::function<void(model::VaultEntry&)> change;
    std::function<void(const model::VaultEntry&)> expect;
  };
  const Case cases[] = {
      {"a star", [](model::VaultEntry& e) { e.favorite = true; },
       [](const model::VaultEntry& e) {
         EXPECT_TRUE(e.favorite);
         EXPECT_EQ(e.password, "from B");
         EXPECT_TRUE(e.history.empty());
       }},
      {"a move", [](model::VaultEntry& e) { e.vault_id = "work"; },
       [](const model::VaultEntry& e) {
         EXPECT_EQ(e.vault_id, "work");
         EXPECT_EQ(e.password, "from B");
       }},
      {"an edit of another field", [](model::VaultEntry& e) { e.username = "new user"; },
       [](const model::VaultEntry& e) {
         EXPECT_EQ(e.username, "new user");
         EXPECT_EQ(e.password, "from B");
         EXPECT_TRUE(e.history.empty());
       }},
      {"a restore of an older version, later",
       [](model::VaultEntry& e) {
         e.password = "restored";
         e.name = "Bank (old)";
       },
       [](const model::VaultEntry& e) {
         // The later change wins the field; the password it replaced stays.
         EXPECT_EQ(e.password, "restored");
         EXPECT_EQ(e.name, "Bank (old)");
         EXPECT_EQ(history_passwords(e), (std::vector<std::optional<std::string>>{"from B"}));
       }},
      {"a delete", [&](model::VaultEntry& e) { delete_entry(e, w.t0); },
       [](const model::VaultEntry& e) {
         // An edit elsewhere is not erased by a delete: the entry stays.
         EXPECT_FALSE(e.deleted_at);
         EXPECT_EQ(e.password, "from B");
         EXPECT_EQ(e.name, "Bank");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Vault ours = w.side(c.change, "A", 20);
    MergeReport ab_report, ba_report;
    const Vault ab = w.merge(ours, theirs, &ab_report);
    const Vault ba = w.merge(theirs, ours, &ba_report);
    EXPECT_EQ(record_sets(ab), record_sets(ba));
    const model::VaultEntry& e = only_entry(ab);
    c.expect(e);
    EXPECT_EQ(ab_report.entries, (std::vector<MergedEntry>{{"e", e.name}}));
    EXPECT_EQ(ab_report.entries, ba_report.entries);
    // Stamped above both sides, for the merging replica.
    EXPECT_GT(model::change_key(e), model::change_key(ours.entries[0]));
    EXPECT_GT(model::change_key(e), model::change_key(theirs.entries[0]));
    EXPECT_EQ(e.version.replica_id, "M");
    // The other device, whose base is its own side, takes the result whole;
    // merging it with either side again keeps it.
    for (const Vault* side : {&ours, &theirs}) {
      const Vault again = merge_vaults(*side, ab, MergeOptions{side, "N", nullptr}, kClock);
      EXPECT_EQ(record_sets(again), record_sets(ab));
    }
  }
}

// Both sides changed the same field: the later change (by stamp) wins and
// the value it replaced goes into the entry's history, on every device.
TEST(MergeVaultsWithABase, TheSameFieldChangedOnBothKeepsTheLoserInHistory) {
  const ThreeWay w;
  const Vault earlier = w.side([](model::VaultEntry& e) { e.password = "earlier"; }, "A", 10);
  const Vault later = w.side(
      [](model::VaultEntry& e) {
        e.password = "later";
        e.notes = "note";
      },
      "B", 20);
  for (const Vault& m : {w.merge(earlier, later), w.merge(later, earlier)}) {
    const model::VaultEntry& e = only_entry(m);
    EXPECT_EQ(e.password, "later");
    EXPECT_EQ(e.notes, "note");
    EXPECT_EQ(history_passwords(e), (std::vector<std::optional<std::string>>{"earlier"}));
  }
}

// One side changed, the other did not: that side, as it is, with its own
// stamp and nothing reported.
TEST(MergeVaultsWithABase, AChangeOnOneSideIsTakenAsItIs) {
  const ThreeWay w;
  const Vault changed = w.side([](model::VaultEntry& e) { e.password = "new"; }, "B", 10);
  for (const bool swap : {false, true}) {
    MergeReport report;
    const Vault m = swap ? w.merge(changed, w.base, &report) : w.merge(w.base, changed, &report);
    EXPECT_EQ(only_entry(m), changed.entries[0]);
    EXPECT_TRUE(report.entries.empty());
  }
}

// A star or a move alone does not keep an entry the other side deleted;
// an entry deleted on both stays deleted, keeping no earlier version.
TEST(MergeVaultsWithABase, ADeleteWinsOverAStarOrAMove) {
  const ThreeWay w;
  auto gone = [&](model::VaultEntry& e) { delete_entry(e, w.t0); };
  const Vault deleted = w.side(gone, "B", 10);
  for (const auto& change : std::vector<std::function<void(model::VaultEntry&)>>{
           [](model::VaultEntry& e) { e.favorite = true; }, [](model::VaultEntry& e) { e.vault_id = "work"; }, gone}) {
    const Vault ours = w.side(change, "A", 20);
    for (const Vault& m : {w.merge(ours, deleted), w.merge(deleted, ours)}) {
      const model::VaultEntry& e = only_entry(m);
      EXPECT_TRUE(e.deleted_at);
      EXPECT_FALSE(e.password);
      EXPECT_TRUE(e.history.empty());
    }
  }
}

// Each side's history keeps what it added since the base; what a side
// dropped since stays dropped.
TEST(MergeVaultsWithABase, HistoriesKeepWhatEachSideAdded) {
  ThreeWay w;
  model::EntrySnapshot old;
  old.timestamp = at(1'600'000'000);
  old.password = "old";
  w.base.entries[0].history = {old};
  const Vault a = w.side(
      [](model::VaultEntry& e) {
        e.history.insert(e.history.begin(), model::snapshot_of(e));
        e.password = "from A";
      },
      "A", 10);
  const Vault b = w.side(
      [](model::VaultEntry& e) {
        e.history.clear();  // the person removed the old version
        e.username = "from B";
      },
      "B", 20);
  const Vault m = w.merge(a, b);
  const model::VaultEntry& e = only_entry(m);
  EXPECT_EQ(e.password, "from A");
  EXPECT_EQ(e.username, "from B");
  EXPECT_EQ(history_passwords(e), (std::vector<std::optional<std::string>>{"first"}));
}

// ---- without it ----

// No base: the later version wins whole, but the other, when the winner
// lacks it, is kept in the winner's history, and the entry is reported.
TEST(MergeVaultsWithoutABase, TheLosingVersionIsKeptInTheWinnersHistory) {
  const ThreeWay w;
  const Vault starred = w.side([](model::VaultEntry& e) { e.favorite = true; }, "A", 20);
  const Vault theirs = w.side([](model::VaultEntry& e) { e.password = "from B"; }, "B", 10);
  MergeReport report;
  const Vault m = merge_vaults(starred, theirs, MergeOptions{nullptr, "M", &report}, kClock);
  const model::VaultEntry& e = only_entry(m);
  EXPECT_TRUE(e.favorite);
  EXPECT_EQ(e.password, "first");
  EXPECT_EQ(history_passwords(e), (std::vector<std::optional<std::string>>{"from B"}));
  EXPECT_EQ(report.entries, (std::vector<MergedEntry>{{"e", "Bank"}}));
  EXPECT_EQ(e.version.replica_id, "M");
  EXPECT_EQ(record_sets(merge_vaults(theirs, starred, MergeOptions{nullptr, "M", nullptr}, kClock)), record_sets(m));
  // Merged again, with or without a base, nothing changes.
  EXPECT_EQ(record_sets(merge_vaults(m, theirs, MergeOptions{nullptr, "N", nullptr}, kClock)), record_sets(m));
  EXPECT_EQ(record_sets(merge_vaults(starred, m, MergeOptions{&starred, "N", nullptr}, kClock)), record_sets(m));

  // The same version on both sides, or one the winner holds: nothing made.
  MergeReport none;
  EXPECT_EQ(only_entry(merge_vaults(m, m, MergeOptions{nullptr, "M", &none}, kClock)), e);
  EXPECT_TRUE(none.entries.empty());
}

// No base, a delete later than an edit: the delete wins (nothing tells
// whether it was made after seeing the edit) and keeps no earlier version.
TEST(MergeVaultsWithoutABase, ALaterDeleteKeepsNoVersions) {
  const ThreeWay w;
  const Vault edited = w.side([](model::VaultEntry& e) { e.password = "edited"; }, "A", 10);
  const Vault deleted = w.side([&](model::VaultEntry& e) { delete_entry(e, w.t0); }, "B", 20);
  const Vault m = merge_vaults(edited, deleted, MergeOptions{nullptr, "M", nullptr}, kClock);
  const model::VaultEntry& e = only_entry(m);
  EXPECT_TRUE(e.deleted_at);
  EXPECT_TRUE(e.history.empty());
  EXPECT_FALSE(e.password);
}

// ---- sharing key pairs ----

model::RetiredShareKey key(std::string pub, bool derived, std::string priv = "") {
  return {pub, priv.empty() ? "priv-" + pub : priv, derived};
}
model::UserKeyPair pair(model::RetiredShareKey current, std::vector<model::RetiredShareKey> alternates = {}) {
  return {current.public_key, current.private_key, current.derived_from_account_key, std::move(alternates)};
}

TEST(MergeSharingKeypairs, RebuildsFromAllKeys) {
  EXPECT_EQ(merge_sharing_keypairs(std::nullopt, std::nullopt), std::nullopt);

  // A derived alternate becomes current; the old current joins the
  // alternates, which come out sorted.
  EXPECT_EQ(merge_sharing_keypairs(pair(key("kB", false), {key("kD", true), key("kA", false)}), std::nullopt),
            pair(key("kD", true), {key("kA", false), key("kB", false)}));

  // No derived key: the smallest public key.
  EXPECT_EQ(merge_sharing_keypairs(pair(key("kC", false)), pair(key("kB", false))),
            pair(key("kB", false), {key("kC", false)}));

  // Keys of both sides are all kept; among derived ones the smallest wins.
  EXPECT_EQ(merge_sharing_keypairs(pair(key("kE", true), {key("kA", false)}), pair(key("kC", true))),
            pair(key("kC", true), {key("kA", false), key("kE", true)}));

  // Equal public keys: the second argument's private key and flag win; on
  // one side the current key wins over its own alternate.
  EXPECT_EQ(merge_sharing_keypairs(pair(key("kA", false, "local")), pair(key("kA", true, "remote"))),
            pair(key("kA", true, "remote")));
  EXPECT_EQ(merge_sharing_keypairs(pair(key("kA", true, "remote")), pair(key("kA", false, "local"))),
            pair(key("kA", false, "local")));
  EXPECT_EQ(merge_sharing_keypairs(pair(key("kA", false, "current"), {key("kA", true, "old")}), std::nullopt),
            pair(key("kA", false, "current")));
}

}  // namespace
}  // namespace pemberdax::storage
