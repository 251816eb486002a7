/*
 * Builds whole vault records out of one pseudo-random generator. vault() fills each list by
 * calling a builder for its record, and those builders draw their fields from small helpers for
 * texts, numbers, times and flags. All of them share the generator, and each draw moves it on, so
 * adding, removing or reordering a draw changes everything that follows for the same seed. The
 * passkey counter is the only other state, and it too runs on from one call to the next.
 */
#pragma once

// Seeded random vaults for the round-trip tests: every optional both given
// and absent, integers past 2^53 and negative, texts that need escapes or
// are multi-byte, nanosecond times, extra keys with nested mixed numbers.

#include <cstdint>
#include <random>
#include <string>

#include "pemberdax/model/records.hpp"

namespace pemberdax::forms::testing {

class RandomVault {
 public:
  explicit RandomVault(std::uint64_t seed) : rng_(seed) {}

  model::Vault vault() {
    model::Vault v;
    // The count is drawn once, in the loop's initialiser. Calling count() in the condition would
    // draw a new limit on each pass.
    for (int i = 0, n = count(3); i < n; ++i) v.vaults.push_back(vault_info());
    for (int i = 0, n = count(6); i < n; ++i) v.entries.push_back(entry());
    for (int i = 0, n = count(3); i < n; ++i) v.stored_passkeys.push_back(passkey());
    for (int i = 0, n = count(3); i < n; ++i) v.attachment_refs.push_back(attachment());
    if (chance()) v.sharing_keypair = key_pair();
    for (int i = 0, n = count(3); i < n; ++i) v.recipient_key_pins.push_back(pin());
    for (int i = 0, n = count(3); i < n; ++i) v.security_findings.push_back(finding());
    for (int i = 0, n = count(3); i < n; ++i) v.environments.push_back(environment());
    return v;
  }

 private:
  std::uint64_t next() { return rng_(); }
  bool chance() { return next() & 1; }
  // Both ends are included: count(3) gives 0 to 3, so lists are sometimes empty. max must not be
  // negative.
  int count(int max) { return static_cast<int>(next() % static_cast<std::uint64_t>(max + 1)); }

  // Joins up to four pieces, so the result can be empty, also when only the empty piece is drawn.
  // Each multi-byte piece is a complete character of two, three or four bytes, so any joining of
  // them stays valid UTF-8.
  std::string text() {
    static const char* const pieces[] = {"a",    "Zz",   "line\nbreak", "tab\t",    "quote\"",      "back\\slash",
                                         "\x01", "\x1f", "/",           "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91",
                                         " ",    "",     "\x7f"};
    std::string s;
    for (int i = 0, n = count(4); i < n; ++i) s += pieces[next() % std::size(pieces)];
    return s;
  }
  std::optional<std::string> opt_text() { return chance() ? std::optional<std::string>(text()) : std::nullopt; }
  // Mixes the two ends of the range with values from 2^53 + 1 to 2^53 + 1000. A double cannot hold
  // 2^53 + 1 exactly, so a round trip that goes through one changes the number.
  std::uint64_t big_u64() {
    switch (next() % 4) {
      case 0:
        return 0;
      case 1:
        return 18446744073709551615ULL;
      case 2:
        return (1ULL << 53) + 1 + (next() % 1000);
      default:
        return next();
    }
  }
  std::int64_t any_i64() {
    switch (next() % 4) {
      case 0:
        return INT64_MIN;
      case 1:
        return INT64_MAX;
      case 2:
        // Gives -1 to -100000. The final -1 keeps zero out of this branch.
        return -static_cast<std::int64_t>(next() % 100000) - 1;
      default:
        return static_cast<std::int64_t>(next());
    }
  }
  DateTime time() {
    // Years 1970 to 9999, nanoseconds whole, in milli- or microseconds or not.
    const std::int64_t seconds = static_cast<std::int64_t>(next() % 253402300799ULL);
    std::uint32_t nanos = static_cast<std::uint32_t>(next() % 1000000000ULL);
    switch (next() % 4) {
      case 0:
        nanos = 0;
        break;
      case 1:
        // Cuts to whole milliseconds: 123456789 becomes 123000000. The next case cuts to
        // microseconds and gives 123456000.
        nanos -= nanos % 1000000;
        break;
      case 2:
        nanos -= nanos % 1000;
        break;
      default:
        break;
    }
    return {seconds, nanos};
  }
  std::optional<DateTime> opt_time() { return chance() ? std::optional<DateTime>(time()) : std::nullopt; }
  model::CausalStamp stamp() { return {big_u64(), text()}; }

