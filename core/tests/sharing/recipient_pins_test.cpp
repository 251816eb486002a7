/*
 * Checks how trust in recipients' public keys is merged, confirmed and queried. Tests build pins
 * in two forms: a legacy pin, whose own fields stand for one decision, and a carrier, where only
 * the list of decisions counts. merge_recipient_key_pins turns both into sorted pins, one for each
 * user and key, where the pins of one user share a history and a revision. pin_recipient_key adds
 * a decision to that history in the vault, and recipient_key_trust answers from the pins stored
 * there.
 */
#include "pemberdax/sharing/recipient_pins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "pemberdax/base/random.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::sharing {
namespace {

using model::RecipientKeyPin;
using model::RecipientTrustDecision;

// Bytes 0..31 and 200..231; digests from Python's hashlib.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKeyFp = "SHA256:630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd";
// These bytes need / and + in the standard alphabet and _ and - in the URL one, so the two
// spellings differ but must hash alike. kKey holds none of these and reads the same in both.
constexpr std::string_view kKey2Std = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";
constexpr std::string_view kKey2Url = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc=";
constexpr std::string_view kKey2Fp = "SHA256:ddaa3357f98f1e5186c4317959832aeb4f616ef44b38bb7279ec89836b2873e5";

// Leaves trust_decisions empty, which makes the merge derive one decision from the pin's own
// fields.
RecipientKeyPin legacy_pin(std::int64_t user, std::string email, std::string_view key, std::string_view fp,
                           bool active = true, std::uint64_t revision = 0, bool conflicted = false) {
  RecipientKeyPin p;
  p.user_id = user;
  p.email = std::move(email);
  p.public_key = std::string(key);
  p.fingerprint = std::string(fp);
  p.active = active;
  p.trust_revision = revision;
  p.conflicted = conflicted;
  return p;
}

// The fingerprint follows from the key, so decisions for one key agree on it. The merge accepts
// short labels such as K1 as keys.
RecipientTrustDecision decision(std::string id, std::int64_t user, std::string_view key, std::uint64_t revision,
                                std::vector<std::string> observed = {}, std::string email = "bob@example.com") {
  RecipientTrustDecision d;
  d.decision_id = std::move(id);
  d.user_id = user;
  d.observed_decisions = std::move(observed);
  d.email = std::move(email);
  d.public_key = std::string(key);
  d.fingerprint = "F:" + std::string(key);
  d.trust_revision = revision;
  return d;
}

// A pin that only carries a history; its own fields do not count.
RecipientKeyPin carrier(std::int64_t user, std::vector<RecipientTrustDecision> decisions) {
  RecipientKeyPin p;
  p.user_id = user;
  p.email = "ignored";
  p.public_key = "ignored";
  p.trust_decisions = std::move(decisions);
  return p;
}

std::vector<RecipientKeyPin> pins_of(const std::vector<RecipientKeyPin>& pins, std::int64_t user) {
  std::vector<RecipientKeyPin> out;
  for (const auto& p : pins) {
    if (p.user_id == user) out.push_back(p);
  }
  return out;
}

TEST(RecipientKeyFingerprint, BothAlphabetsAndTheErrors) {
  EXPECT_EQ(*recipient_key_fingerprint(kKey), kKeyFp);
  EXPECT_EQ(recipient_key_fingerprint(kKey)->size(), 71u);
  EXPECT_EQ(*recipient_key_fingerprint(kKey2Std), kKey2Fp);
  EXPECT_EQ(*recipient_key_fingerprint(kKey2Url), kKey2Fp);

  struct Bad {
    std::string key;
    std::string_view message;
  };
  // The trailing-bits case: 43 characters carry 258 bits for a 256-bit key, so the last two must
  // be zero. The valid ending 8 is 60 (111100), while 9 is 61 (111101) and is refused, which
  // leaves one spelling per alphabet.
  const Bad bad[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", kInvalidKeyEncoding},   // padding missing
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", kInvalidKeyEncoding},  // trailing bits set
      {"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc=", kInvalidKeyEncoding},  // alphabets mixed
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", kInvalidKeyLength},        // 30 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", kInvalidKeyLength},    // 31 bytes
      {"", kInvalidKeyLength},
  };
  for (const Bad& b : bad) {
    auto fp = recipient_key_fingerprint(b.key);
    ASSERT_FALSE(fp) << b.key;
    EXPECT_EQ(fp.error().message(), b.message) << b.key;
  }
}

