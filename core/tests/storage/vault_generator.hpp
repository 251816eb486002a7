/*
 * Builds whole vaults, one random record at a time, for merge tests to work on. `vault()` passes a
 * builder for each kind of record to `list()`, which decides how many to make, and the builders
 * fill their fields through small helpers that all end in `pick()`. Each draw advances the one
 * generator held in `rng_`, so a vault depends on the seed and on the exact order of draws before
 * it. Adding, removing or reordering a draw changes the values that come after it.
 */
#pragma once

// Seeded random vaults drawn from small pools of ids, times, stamps and
// contents, so that two vaults share many records and the merge meets
// every kind of tie.

#include <string>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::storage::testing {

class VaultGenerator {
 public:
  explicit VaultGenerator(std::uint64_t seed) : rng_(seed) {}

  // Callers count on a result from 0 to n - 1, since `one_of` uses it directly as an index.
  std::uint32_t pick(std::uint32_t n) { return uniform_index(rng_, n); }
  bool chance(std::uint32_t one_in) { return pick(one_in) == 0; }
  // The list must not be empty, as there would be no element to index. Returns by value because
  // callers pass temporary lists, and a reference into one would dangle. A braced list cannot
  // deduce T, so callers spell it out.
  template <class T>
  T one_of(const std::vector<T>& options) {
    return options[pick(static_cast<std::uint32_t>(options.size()))];
  }

