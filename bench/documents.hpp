/*
 * Generates reproducible benchmark inputs: JSON text of a chosen size, densely filled vaults,
 * vaults shaped like a person's logins, and two diverged copies of one vault for merging. All
 * randomness comes from a seeded `Draw`, so the order of draws is part of the result: adding,
 * removing or moving one changes everything generated after it. The JSON text is written piece by
 * piece, while the vaults are built as model objects that callers can encrypt, edit or serialize.
 * A merge pair is made by copying a login vault and then running separate edits and additions on
 * each copy.
 */
#pragma once

// The benchmark inputs, built the same way on every run from fixed seeds so
// figures of different runs and machines compare.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::bench {

// Cheap draws on top of the seeded source; the fill call per draw would
// dominate generating tens of megabytes.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  // Puts eight bytes together with the first as the highest, so the number does not depend on the
  // machine's byte order. Bytes that end in 01 02 after six zeros give 258.
  std::uint64_t next() {
    std::uint8_t b[8];
    rng_.fill(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
  }
  // Gives 0 to n - 1; `n` must not be zero. The slight bias of the remainder does not matter for
  // ranges this far below 2^64.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // chance(30) holds for the draws 0 to 29; 0 never holds and 100 always does.
  bool chance(unsigned percent) { return below(100) < percent; }

  // Mostly ASCII words, now and then a character that the writer escapes or
  // a multi-byte UTF-8 sequence.
  std::string text(std::size_t min_len, std::size_t max_len) {
    static constexpr std::string_view kWords[] = {"alpha", "bravo", "login", "mail",   "bank",  "server", "token",
                                                  "home",  "work",  "shop",  "cloud",  "git",   "router", "wifi",
                                                  "note",  "card",  "pin",   "backup", "admin", "user"};
    static constexpr std::string_view kOdd[] = {
        "\"", "\\", "\n", "\t", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\x91", "\x01", "\r\n"};
    // A length in bytes, both ends included. It needs min_len <= max_len, as the unsigned
    // subtraction would wrap otherwise.
    const std::size_t len = min_len + below(max_len - min_len + 1);
    std::string s;
    // Whole pieces are appended, so the text can run past the drawn length and even past
    // `max_len`: for 6, "alpha" is too short and "alpha backup" ends at 12 bytes. A drawn length
    // of 0 gives an empty text.
    while (s.size() < len) {
      if (!s.empty()) s += ' ';
      s += chance(12) ? kOdd[below(std::size(kOdd))] : kWords[below(std::size(kWords))];
    }
    return s;
  }
  std::string token(std::size_t len) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(len, 'A');
    // The alphabet has 64 characters. The array is one longer because of its terminating NUL,
    // which must not be drawn, so its size is not used here.
    for (char& c : s) c = kAlphabet[below(64)];
    return s;
  }
  std::string uuid() { return new_uuid_v4(rng_); }

 private:
  SeededRandom rng_;
};