TEST(NormalizeRecipientEmail, TrimsUnicodeSpaceAndLowersAscii) {
  EXPECT_EQ(normalize_recipient_email("  Bob@Example.COM\t\n"), "bob@example.com");
  // Wide and no-break spaces and the paragraph separator go, but the capital Ü stays, as only
  // ASCII letters are lowered.
  EXPECT_EQ(normalize_recipient_email("\u3000\u00a0Ünï@X.org\u2029"), "Ünï@x.org");
  EXPECT_EQ(normalize_recipient_email("a b@c"), "a b@c");
  EXPECT_EQ(normalize_recipient_email(" \u2003 "), "");
  EXPECT_EQ(normalize_recipient_email("\xff@X"), "\xff@x");
}

TEST(MergeRecipientKeyPins, EmptyListsGiveNothing) { EXPECT_TRUE(merge_recipient_key_pins({}, {}).empty()); }

TEST(MergeRecipientKeyPins, LegacyPinBecomesOneStableDecision) {
  const RecipientKeyPin pin = legacy_pin(7, " Bob@Example.com ", kKey, kKeyFp, true, 3);
  const auto once = merge_recipient_key_pins({pin}, {});
  ASSERT_EQ(once.size(), 1u);
  const RecipientKeyPin& p = once[0];
  EXPECT_TRUE(p.active);
  EXPECT_FALSE(p.conflicted);
  EXPECT_EQ(p.trust_revision, 3u);
  EXPECT_EQ(p.email, "bob@example.com");
  ASSERT_EQ(p.trust_decisions.size(), 1u);
  // SHA-256 of [7,{"decision_id":"","user_id":7,...,"trust_revision":3,"blocked":false}] from hashlib.
  EXPECT_EQ(p.trust_decisions[0].decision_id,
            "legacy:12b0a79a714ce2c6012a099ba0784d2ac2132affb4a0ef94048a954d36644c92");
  EXPECT_FALSE(p.trust_decisions[0].blocked);

  EXPECT_EQ(merge_recipient_key_pins(once, {}), once);
  // The same legacy pin on both sides is one decision.
  EXPECT_EQ(merge_recipient_key_pins({pin}, {pin}), once);
  // The derived id is a hash of the content, so the bare pin yields the id already in the history.
  // A random id would make two decisions here.
  EXPECT_EQ(merge_recipient_key_pins(once, {pin}), once);
}

TEST(MergeRecipientKeyPins, InactiveOrConflictedLegacyPinBlocksTheUser) {
  // Either flag alone is enough: the second pin is active yet conflicted. Its blocked decision is
  // the user's only head, so no key is left active.
  for (const RecipientKeyPin& pin : {legacy_pin(-5, "eve@example.com", kKey, kKeyFp, false, 0),
                                     legacy_pin(-5, "eve@example.com", kKey, kKeyFp, true, 0, true)}) {
    const auto out = merge_recipient_key_pins({pin}, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].active);
    EXPECT_TRUE(out[0].conflicted);
    ASSERT_EQ(out[0].trust_decisions.size(), 1u);
    EXPECT_TRUE(out[0].trust_decisions[0].blocked);
  }
  EXPECT_EQ(merge_recipient_key_pins({legacy_pin(-5, "eve@example.com", kKey, kKeyFp, false, 0)}, {})[0]
                .trust_decisions[0]
                .decision_id,
            "legacy:cacbde624826da4b39546eb88834d0a1c0ed92ad59f02bf339632c6db8fe8419");
}