  // Three seconds times three fractions give nine possible times, so equal times and times that
  // differ only in the fraction both turn up often. The braces matter: they fix the two draws left
  // to right, which parentheses would not.
  DateTime time() { return DateTime{1'700'000'000 + pick(3), one_of<std::uint32_t>({0, 200'000'000, 800'000'000})}; }
  std::optional<DateTime> maybe_time() { return chance(3) ? std::optional(time()) : std::nullopt; }
  // `chance(3)` selects the missing value here, so about two thirds have text, the reverse of
  // `maybe_time`.
  std::optional<std::string> maybe_text(const char* prefix) {
    return chance(3) ? std::nullopt : std::optional(prefix + std::to_string(pick(3)));
  }

  // A third without a stamp (also the half-stamps that do not count);
  // replica ids that differ in their last byte, one above 0x7f.
  model::CausalStamp stamp() {
    switch (pick(6)) {
      case 0:
        return {};
      case 1:
        // One of the four combinations, 3 with "r1", is a complete stamp; the others lack the
        // number, the id or both.
        return {one_of<std::uint64_t>({0, 3}), one_of<std::string>({"", "r1"})};
      default:
        // Adding 1 keeps the number between 1 and 3, never 0. "r1" is also a prefix of the other
        // ids except "r2", so ordering by length and by byte both come into play.
        return {1 + pick(3), one_of<std::string>({"r1", "r2", "r1\x80", "r1\x7f", "r10"})};
    }
  }

  // Five ids per prefix: a list of six such records must repeat at least one, so duplicates occur
  // within a vault as well as between two.
  std::string id(const char* prefix) { return prefix + std::to_string(pick(5)); }

  model::VaultInfo vault_info() {
    model::VaultInfo v;
    v.id = chance(3) ? "personal" : id("v");
    v.name = one_of<std::string>({"Personal vault", "Work", "Dev"});
    v.kind = static_cast<model::EnvironmentKind>(pick(4));
    v.updated_at = time();
    v.version = stamp();
    // Drawn independently of `updated_at`, so a deletion may be earlier than, equal to or later
    // than the last update.
    v.deleted_at = chance(4) ? std::optional(time()) : std::nullopt;
    return v;
  }

  model::VaultEntry entry() {
    model::VaultEntry e;
    e.id = id("e");
    // No value, an empty string and "personal" are kept as separate cases. "work" matches no id
    // from `vault_info`, which gives "personal" or v0 to v4.
    e.vault_id = one_of<std::optional<std::string>>({std::nullopt, "", "personal", "work"});
    e.name = one_of<std::string>({"mail", "bank", "forum"});
    e.username = maybe_text("user");
    e.password = maybe_text("pw");
    e.url = maybe_text("https://site");
    e.category = "Login";
    e.favorite = chance(2);
    e.updated_at = time();
    e.version = stamp();
    e.deleted_at = chance(4) ? std::optional(time()) : std::nullopt;
    if (chance(2)) {
      model::EntrySnapshot before;
      before.timestamp = time();
      before.name = "before";
      e.history.push_back(before);
    }
    return e;
  }

  model::StoredPasskey passkey() {
    model::StoredPasskey p;
    p.id = id("p");
    p.vault_id = one_of<std::optional<std::string>>({std::nullopt, "", "personal"});
    p.relying_party_id = "rp.test";
    // Drawn apart from `id`, so different passkeys can share a credential and equal ids can carry
    // different ones.
    p.credential_id = "cred" + std::to_string(pick(2));
    p.private_key_material = maybe_text("pk");
    p.sign_count = pick(3);
    p.created_at = time();
    p.updated_at = time();
    p.version = stamp();
    p.deleted_at = chance(4) ? std::optional(time()) : std::nullopt;
    if (chance(3)) p.extra_fields.insert_or_assign("future", json::Value(std::string("x") + std::to_string(pick(2))));
    return p;
  }

  model::AttachmentRef attachment() {
    model::AttachmentRef a;
    a.id = id("a");
    // Picked without looking at the generated entries, so it may name one the vault does not hold.
    a.entry_id = id("e");
    a.vault_id = one_of<std::optional<std::string>>({std::nullopt, "", "personal"});
    a.display_name = "file" + std::to_string(pick(2));
    a.ciphertext_size_bytes = pick(3);
    a.storage_key = "sk";
    a.encryption_nonce = "n";
    a.encryption_key_material = maybe_text("key");
    a.created_at = time();
    a.updated_at = time();
    a.version = stamp();
    a.deleted_at = chance(4) ? std::optional(time()) : std::nullopt;
    return a;
  }

  model::SecurityFinding finding() {
    model::SecurityFinding f;
    f.id = id("f");
    f.entry_id = id("e");
    f.finding_type = static_cast<model::FindingType>(pick(5));
    f.severity = static_cast<model::FindingSeverity>(pick(4));
    f.reason = "weak";
    f.created_at = time();
    f.updated_at = time();
    f.version = stamp();
    f.dismissed = chance(2);
    return f;
  }

  model::Environment environment() {
    model::Environment env;
    env.id = id("env");
    env.name = one_of<std::string>({"dev", "prod"});
    // `n` is drawn once, before the loop; calling `pick` in the condition would redraw the limit
    // on each pass. Names follow the index, so they are unique within one environment but shared
    // between environments.
    for (std::uint32_t i = 0, n = pick(3); i < n; ++i) {
      env.variables.push_back(model::EnvironmentVariable{"V" + std::to_string(i), {SecretString("s")}, chance(2)});
    }
    env.updated_at = time();
    env.version = stamp();
    env.deleted_at = chance(4) ? std::optional(time()) : std::nullopt;
    return env;
  }

  // Keys whose private half and flag follow from the public key, so both
  // sides agree on them.
  model::RetiredShareKey share_key() {
    const std::string pub = one_of<std::string>({"kA", "kB", "kC", "kD", "kE"});
    return {pub, "priv-" + pub, pub == "kC" || pub == "kE"};
  }
  std::optional<model::UserKeyPair> keypair() {
    if (chance(3)) return std::nullopt;
    const model::RetiredShareKey current = share_key();
    model::UserKeyPair kp{current.public_key, current.private_key, current.derived_from_account_key, {}};
    // These may repeat each other or the current key.
    for (std::uint32_t i = 0, n = pick(3); i < n; ++i) kp.alternate_keys.push_back(share_key());
    return kp;
  }

  // Decisions from a shared pool, so both sides hold some of the same.
  model::RecipientTrustDecision decision(std::int64_t user_id) {
    const std::uint32_t n = pick(4);
    model::RecipientTrustDecision d;
    d.decision_id = "d" + std::to_string(user_id) + "-" + std::to_string(n);
    d.user_id = user_id;
    for (std::uint32_t k = 0; k < n; ++k) {
      // Only lower numbers can be observed, so references never form a cycle: "d5-2" may list
      // "d5-0" and "d5-1", while "d5-0" lists nothing.
      if (chance(2)) d.observed_decisions.push_back("d" + std::to_string(user_id) + "-" + std::to_string(k));
    }
    d.email = one_of<std::string>({"bob@example.com", " Bob@Example.com"});
    d.public_key = one_of<std::string>({"K1", "K2"});
    d.fingerprint = "F" + d.public_key;
    // Neighbouring decisions can tie: number 1 plus 1 and number 2 plus 0 both give 2.
    d.trust_revision = n + pick(2);
    d.blocked = chance(5);
    return d;
  }
  model::RecipientKeyPin pin() {
    model::RecipientKeyPin p;
    p.user_id = one_of<std::int64_t>({-2, 1, 5});
    p.email = "bob@example.com";
    p.public_key = one_of<std::string>({"K1", "K2"});
    p.fingerprint = "F" + p.public_key;
    p.active = !chance(3);
    p.trust_revision = pick(3);
    p.conflicted = chance(4);
    if (!chance(3)) {
      // Needs `p.user_id` set already, as it goes into the decision ids. One to three draws from
      // four numbers can repeat an id with different contents.
      for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i) p.trust_decisions.push_back(decision(p.user_id));
    }
    return p;
  }

  template <class F>
  auto list(F make, std::uint32_t most = 6) {
    // `decltype` does not run `make`, so naming the element type uses up no draw.
    std::vector<decltype(make())> out;
    // `most` is inclusive: the default 6 gives 0 to 6 records, so empty lists occur too.
    for (std::uint32_t i = 0, n = pick(most + 1); i < n; ++i) out.push_back(make());
    return out;
  }

  model::Vault vault() {
    model::Vault v;
    v.vaults = list([&] { return vault_info(); }, 3);
    v.entries = list([&] { return entry(); });
    v.stored_passkeys = list([&] { return passkey(); });
    v.attachment_refs = list([&] { return attachment(); });
    v.sharing_keypair = keypair();
    v.recipient_key_pins = list([&] { return pin(); }, 3);
    v.security_findings = list([&] { return finding(); });
    v.environments = list([&] { return environment(); });
    return v;
  }

 private:
  SeededRandom rng_;
};

}  // namespace pemberdax::storage::testing
