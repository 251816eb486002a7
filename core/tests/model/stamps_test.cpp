// Causal stamps, change keys and the stamping of changed records, with a
// fixed clock.

#include "pemberdax/model/stamps.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pemberdax/model/json.hpp"
#include "test_support.hpp"

namespace pemberdax::model {
namespace {

// Copies by iterator range, so the expected text can be built from a plain string whatever
// allocator WipedText uses.
WipedText wiped(const std::string& s) { return WipedText(s.begin(), s.end()); }

using testing::at;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The new counter is the larger of the old counter and the clock's milliseconds, plus one. Half a
// second past midnight gives 1704067200 * 1000 + 500 + 1 = 1704067200501. Times before 1970 count
// as 0 instead of wrapping to a huge unsigned value, and a counter at kMax stays there instead of
// wrapping to 0.
TEST(Stamps, Bump) {
  struct Case {
    const char* what;
    CausalStamp before;
    const char* now;
    std::uint64_t counter;
  };
  // 2024-01-01T00:00:00Z is 1704067200 seconds after the epoch.
  const Case cases[] = {
      {"half a second past midnight", {}, "2024-01-01T00:00:00.5Z", 1704067200501},
      {"sub-millisecond part dropped", {}, "2024-01-01T00:00:00.000999999Z", 1704067200001},
      {"counter equal to the clock", {1704067200500, "x"}, "2024-01-01T00:00:00.5Z", 1704067200501},
      {"counter ahead of the clock", {9999999999999999, "old"}, "2024-01-01T00:00:00Z", 10000000000000000},
      {"before 1970 counts as 0", {}, "1969-12-31T23:59:59.5Z", 1},
      {"year 1 counts as 0", {7, "x"}, "0001-01-01T00:00:00Z", 8},
      {"saturates at the top", {kMax, "x"}, "2024-01-01T00:00:00Z", kMax},
      {"reaches the top", {kMax - 1, "x"}, "2024-01-01T00:00:00Z", kMax},
  };
  // The replica is replaced even when the counter cannot grow, and the result is a valid stamp in
  // each case because the counter is at least 1.
  for (const Case& c : cases) {
    CausalStamp s = c.before;
    const std::uint64_t returned = bump_causal_stamp(s, "dev", at(c.now));
    EXPECT_EQ(s.counter, c.counter) << c.what;
    EXPECT_EQ(returned, c.counter) << c.what;
    EXPECT_EQ(s.replica_id, "dev") << c.what;
    EXPECT_TRUE(has_causal_stamp(s)) << c.what;
  }
}

// A half-filled stamp is treated as none, so the record's time and text decide its order instead.
TEST(Stamps, HasAStampNeedsBothCounterAndReplica) {
  EXPECT_FALSE(has_causal_stamp({}));
  EXPECT_FALSE(has_causal_stamp({5, ""}));
  EXPECT_FALSE(has_causal_stamp({0, "r"}));
  EXPECT_TRUE(has_causal_stamp({1, "r"}));
}

// ---- change keys ----

VaultEntry stamped_entry(std::string name, const char* updated, CausalStamp v = {}, bool deleted = false) {
  // Id and category are fixed, so two of these entries differ only by what the caller passes. The
  // deletion time is fixed too, which makes deletion a plain yes or no here.
  VaultEntry e;
  e.id = "e1";
  e.name = std::move(name);
  e.category = "Login";
  e.updated_at = at(updated);
  e.version = std::move(v);
  if (deleted) e.deleted_at = at("2024-06-01T00:00:00Z");
  return e;
}

// A stamped key carries counter, replica and the deleted flag, and leaves the seconds 0 and the
// text empty. An unstamped key does the reverse: counter 0 and no replica, even if the record
// holds half a stamp, then whole seconds, the flag and the record's JSON text.
TEST(ChangeKeys, EveryBuilderStampedAndNot) {
  struct Case {
    const char* what;
    // The builders take different record types, so each call is wrapped to fit one table. The
    // lambdas capture by reference: the records must outlive the loop and must not change before
    // it.
    std::function<RecordChangeKey()> key;
    RecordChangeKey expected;
  };
  // Counter 5 without a replica is no stamp, so the key falls back to time and text. The .9 is cut
  // off, giving 1704067201.
  VaultEntry unstamped = stamped_entry("a", "2024-01-01T00:00:01.9Z", {5, ""}, true);
  Environment env;
  env.id = "env";
  env.updated_at = at("1969-12-31T23:59:59.5Z");
  env.version = {3, "r"};
  env.deleted_at = env.updated_at;
  AttachmentRef att;
  att.updated_at = at("2024-01-01T00:00:00Z");
  StoredPasskey pk;
  pk.updated_at = at("2024-01-01T00:00:00Z");
  pk.deleted_at = pk.updated_at;
  SecurityFinding finding;
  finding.updated_at = at("2024-01-01T00:00:00Z");
  // Dismissal is not deletion: the key's deleted flag stays false, and without a stamp the
  // dismissal shows only in the text.
  finding.dismissed = true;
  SecurityFinding stamped_finding = finding;
  stamped_finding.version = {9, "f"};
  VaultInfo info;
  info.updated_at = at("2024-01-01T00:00:00Z");
  info.version = {0, "r"};
  info.deleted_at = info.updated_at;

  const Case cases[] = {
      {"entry without a stamp (counter only)",
       [&] { return entry_change_key(unstamped); },
       {false, 0, "", 1704067201, true, wiped(to_json_text(unstamped))}},
      {"environment with a stamp", [&] { return environment_change_key(env); }, {true, 3, "r", 0, true, ""}},
      {"attachment without a stamp",
       [&] { return attachment_ref_change_key(att); },
       {false, 0, "", 1704067200, false, wiped(to_json_text(att))}},
      {"deleted passkey without a stamp",
       [&] { return stored_passkey_change_key(pk); },
       {false, 0, "", 1704067200, true, wiped(to_json_text(pk))}},
      {"dismissed finding is never deleted",
       [&] { return security_finding_change_key(finding); },
       {false, 0, "", 1704067200, false, wiped(to_json_text(finding))}},
      {"stamped finding", [&] { return security_finding_change_key(stamped_finding); }, {true, 9, "f", 0, false, ""}},
      {"vault info with only a replica",
       [&] { return vault_info_change_key(info); },
       {false, 0, "", 1704067200, true, wiped(to_json_text(info))}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key(), c.expected) << c.what;
  // The seconds of a time before 1970 are negative.
  Environment old = env;
  // Without its stamp the key uses the time. Half a second before 1970 rounds down to -1; cutting
  // toward zero would give 0 and merge it with the first second of 1970.
  old.version = {};
  EXPECT_EQ(environment_change_key(old).updated_at_secs, -1);
}

// A stamped key ranks above an unstamped one whatever their times. Two stamped keys compare by
// counter, then replica, and deletion still separates them when both match. Two unstamped keys
// compare by whole seconds before text. The byte case needs unsigned comparison: 0xC3 is above 'z'
// (0x7A), but as a signed char it would be negative and sort first.
TEST(ChangeKeys, Ordering) {
  struct Case {
    const char* what;
    RecordChangeKey a, b;
    std::strong_ordering expected;
  };
  const char* t = "2024-01-01T00:00:00Z";
  SecurityFinding f;
  f.updated_at = at(t);
  f.version = {4, "r"};
  SecurityFinding f_dismissed = f;
  f_dismissed.dismissed = true;
  SecurityFinding g = f, g_dismissed = f_dismissed;
  // Clears both stamps, so g and g_dismissed differ only in the text, where "false" sorts before
  // "true".
  g.version = g_dismissed.version = {};
  const Case cases[] = {
      {"any stamp beats no stamp", change_key(stamped_entry("a", "2030-01-01T00:00:00Z", {5, ""})),
       change_key(stamped_entry("a", "1990-01-01T00:00:00Z", {1, "a"})), std::strong_ordering::less},
      {"equal counters: larger replica", change_key(stamped_entry("a", t, {2, "b"})),
       change_key(stamped_entry("a", t, {2, "a"})), std::strong_ordering::greater},
      {"larger counter first", change_key(stamped_entry("a", t, {3, "z"})),
       change_key(stamped_entry("a", t, {10, "a"})), std::strong_ordering::less},
      {"a prefix comes first", change_key(stamped_entry("a", t, {2, "a"})),
       change_key(stamped_entry("a", t, {2, "ab"})), std::strong_ordering::less},
      {"stamped: content does not count", change_key(stamped_entry("a", t, {2, "a"})),
       change_key(stamped_entry("other", "2025-01-01T00:00:00Z", {2, "a"})), std::strong_ordering::equal},
      {"stamped: deletion counts", change_key(stamped_entry("a", t, {2, "a"})),
       change_key(stamped_entry("a", t, {2, "a"}, true)), std::strong_ordering::less},
      {"unstamped: whole seconds first", change_key(stamped_entry("z", "1969-12-31T23:59:59Z")),
       change_key(stamped_entry("a", "1970-01-01T00:00:00Z")), std::strong_ordering::less},
      {"unstamped: sub-second differences reach the text", change_key(stamped_entry("a", "2024-01-01T00:00:00.1Z")),
       change_key(stamped_entry("a", "2024-01-01T00:00:00.2Z")), std::strong_ordering::less},
      {"unstamped: texts compare as unsigned bytes", change_key(stamped_entry("z", t)),
       change_key(stamped_entry("\xc3\xa9", t)), std::strong_ordering::less},
      {"unstamped: identical", change_key(stamped_entry("a", t)), change_key(stamped_entry("a", t)),
       std::strong_ordering::equal},
      {"stamped finding: dismissal does not count", change_key(f), change_key(f_dismissed),
       std::strong_ordering::equal},
      {"unstamped finding: dismissal counts", change_key(g), change_key(g_dismissed), std::strong_ordering::less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.expected) << c.what;
    // The opposite result is checked as well, since an ordering that is right in one direction
    // only would make a merge depend on which side comes first.
    const auto reversed = c.expected < 0   ? std::strong_ordering::greater
                          : c.expected > 0 ? std::strong_ordering::less
                                           : std::strong_ordering::equal;
    EXPECT_EQ(c.b <=> c.a, reversed) << c.what;
  }
  // Both times fall in the same second, so the order found above for .1 and .2 can only come from
  // the text.
  const auto sub_a = change_key(stamped_entry("a", "2024-01-01T00:00:00.1Z"));
  const auto sub_b = change_key(stamped_entry("a", "2024-01-01T00:00:00.2Z"));
  EXPECT_EQ(sub_a.updated_at_secs, sub_b.updated_at_secs);
}

// ---- stamping changed attachment references ----

constexpr const char* kNow = "2024-05-01T12:00:00.123456789Z";
// 1714564800 * 1000 + 123; the remaining 456789 nanoseconds are dropped.
constexpr std::uint64_t kNowMillis = 1714564800123;  // 2024-05-01T12:00:00Z is 1714564800

// The content type is a parameter so that a case can change the content while time and stamp stay
// the same.
AttachmentRef ref(std::string id, const char* updated, CausalStamp v = {}, std::string content_type = "text/plain") {
  AttachmentRef a;
  a.id = std::move(id);
  a.entry_id = "e1";
  a.display_name = "f.txt";
  a.content_type = std::move(content_type);
  a.storage_key = "k";
  a.encryption_nonce = "n";
  a.created_at = at("2024-01-01T00:00:00Z");
  a.updated_at = at(updated);
  a.version = std::move(v);
  return a;
}

// With a saved list, a record is left alone if it equals the last saved version of its id, or if
// its id is new and it already has a stamp. Otherwise it gets the current time and a bumped stamp,
// whether its time moved forward, back or not at all. With no list there is nothing to compare
// with, so only a missing stamp counts.
TEST(StampChanged, AttachmentRefs) {
  struct Case {
    const char* what;
    std::vector<AttachmentRef> current;
    // No list and an empty list are different inputs: nullopt is passed on as a null pointer, an
    // empty vector as a pointer to it.
    std::optional<std::vector<AttachmentRef>> previous;
    std::vector<std::optional<std::uint64_t>> stamped;  // new counter, or unchanged
  };
  const char* t1 = "2024-02-01T00:00:00Z";
  const char* t2 = "2024-03-01T00:00:00Z";
  const char* t3 = "2024-04-01T00:00:00Z";
  // The clock's milliseconds plus one, the result when the old counter is not ahead of the clock.
  // A counter that is ahead wins instead: kNowMillis + 50 becomes kNowMillis + 51, and
  // 9000000000000000000 grows by one although it has no replica.
  const std::uint64_t fresh = kNowMillis + 1;
  const Case cases[] = {
      {"no previous list: only records without a stamp",
       {ref("a", t1), ref("b", t1, {5, "x"}), ref("c", t1, {5, ""}), ref("d", t1, {9000000000000000000, ""})},
       std::nullopt,
       {fresh, std::nullopt, fresh, 9000000000000000001}},
      {"later than the saved version", {ref("a", t2)}, std::vector{ref("a", t1)}, {fresh}},
      // An older time with a change (a clock set back) is a change all the same.
      {"earlier than the saved version, and different", {ref("a", t1, {}, "x")}, std::vector{ref("a", t2)}, {fresh}},
      {"equal and identical", {ref("a", t1)}, std::vector{ref("a", t1)}, {std::nullopt}},
      {"equal and different, neither stamped", {ref("a", t1, {}, "image/png")}, std::vector{ref("a", t1)}, {fresh}},
      // The edit kept its time and stamp: by content it is still a change.
      {"equal, different, same stamp",
       {ref("a", t1, {3, "r"}, "image/png")},
       std::vector{ref("a", t1, {3, "r"})},
       {fresh}},
      {"equal and identical, stamped", {ref("a", t1, {3, "r"})}, std::vector{ref("a", t1, {3, "r"})}, {std::nullopt}},
      {"equal, same content, other stamp", {ref("a", t1, {3, "r"})}, std::vector{ref("a", t1, {2, "r"})}, {fresh}},
      {"equal, a stamp ahead of the clock",
       {ref("a", t1, {kNowMillis + 50, "q"})},
       std::vector{ref("a", t1, {2, "r"})},
       {kNowMillis + 51}},
      {"the last saved version of an id counts",
       {ref("a", t1)},
       std::vector{ref("a", t3), ref("a", t1)},
       {std::nullopt}},
      {"a new id among saved ones",
       {ref("n", t1), ref("m", t1, {1, "r"})},
       std::vector{ref("a", t1)},
       {fresh, std::nullopt}},
      {"an empty previous list", {ref("a", t1)}, std::vector<AttachmentRef>{}, {fresh}},
  };
  for (const Case& c : cases) {
    testing::FixedClock clock(at(kNow));
    // Stamping edits the list in place, so it works on a copy and c.current remains as the
    // reference for the checks below.
    std::vector<AttachmentRef> current = c.current;
    stamp_changed_attachment_refs(current, c.previous ? &*c.previous : nullptr, "local", clock);
    // Stops the test on a size mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(current.size(), c.stamped.size()) << c.what;
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (c.stamped[i]) {
        EXPECT_EQ(current[i].updated_at, at(kNow)) << c.what << " #" << i;
        EXPECT_EQ(current[i].version, (CausalStamp{*c.stamped[i], "local"})) << c.what << " #" << i;
        // Puts the old time and stamp back and compares whole records, so a change to some other
        // field is caught without naming each field.
        AttachmentRef rest = current[i];
        rest.updated_at = c.current[i].updated_at;
        rest.version = c.current[i].version;
        EXPECT_EQ(rest, c.current[i]) << c.what << " #" << i << ": only the time and stamp change";
      } else {
        EXPECT_EQ(current[i], c.current[i]) << c.what << " #" << i;
      }
    }
  }
}

// Runs the generic stamp_changed_records on entries, to show that the rule does not depend on the
// record type.
TEST(StampChanged, SameRuleForOtherCollections) {
  testing::FixedClock clock(at(kNow));
  std::vector<VaultEntry> previous = {stamped_entry("a", "2024-01-01T00:00:00Z")};
  std::vector<VaultEntry> current = {stamped_entry("b", "2024-01-01T00:00:00Z"),
                                     stamped_entry("a", "2024-01-01T00:00:00Z")};
  // The content equals the saved entry, but under another id it has no saved version and so counts
  // as new.
  current[1].id = "e2";
  stamp_changed_records(current, &previous, "local", clock);
  EXPECT_EQ(current[0].version, (CausalStamp{kNowMillis + 1, "local"}));  // renamed
  EXPECT_EQ(current[1].version, (CausalStamp{kNowMillis + 1, "local"}));  // new
  // These entries have no stamp and still stay as they are: once a saved list is given, an equal
  // record is not stamped just because it lacks one.
  std::vector<VaultEntry> same = previous;
  stamp_changed_records(same, &previous, "local", clock);
  EXPECT_EQ(same, previous);
}

}  // namespace
}  // namespace pemberdax::model