TEST(MergeRecipientKeyPins, DecisionsAreNormalised) {
  // The observed ids d1, d0, d1 come out sorted and without the repeat, so their order in the
  // input does not matter.
  const auto out = merge_recipient_key_pins(
      {carrier(1, {decision("d1", 1, "K", 1), decision("d2", 1, "K", 5, {"d1", "d0", "d1"}, " Bob@EXAMPLE.com ")})},
      {});
  ASSERT_EQ(out.size(), 1u);
  const RecipientTrustDecision* d2 = nullptr;
  for (const auto& d : out[0].trust_decisions) {
    if (d.decision_id == "d2") d2 = &d;
  }
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(d2->email, "bob@example.com");
  EXPECT_EQ(d2->observed_decisions, (std::vector<std::string>{"d0", "d1"}));
  EXPECT_TRUE(out[0].conflicted);  // d0 is no decision of the list
}

struct HistoryCase {
  const char* what;
  std::vector<RecipientKeyPin> pins;
  bool conflicted;
  std::string active_key;  // empty: none
};

// A head is a decision that no other one observes. In a sound history each id is non-empty and has
// one content, observed ids exist with a lower revision, decisions belong to the user, and the
// heads are unblocked and agree on key and e-mail. Breaking one rule marks all the user's pins
// conflicted and leaves none active. For example, b at revision 2 observing a at 1 is the sole
// head, so K2 is active; with a at 2 as well, the same link is a conflict.
TEST(MergeRecipientKeyPins, ConsistencyOfAHistory) {
  const HistoryCase cases[] = {
      {"one decision", {carrier(1, {decision("a", 1, "K1", 1)})}, false, "K1"},
      {"a chain: the newest is the head",
       {carrier(1, {decision("a", 1, "K1", 1), decision("b", 1, "K2", 2, {"a"})})},
       false,
       "K2"},
      {"chain split over both lists", {carrier(1, {decision("a", 1, "K1", 1)}), carrier(1, {decision("b", 1, "K2", 2, {"a"})})},
       false,
       "K2"},
      {"same id, other content", {carrier(1, {decision("a", 1, "K1", 1), decision("a", 1, "K2", 1)})}, true, ""},
      {"decision of another user",
       {carrier(1, {decision("a", 1, "K1", 1)}), carrier(1, {decision("b", 2, "K1", 2, {"a"})})},
       true,
       ""},
      {"unknown observed id", {carrier(1, {decision("b", 1, "K1", 2, {"zz"})})}, true, ""},
      {"observed with equal revision",
       {carrier(1, {decision("a", 1, "K1", 2), decision("b", 1, "K2", 2, {"a"})})},
       true,
       ""},
      {"observed with higher revision",
       {carrier(1, {decision("a", 1, "K1", 3), decision("b", 1, "K2", 2, {"a"})})},
       true,
       ""},
      {"observes itself", {carrier(1, {decision("a", 1, "K1", 2, {"a"})})}, true, ""},
      {"empty id", {carrier(1, {decision("", 1, "K1", 1)})}, true, ""},
      {"two heads, different keys", {carrier(1, {decision("a", 1, "K1", 1), decision("b", 1, "K2", 1)})}, true, ""},
      {"two heads, same key, e-mail and fingerprint",
       {carrier(1, {decision("a", 1, "K1", 1), decision("b", 1, "K1", 4, {}, "BOB@example.com")})},
       false,
       "K1"},
      {"two heads, same key, other e-mail",
       {carrier(1, {decision("a", 1, "K1", 1), decision("b", 1, "K1", 4, {}, "alice@example.com")})},
       true,
       ""},
      {"head blocked",
       {carrier(1, {decision("a", 1, "K1", 1), [] {
                      auto d = decision("b", 1, "K2", 2, {"a"});
                      d.blocked = true;
                      return d;
                    }()})},
       true,
       ""},
      {"no head: a cycle",
       {carrier(1, {decision("a", 1, "K1", 1, {"b"}), decision("b", 1, "K2", 2, {"a"})})},
       true,
       ""},
  };
  for (const HistoryCase& c : cases) {
    const auto out = merge_recipient_key_pins(c.pins, {});
    ASSERT_FALSE(out.empty()) << c.what;
    // Stays empty when no pin is active, which is how active_key spells none. A key already in it
    // means an earlier pin was active too.
    std::string active;
    for (const RecipientKeyPin& p : out) {
      EXPECT_EQ(p.conflicted, c.conflicted) << c.what;
      if (p.active) {
        EXPECT_TRUE(active.empty()) << c.what << ": two active keys";
        active = p.public_key;
      }
      EXPECT_EQ(p.trust_decisions, out[0].trust_decisions) << c.what;
    }
    EXPECT_EQ(active, c.active_key) << c.what;
  }
}