  json::Value number() {
    switch (next() % 4) {
      case 0:
        return json::Value::u64(big_u64());
      case 1:
        // The range is -1 to -2^62, so a signed value made here is always negative, and values
        // from zero up come from the unsigned branch.
        return json::Value::i64(-static_cast<std::int64_t>(next() % (1ULL << 62)) - 1);
      // Decimal fractions short enough to be written the same by every
      // shortest-form writer.
      case 2:
        // Eighths from -12500 to 12500. They are exact in binary and need at most three decimals,
        // such as 0.125.
        return json::Value::f64(static_cast<double>(static_cast<std::int64_t>(next() % 200001) - 100000) / 8);
      default:
        return json::Value::f64(0.5);
    }
  }
  json::Value extra_value(int depth) {
    // Below depth 2 only the first four cases can be drawn, and those are scalars. This ends the
    // recursion: starting from depth 0, at most three containers sit inside one another.
    switch (depth > 2 ? next() % 4 : next() % 6) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(chance());
      case 2:
        return number();
      case 3:
        return json::Value(text());
      case 4: {
        json::Array a;
        for (int i = 0, n = count(3); i < n; ++i) a.push_back(extra_value(depth + 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        // text() can repeat or be empty, so two passes may make the same key. The later value then
        // replaces the earlier one, and the object ends up with fewer than n members.
        for (int i = 0, n = count(3); i < n; ++i) o.insert_or_assign("k" + text(), extra_value(depth + 1));
        return json::Value(std::move(o));
      }
    }
  }
  json::Object extras() {
    // Some keys differ only in case from the id and vault_id members set by the builders below, so
    // a reader that ignored case would take an extra for a real field.
    static const char* const keys[] = {"Id", "ID", "zeta", "alpha", "vault_Id", "_meta", "\xc3\xa9t\xc3\xa9"};
    json::Object o;
    for (int i = 0, n = count(3); i < n; ++i) o.insert_or_assign(keys[next() % std::size(keys)], extra_value(0));
    return o;
  }

  model::IdentityFields identity() { return {opt_text(), opt_text(), opt_text(), opt_text(), opt_text()}; }
  std::optional<model::SharePermissions> permissions() {
    if (!chance()) return std::nullopt;
    return model::SharePermissions{chance(), chance(), chance(), chance()};
  }
  model::VaultInfo vault_info() {
    // The remainder limits the kind to the values 0 to 3. A kind added beyond these is not drawn
    // until the bound is raised.
    return {text(), text(), static_cast<model::EnvironmentKind>(next() % 4), time(), stamp(), opt_time()};
  }
  model::EntrySnapshot snapshot() {
    return {time(),
            text(),
            opt_text(),
            opt_text(),
            opt_text(),
            opt_text(),
            opt_text(),
            opt_text(),
            text(),
            chance(),
            chance() ? std::optional(identity()) : std::nullopt};
  }

 public:
  // Public so that a test can draw a single entry. vault() uses it too, and both advance the same
  // generator.
  model::VaultEntry entry() {
    model::VaultEntry e;
    e.id = text();
    e.vault_id = opt_text();
    e.name = text();
    e.username = opt_text();
    e.password = opt_text();
    e.secret_key = opt_text();
    e.totp_secret = opt_text();
    e.url = opt_text();
    e.notes = opt_text();
    e.category = text();
    e.favorite = chance();
    if (chance()) e.identity = identity();
    e.updated_at = time();
    e.version = stamp();
    e.deleted_at = opt_time();
    for (int i = 0, n = count(3); i < n; ++i) e.history.push_back(snapshot());
    e.shared_by = opt_text();
    e.shared_permissions = permissions();
    return e;
  }

 private:
  model::StoredPasskey passkey() {
    model::StoredPasskey p;
    // Numbered instead of random, because text() can repeat or be empty. The ids run pk0, pk1 and
    // so on, and stay distinct across several vaults drawn from one object.
    p.id = "pk" + std::to_string(passkeys_++);
    p.vault_id = opt_text();
    p.relying_party_id = text();
    p.credential_id = text();
    p.user_handle = text();
    p.user_name = opt_text();
    p.display_name = opt_text();
    // The prefix keeps the material non-empty even when text() adds nothing, so a present key
    // cannot be confused with an absent one.
    if (chance()) p.private_key_material = "pk-material-" + text();
    // The cast keeps the low 32 bits, so the whole range of the counter can turn up.
    p.sign_count = static_cast<std::uint32_t>(next());
    p.created_at = time();
    p.updated_at = time();
    p.version = stamp();
    p.deleted_at = opt_time();
    p.extra_fields = extras();
    return p;
  }
  model::AttachmentRef attachment() {
    model::AttachmentRef a;
    a.id = text();
    a.entry_id = text();
    a.vault_id = opt_text();
    a.display_name = text();
    a.content_type = opt_text();
    a.ciphertext_size_bytes = big_u64();
    a.storage_key = text();
    a.encryption_nonce = text();
    if (chance()) a.encryption_key_material = "att-key-" + text();
    a.created_at = time();
    a.updated_at = time();
    a.version = stamp();
    a.deleted_at = opt_time();
    a.extra_fields = extras();
    return a;
  }
  model::UserKeyPair key_pair() {
    model::UserKeyPair k{text(), "share-private-" + text(), chance(), {}};
    for (int i = 0, n = count(2); i < n; ++i) k.alternate_keys.push_back({text(), "retired-" + text(), chance()});
    return k;
  }
  model::RecipientKeyPin pin() {
    // The braces at the end leave the list of decisions empty, and the loop below adds up to two,
    // each with up to two observed texts of its own.
    model::RecipientKeyPin p{any_i64(), text(), text(), text(), chance(), big_u64(), chance(), {}};
    for (int i = 0, n = count(2); i < n; ++i) {
      model::RecipientTrustDecision d{text(), any_i64(), {}, text(), text(), text(), big_u64(), chance()};
      for (int j = 0, m = count(2); j < m; ++j) d.observed_decisions.push_back(text());
      p.trust_decisions.push_back(std::move(d));
    }
    return p;
  }
  model::SecurityFinding finding() {
    return {text(),
            text(),
            static_cast<model::FindingType>(next() % 5),
            static_cast<model::FindingSeverity>(next() % 4),
            text(),
            text(),
            time(),
            time(),
            stamp(),
            chance()};
  }
  model::Environment environment() {
    model::Environment e{text(), text(), {}, time(), stamp(), opt_time()};
    for (int i = 0, n = count(2); i < n; ++i) {
      // The value is wrapped as a SecretString and has a fixed prefix, so it is never empty, while
      // the name before it may be.
      e.variables.push_back({text(), {SecretString("env-value-" + text())}, chance()});
    }
    return e;
  }

  std::mt19937_64 rng_;
  std::uint64_t passkeys_ = 0;
};

}  // namespace pemberdax::forms::testing