// A generic document of about `target_bytes`: an array of vault-like
// objects with nested arrays, texts with escapes and all kinds of numbers.
inline std::string make_json_document(std::size_t target_bytes, std::uint64_t seed = 20240601) {
  Draw d(seed);
  std::string out;
  // The loop stops only after a whole object, so the text may pass the target; the extra room is
  // for that last object.
  out.reserve(target_bytes + 4096);
  out += "{\"format\":3,\"items\":[";
  bool first = true;
  // The opening text is 21 bytes long, so a target of 21 or less gives an empty array.
  while (out.size() < target_bytes) {
    if (!first) out += ',';
    first = false;
    // Each object starts with a fresh flag, as the history objects do with `g`: the member writers
    // use it to tell the first member, which takes no comma before it.
    bool f = true;
    out += '{';
    json::write_field_str(out, f, "id", d.uuid());
    json::write_field_str(out, f, "name", d.text(8, 40));
    json::write_field_str(out, f, "username", d.text(5, 20));
    json::write_field_str(out, f, "password", d.token(8 + d.below(24)));
    json::write_field_str(out, f, "url", "https://" + d.token(10) + ".example.org/login?next=%2F");
    json::write_field_str(out, f, "notes", d.text(0, 160));
    json::write_field_u64(out, f, "counter", d.below(1'000'000));
    json::write_field_i64(out, f, "offset", -static_cast<std::int64_t>(d.below(1'000'000'000'000)));
    json::write_member_key(out, f, "score");
    // Up to three decimals: a draw of 1234567 is written from 1234.567.
    json::write_json_f64(out, static_cast<double>(d.below(10'000'000)) / 1000.0);
    json::write_member_key(out, f, "scale");
    // The shift leaves 53 bits, which a double holds exactly; the factor then makes values of at
    // most about 9e-285, which exercise the writer's handling of extreme exponents.
    json::write_json_f64(out, static_cast<double>(d.next() >> 11) * 1e-300);
    json::write_field_bool(out, f, "favorite", d.chance(20));
    json::write_member_key(out, f, "deleted_at");
    out += d.chance(90) ? "null" : "\"2024-02-29T12:00:00.123456789Z\"";
    json::write_member_key(out, f, "tags");
    out += '[';
    // The count, 0 to 4, is drawn once in the initializer. Drawn in the condition, it would change
    // on every pass and use up more of the stream.
    for (std::uint64_t i = 0, n = d.below(5); i < n; ++i) {
      if (i) out += ',';
      json::write_json_string(out, d.text(3, 12));
    }
    out += ']';
    json::write_member_key(out, f, "history");
    out += '[';
    for (std::uint64_t i = 0, n = d.below(4); i < n; ++i) {
      if (i) out += ',';
      bool g = true;
      out += '{';
      json::write_field_str(out, g, "timestamp", "2023-11-05T08:15:30.5Z");
      json::write_field_str(out, g, "password", d.token(16));
      json::write_field_u64(out, g, "rev", i);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// A vault of `entries` entries with `history` snapshots each, every field
// filled the way a real vault would.
inline model::Vault make_vault(std::size_t entries, std::size_t history, std::uint64_t seed = 7) {
  Draw d(seed);
  model::Vault v;
  // The entries below name this vault by the same id in their `vault_id`.
  v.vaults = {model::VaultInfo{"personal",
                               "Personal vault",
                               model::EnvironmentKind::personal,
                               DateTime{1'700'000'000, 0},
                               {1, "replica-a"},
                               std::nullopt}};
  v.entries.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    model::VaultEntry e;
    e.id = d.uuid();
    e.vault_id = "personal";
    e.name = d.text(6, 30);
    e.username = d.text(5, 20) + "@example.org";
    e.password = d.token(12 + d.below(20));
    if (d.chance(30)) e.totp_secret = d.token(32);
    e.url = "https://" + d.token(8) + ".example.org/";
    if (d.chance(50)) e.notes = d.text(10, 200);
    e.category = d.chance(70) ? "login" : "note";
    e.favorite = d.chance(10);
    if (d.chance(10)) {
      // Braces evaluate their elements from left to right, unlike function arguments, so several
      // draws in one initializer come in the same order with every compiler. The other
      // initializers with more than one draw rely on this too.
      e.identity = model::IdentityFields{d.text(5, 20), d.text(5, 15) + "@example.org", std::nullopt, std::nullopt,
                                         d.text(10, 40)};
    }
    e.updated_at = DateTime{1'700'000'000 + static_cast<std::int64_t>(d.below(50'000'000)),
                            static_cast<std::uint32_t>(d.below(1'000'000'000))};
    e.version = {d.below(1000), "replica-" + d.token(6)};
    e.history.reserve(history);
    for (std::size_t h = 0; h < history; ++h) {
      model::EntrySnapshot s;
      // At most 1,699,999,999, one second before the earliest `updated_at` an entry can get, so a
      // snapshot is always older than its entry. Snapshots are not sorted among themselves.
      s.timestamp = DateTime{1'600'000'000 + static_cast<std::int64_t>(d.below(100'000'000)), 0};
      s.name = e.name;
      s.username = e.username;
      s.password = d.token(12 + d.below(20));
      s.url = e.url;
      s.notes = d.chance(30) ? std::optional<std::string>(d.text(5, 80)) : std::nullopt;
      s.category = e.category;
      s.favorite = e.favorite;
      e.history.push_back(std::move(s));
    }
    v.entries.push_back(std::move(e));
  }
  return v;
}

// Uses the default seed, so the same two counts always give the same text.
inline std::string make_vault_document(std::size_t entries, std::size_t history) {
  std::string out;
  model::write_vault_json(make_vault(entries, history), out);
  return out;
}

// A vault as a person keeps it: mostly logins ("Login"), a few notes and
// identities, some tombstones, short histories, a third with TOTP, edits
// spread over three years before `kLoginVaultNow`. Passwords are of the
// kinds people have: generator output, passphrases, common words with a
// year, and a handful of favourites reused over many sites.
inline constexpr DateTime kLoginVaultNow{1'735'689'600, 0};  // 2025-01-01T00:00:00Z

// One maker draws from a single stream, so what a call returns depends on the calls made before
// it. To get the same vault again, take a new maker with the same seed and repeat the same calls.
class LoginVaultMaker {
 public:
  explicit LoginVaultMaker(std::uint64_t seed) : d_(seed) {
    // Must be filled before password() is called, which picks from this list by remainder and
    // would divide by zero if it were empty.
    for (int i = 0; i < 24; ++i) favourites_.push_back(person_password());
  }

  std::string password() {
    // One draw decides the kind: 0 to 11 a favourite (12%), 12 to 26 a common word (15%), 27 to 41
    // a passphrase (15%), and the remaining 58% generated with 14 to 25 characters.
    const std::uint64_t kind = d_.below(100);
    if (kind < 12) return favourites_[d_.below(favourites_.size())];  // reused
    if (kind < 27) return person_password();                          // often weak
    if (kind < 42) return passphrase();
    return generated(14 + d_.below(12));
  }

  model::VaultEntry entry(std::int64_t latest, const std::string& replica) {
    static constexpr std::string_view kSites[] = {
        "GitHub", "Mail",     "Bank",       "Shop",      "Cloud Drive",   "Router",   "Forum", "Streaming", "Airline",
        "Hotel",  "Work VPN", "Tax Office", "Insurance", "Phone Company", "Pharmacy", "Gym",   "News",      "Photos"};
    model::VaultEntry e;
    e.id = d_.uuid();
    e.vault_id = "personal";
    const std::string_view site = kSites[d_.below(std::size(kSites))];
    e.name = std::string(site) + " " + std::to_string(d_.below(1000));
    // 0 to 85 is a login, 86 to 95 a note and 96 to 99 an identity.
    const std::uint64_t kind = d_.below(100);
    e.category = kind < 86 ? "Login" : kind < 96 ? "SecureNote" : "Identity";
    if (e.category == "Login") {
      e.username = d_.token(4 + d_.below(8)) + "@example.org";
      e.password = password();
      e.url = "https://" + lower(site) + std::to_string(d_.below(1000)) + ".example.com/login";
      if (d_.chance(30)) e.totp_secret = base32(32);
    }
    if (d_.chance(25)) e.notes = d_.text(10, 160);
    if (e.category == "Identity") {
      e.identity = model::IdentityFields{d_.text(5, 20), d_.token(6) + "@example.org", std::nullopt, std::nullopt,
                                         d_.text(10, 40)};
    }
    e.favorite = d_.chance(8);
    // Uniform over the three years before `latest`: about a third stale.
    e.updated_at = DateTime{latest - static_cast<std::int64_t>(d_.below(3 * 31'536'000)),
                            static_cast<std::uint32_t>(d_.below(1'000'000'000))};
    e.version = {1 + d_.below(6), replica};
    // 40% of the entries get one to three snapshots, the others none.
    for (std::uint64_t h = 0, n = d_.chance(40) ? 1 + d_.below(3) : 0; h < n; ++h) {
      model::EntrySnapshot s;
      // Between one second and 365 days before the entry's own time, so never later than the
      // entry.
      s.timestamp = DateTime{e.updated_at.seconds - static_cast<std::int64_t>(1 + d_.below(31'536'000)), 0};
      s.name = e.name;
      s.username = e.username;
      s.password = password();
      s.url = e.url;
      s.category = e.category;
      e.history.push_back(std::move(s));
    }
    // Comes last because it clears what the lines above filled in. The name, username, URL and
    // identity stay.
    if (d_.chance(3)) {  // a tombstone, secrets already gone
      e.deleted_at = e.updated_at;
      e.password.reset();
      e.totp_secret.reset();
      e.notes.reset();
      e.history.clear();
    }
    return e;
  }

  model::Vault vault(std::size_t entries) {
    model::Vault v;
    v.vaults = {model::VaultInfo{"personal",
                                 "Personal vault",
                                 model::EnvironmentKind::personal,
                                 DateTime{1'600'000'000, 0},
                                 {1, "desktop-a"},
                                 std::nullopt}};
    v.entries.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) v.entries.push_back(entry(kLoginVaultNow.seconds, "desktop-a"));
    return v;
  }

  // Edits `percent` of the live entries of `v` on `replica`: a new password
  // or a deletion, the counter bumped, later than anything before.
  void edit(model::Vault& v, unsigned percent, const std::string& replica) {
    for (model::VaultEntry& e : v.entries) {
      // A tombstone is skipped before the chance is drawn, so it uses nothing from the stream.
      if (e.deleted_at || !d_.chance(percent)) continue;
      // The counter rises by 1 or 2. When both sides of a merge pair edit an entry at counter 4,
      // each gets 5 or 6, so ties occur as well as a clear winner.
      e.version = {e.version.counter + 1 + d_.below(2), replica};
      // Somewhere in the day that starts at `kLoginVaultNow`. Both sides of a merge pair draw from
      // this same day, so either may have the later edit.
      e.updated_at = DateTime{kLoginVaultNow.seconds + static_cast<std::int64_t>(d_.below(86'400)), 0};
      if (d_.chance(15)) {
        e.deleted_at = e.updated_at;
        e.password.reset();
        e.totp_secret.reset();
        e.notes.reset();
        e.history.clear();
      } else {
        // The old password goes into the history before it is overwritten. The snapshot carries
        // the time of this edit, since `updated_at` is already set. Entries without a password
        // change only their version and time.
        if (e.password) {
          model::EntrySnapshot s;
          s.timestamp = e.updated_at;
          s.name = e.name;
          s.username = e.username;
          s.password = e.password;
          s.url = e.url;
          s.category = e.category;
          e.history.push_back(std::move(s));
        }
        e.password = password();
      }
    }
  }

  // A vault with all that people keep beside their logins: about one entry
  // in twenty with a passkey, one in twenty-five with an attachment, a
  // working set of environments with their variables, and a sharing key pair.
  model::Vault full_vault(std::size_t entries) {
    model::Vault v = vault(entries);
    const std::int64_t latest = kLoginVaultNow.seconds;
    for (std::size_t i = 0; i < v.entries.size(); ++i) {
      const model::VaultEntry& e = v.entries[i];
      // Drawn for every entry, whatever its category and including tombstones; the attachments
      // below are handed out the same way.
      if (d_.chance(5)) {
        model::StoredPasskey p;
        p.id = d_.uuid();
        p.vault_id = "personal";
        p.relying_party_id = e.url ? e.url->substr(8, e.url->find('/', 8) - 8) : "example.com";
        p.credential_id = d_.token(43);
        p.user_handle = d_.token(22);
        p.user_name = e.username;
        p.display_name = e.name;
        p.private_key_material = d_.token(184);
        p.sign_count = static_cast<std::uint32_t>(d_.below(500));
        p.created_at = DateTime{latest - static_cast<std::int64_t>(d_.below(3 * 31'536'000)), 0};
        p.updated_at = p.created_at;
        p.version = {1, "desktop-a"};
        v.stored_passkeys.push_back(std::move(p));
      }
      if (d_.chance(4)) {
        model::AttachmentRef a;
        a.id = d_.uuid();
        a.entry_id = e.id;
        a.vault_id = "personal";
        a.display_name = d_.text(4, 20) + ".pdf";
        a.content_type = "application/pdf";
        // Only a number in the record, from 1,000 to 5,000,999; no attachment content is made.
        a.ciphertext_size_bytes = 1000 + d_.below(5'000'000);
        a.storage_key = "attachments/" + d_.uuid();
        a.encryption_nonce = d_.token(16);
        a.encryption_key_material = d_.token(44);
        a.created_at = DateTime{latest - static_cast<std::int64_t>(d_.below(3 * 31'536'000)), 0};
        a.updated_at = a.created_at;
        a.version = {1, "desktop-a"};
        v.attachment_refs.push_back(std::move(a));
      }
    }
    // 10,000 entries give 14 environments, and even an empty vault gets 4.
    for (std::size_t i = 0, n = 4 + entries / 1000; i < n; ++i) {
      model::Environment env;
      env.id = d_.uuid();
      env.name = "env-" + d_.token(6);
      for (std::uint64_t k = 0, m = 3 + d_.below(10); k < m; ++k) {
        env.variables.push_back(
            {"VAR_" + d_.token(8), model::EnvironmentValue{SecretString(d_.token(12 + d_.below(40)))}, d_.chance(80)});
      }
      env.updated_at = DateTime{latest - static_cast<std::int64_t>(d_.below(31'536'000)), 0};
      env.version = {1 + d_.below(4), "desktop-a"};
      v.environments.push_back(std::move(env));
    }
    // The two texts are drawn independently, so they do not form a working key pair.
    v.sharing_keypair = model::UserKeyPair{d_.token(44), d_.token(44), true, {}};
    return v;
  }

  // New entries get fresh ids, so additions on two sides do not meet. Their times end a day later
  // than those of vault(), which lets some fall among the edits.
  void add(model::Vault& v, std::size_t entries, const std::string& replica) {
    for (std::size_t i = 0; i < entries; ++i) v.entries.push_back(entry(kLoginVaultNow.seconds + 86'400, replica));
  }

 private:
  std::string person_password() {
    static constexpr std::string_view kWords[] = {
        "password", "qwerty", "dragon", "monkey", "sunshine",  "football", "welcome", "letmein", "princess", "summer",
        "Summer",   "Winter", "Fluffy", "Rex",    "Barcelona", "Maria",    "Pedro",   "Senha",   "Admin"};
    static constexpr std::string_view kEnds[] = {"", "1", "123", "!", "2019", "2021", "2023", "#1", "@2024", "01"};
    std::string s(kWords[d_.below(std::size(kWords))]);
    // Two words in 40% of the cases, and the ending may be empty, so results range from "dragon"
    // to "SummerRex2021".
    if (d_.chance(40)) s += kWords[d_.below(std::size(kWords))];
    s += kEnds[d_.below(std::size(kEnds))];
    return s;
  }
  std::string passphrase() {
    static constexpr std::string_view kWords[] = {"correct", "horse",  "battery",   "staple", "river",
                                                  "maple",   "orbit",  "velvet",    "canyon", "lantern",
                                                  "pepper",  "quartz", "coraÃ§Ã£o", "mÃºsica"};
    std::string s;
    for (std::uint64_t i = 0, n = 3 + d_.below(3); i < n; ++i) {
      if (i) s += '-';
      s += kWords[d_.below(std::size(kWords))];
    }
    if (d_.chance(50)) s += std::to_string(d_.below(100));
    // Works only because every word in the list starts with an ASCII lower-case letter; a word
    // added with another first character would be garbled.
    if (d_.chance(50)) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }
  std::string generated(std::size_t len) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+[]{};:,.<>?";
    std::string s(len, 'A');
    for (char& c : s) c = kAlphabet[d_.below(kAlphabet.size())];
    return s;
  }
  // Each character carries 5 bits, so the 32 asked for above make 160 bits, or 20 whole bytes, and
  // need no padding.
  std::string base32(std::size_t len) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string s(len, 'A');
    for (char& c : s) c = kAlphabet[d_.below(kAlphabet.size())];
    return s;
  }
  static std::string lower(std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != ' ') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }

  Draw d_;
  std::vector<std::string> favourites_;
};

// Two copies of one vault of `entries` entries after each side worked on
// its own: the server side edited 10% and added 5%, the local side edited 5%
// (some of the same entries) and added 5%.
struct MergePair {
  model::Vault local;
  model::Vault remote;
};
inline MergePair make_merge_pair(std::size_t entries, std::uint64_t seed = 11) {
  LoginVaultMaker m(seed);
  MergePair p;
  p.local = m.vault(entries);
  // Copied before either side is edited, so both share the same ids and starting versions.
  p.remote = p.local;
  // The two edits choose their entries independently, so overlaps come by chance: about 50 of
  // 10,000 entries are edited on both sides. Each side then gains 500 entries, or none when
  // `entries` is below 20.
  m.edit(p.remote, 10, "desktop-b");
  m.add(p.remote, entries / 20, "desktop-b");
  m.edit(p.local, 5, "desktop-a");
  m.add(p.local, entries / 20, "desktop-a");
  return p;
}

// A clock that always reads `kLoginVaultNow`, so stale findings and added
// default records come out the same on every run.
class FixedClock final : public Clock {
 public:
  DateTime now() const override { return kLoginVaultNow; }
};

// The shape every vault benchmark uses.
inline constexpr std::size_t kVaultEntries = 10'000;
inline constexpr std::size_t kVaultHistory = 10;
// 20,971,520 bytes, which make_json_document() takes as the size to reach, not as a limit.
inline constexpr std::size_t kJsonDocumentBytes = 20u << 20;

}  // namespace pemberdax::bench