TEST(MergeRecipientKeyPins, PinsPerUserAndKeyInOrder) {
  // Both y and z observe x but not each other, so user 5 has two heads. The pins for Ka, Kb and Kc
  // all show revision 3, taken from y, although x has 1 and z has 2.
  const auto out = merge_recipient_key_pins(
      {carrier(5, {decision("x", 5, "Kb", 1), decision("y", 5, "Ka", 3, {"x"})}),
       legacy_pin(-3, "neg@example.com", "Kz", "Fz", true, 8)},
      {carrier(5, {decision("z", 5, "Kc", 2, {"x"})}), legacy_pin(0, "zero@example.com", "K0", "F0")});
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& p : out) order.emplace_back(p.user_id, p.public_key);
  // Users sort as signed numbers, so -3 comes before 0, and keys sort as text within a user,
  // whichever list they came from.
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::string>>{
                       {-3, "Kz"}, {0, "K0"}, {5, "Ka"}, {5, "Kb"}, {5, "Kc"}}));
  for (const auto& p : pins_of(out, 5)) EXPECT_EQ(p.trust_revision, 3u);  // the user's highest
  EXPECT_EQ(pins_of(out, -3)[0].trust_revision, 8u);
  // Heads y and z name different keys: user 5 is conflicted.
  EXPECT_TRUE(pins_of(out, 5)[0].conflicted);
}

TEST(MergeRecipientKeyPins, PinShowsTheNewestDecisionForItsKey) {
  auto d_old = decision("a", 1, "K1", 1, {}, "old@example.com");
  auto d_new = decision("b", 1, "K1", 2, {"a"}, "new@example.com");
  auto d_other = decision("c", 1, "K2", 3, {"a", "b"}, "cur@example.com");
  const auto out = merge_recipient_key_pins({carrier(1, {d_other, d_new, d_old})}, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].public_key, "K1");
  EXPECT_EQ(out[0].email, "new@example.com");
  EXPECT_FALSE(out[0].active);
  EXPECT_EQ(out[1].public_key, "K2");
  EXPECT_TRUE(out[1].active);
  EXPECT_EQ(out[1].fingerprint, "F:K2");
}

// Only the set of distinct decisions per user counts.
TEST(MergeRecipientKeyPins, IndependentOfOrderAndRepetition) {
  SeededRandom rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<RecipientKeyPin> all;
    for (std::uint32_t i = 0, n = 1 + uniform_index(rng, 5); i < n; ++i) {
      // The cast comes before the subtraction, as an unsigned 0 minus 1 would wrap to 4294967295.
      // With only users -1, 0 and 1, several pins often share a user.
      const std::int64_t user = static_cast<std::int64_t>(uniform_index(rng, 3)) - 1;
      if (uniform_index(rng, 3) == 0) {
        all.push_back(legacy_pin(user, "u@example.com", uniform_index(rng, 2) ? "K1" : "K2", "F",
                                 uniform_index(rng, 2) == 0, uniform_index(rng, 3)));
        continue;
      }
      std::vector<RecipientTrustDecision> ds;
      for (std::uint32_t k = 0, m = 1 + uniform_index(rng, 3); k < m; ++k) {
        // The index sets id, key and revision: 3 gives d3 with K1 at revision 3, which may observe
        // d0 to d2. Observed revisions are thus lower, but an observed id may be absent, or one id
        // may return with other observed ids, so sound and conflicted histories both arise.
        const std::uint32_t idx = uniform_index(rng, 4);
        std::vector<std::string> observed;
        for (std::uint32_t j = 0; j < idx; ++j) {
          if (uniform_index(rng, 2)) observed.push_back("d" + std::to_string(j));
        }
        ds.push_back(decision("d" + std::to_string(idx), user, idx % 2 ? "K1" : "K2", idx, observed));
      }
      all.push_back(carrier(user, ds));
    }
    const std::size_t cut = uniform_index(rng, static_cast<std::uint32_t>(all.size() + 1));
    std::vector<RecipientKeyPin> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<RecipientKeyPin> second(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());
    std::vector<RecipientKeyPin> reversed(all.rbegin(), all.rend());

    const auto ab = merge_recipient_key_pins(first, second);
    ASSERT_EQ(ab, merge_recipient_key_pins(second, first)) << round;
    ASSERT_EQ(ab, merge_recipient_key_pins(reversed, all)) << round;
    ASSERT_EQ(ab, merge_recipient_key_pins(ab, {})) << round;
    ASSERT_EQ(ab, merge_recipient_key_pins(ab, ab)) << round;
  }
}

// ---- confirming and checking keys ----

class PinRecipientKey : public ::testing::Test {
 protected:
  model::Vault vault;
  SeededRandom rng{21};
};

TEST_F(PinRecipientKey, FirstConfirmationThenANewKey) {
  auto fp = pin_recipient_key(vault, 9, " Carol@Example.com", kKey, rng);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, kKeyFp);
  ASSERT_EQ(vault.recipient_key_pins.size(), 1u);
  const RecipientKeyPin& first = vault.recipient_key_pins[0];
  EXPECT_TRUE(first.active);
  EXPECT_EQ(first.trust_revision, 1u);
  EXPECT_EQ(first.email, "carol@example.com");
  ASSERT_EQ(first.trust_decisions.size(), 1u);
  EXPECT_EQ(first.trust_decisions[0].decision_id.size(), 36u);
  EXPECT_TRUE(first.trust_decisions[0].observed_decisions.empty());

  EXPECT_EQ(*recipient_key_trust(vault, 9, "carol@example.com", kKey), RecipientKeyTrust(RecipientKeyTrusted{}));
  // The flag tells whether this very key has a pin for the user and e-mail that no longer earns
  // trust. It is false here, although another key is pinned for them.
  EXPECT_EQ(*recipient_key_trust(vault, 9, "carol@example.com", kKey2Std),
            RecipientKeyTrust(RecipientKeyUntrusted{std::string(kKey2Fp), false}));
  // Another e-mail or user is another recipient.
  EXPECT_EQ(*recipient_key_trust(vault, 9, "dave@example.com", kKey),
            RecipientKeyTrust(RecipientKeyUntrusted{std::string(kKeyFp), false}));
  EXPECT_EQ(*recipient_key_trust(vault, 10, "carol@example.com", kKey),
            RecipientKeyTrust(RecipientKeyUntrusted{std::string(kKeyFp), false}));

  // The new decision gets revision 1 + 1 = 2 and has to observe the first. Without that link both
  // would be heads with different keys, and the user would be conflicted.
  ASSERT_TRUE(pin_recipient_key(vault, 9, "carol@example.com", kKey2Std, rng));
  const auto pins = pins_of(vault.recipient_key_pins, 9);
  ASSERT_EQ(pins.size(), 2u);
  for (const auto& p : pins) {
    EXPECT_EQ(p.trust_revision, 2u);
    EXPECT_FALSE(p.conflicted);
    EXPECT_EQ(p.active, p.public_key == kKey2Std);
    EXPECT_EQ(p.trust_decisions.size(), 2u);
  }
  EXPECT_EQ(*recipient_key_trust(vault, 9, "carol@example.com", kKey2Std), RecipientKeyTrust(RecipientKeyTrusted{}));
  EXPECT_EQ(*recipient_key_trust(vault, 9, "carol@example.com", kKey),
            RecipientKeyTrust(RecipientKeyUntrusted{std::string(kKeyFp), true}));
}

TEST_F(PinRecipientKey, ResolvesAConflict) {
  // Neither decision observes the other, so K1 and K2 are both heads. The confirmation below
  // observes both, becomes the only head at revision 2 + 1 = 3, and leaves K1 and K2 as inactive
  // pins.
  vault.recipient_key_pins = {carrier(4, {decision("a", 4, "K1", 1), decision("b", 4, "K2", 2)})};
  ASSERT_TRUE(merge_recipient_key_pins(vault.recipient_key_pins, {})[0].conflicted);
  ASSERT_TRUE(pin_recipient_key(vault, 4, "bob@example.com", kKey, rng));
  const auto pins = pins_of(vault.recipient_key_pins, 4);
  ASSERT_EQ(pins.size(), 3u);
  for (const auto& p : pins) {
    EXPECT_FALSE(p.conflicted);
    EXPECT_EQ(p.active, p.public_key == kKey);
    EXPECT_EQ(p.trust_revision, 3u);
  }
}

TEST_F(PinRecipientKey, StoredRevisionAboveTheHistoryCounts) {
  // The next revision counts from the higher of the stored field and the history, so it is 40 + 1
  // = 41. The history alone would give 2.
  RecipientKeyPin stored = carrier(4, {decision("a", 4, "K1", 1)});
  stored.trust_revision = 40;  // a pin field the history does not back
  vault.recipient_key_pins = {stored};
  ASSERT_TRUE(pin_recipient_key(vault, 4, "bob@example.com", kKey, rng));
  EXPECT_EQ(vault.recipient_key_pins[0].trust_revision, 41u);
}

TEST_F(PinRecipientKey, ErrorsLeaveTheVaultAlone) {
  // No revision is left above the 64-bit maximum: adding 1 would wrap to 0, below the decision it
  // has to observe.
  vault.recipient_key_pins = {
      legacy_pin(2, "x@example.com", kKey, kKeyFp, true, std::numeric_limits<std::uint64_t>::max())};
  // Comparing the whole vault also catches a half-done change: merged pins stored before the
  // failure would give the legacy pin a trust decision it lacks here.
  const model::Vault before = vault;
  auto exhausted = pin_recipient_key(vault, 2, "x@example.com", kKey2Std, rng);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), kTrustRevisionExhausted);
  EXPECT_EQ(vault, before);

  auto bad = pin_recipient_key(vault, 3, "y@example.com", "not base64", rng);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kInvalidKeyEncoding);
  EXPECT_EQ(vault, before);
  // AAAA is valid base64 for 3 bytes, so the length fails. A malformed key is an error, not an
  // untrusted key.
  EXPECT_EQ(recipient_key_trust(vault, 3, "y", "AAAA").error().message(), kInvalidKeyLength);
}

TEST_F(PinRecipientKey, StoredFingerprintMismatchIsRetired) {
  // Key and e-mail match and the pin is active, yet the stored fingerprint must also equal the one
  // computed from the key. The answer carries the computed one, with the flag true because the key
  // has a pin.
  vault.recipient_key_pins = {legacy_pin(2, "x@example.com", kKey, "SHA256:wrong")};
  EXPECT_EQ(*recipient_key_trust(vault, 2, "x@example.com", kKey),
            RecipientKeyTrust(RecipientKeyUntrusted{std::string(kKeyFp), true}));
  // With the right fingerprint such a pin is trusted. Stored and asked e-mail are both normalised,
  // so their spaces and capitals do not matter.
  vault.recipient_key_pins = {legacy_pin(2, "X@example.com ", kKey, kKeyFp)};
  EXPECT_EQ(*recipient_key_trust(vault, 2, " x@EXAMPLE.com", kKey), RecipientKeyTrust(RecipientKeyTrusted{}));
}

}  // namespace
}  // namespace pemberdax::sharing
