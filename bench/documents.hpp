#pragma once

// The benchmark inputs, built the same way on every run from fixed seeds so
// figures of different runs and machines compare.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pemberdax/base/random.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::bench {

// Cheap draws on top of the seeded source; the fill call per draw would
// dominate generating tens of megabytes.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t next() {
    std::uint8_t b[8];
    rng_.fill(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  // Mostly ASCII words, now and then a character that the writer escapes or
  // a multi-byte UTF-8 sequence.
  std::string text(std::size_t min_len, std::size_t max_len) {
    static constexpr std::string_view kWords[] = {
        "alpha", "bravo", "login", "mail", "bank", "server", "token", "home", "work", "shop",
        "cloud", "git", "router", "wifi", "note", "card", "pin", "backup", "admin", "user"};
    static constexpr std::string_view kOdd[] = {
        "\"", "\\", "\n", "\t", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\x91", "\x01", "\r\n"};
    const std::size_t len = min_len + below(max_len - min_len + 1);
    std::string s;
    while (s.size() < len) {
      if (!s.empty()) s += ' ';
      s += chance(12) ? kOdd[below(std::size(kOdd))] : kWords[below(std::size(kWords))];
    }
    return s;
  }
  std::string token(std::size_t len) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(len, 'A');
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
  out.reserve(target_bytes + 4096);
  out += "{\"format\":3,\"items\":[";
  bool first = true;
  while (out.size() < target_bytes) {
    if (!first) out += ',';
    first = false;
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
    json::write_json_f64(out, static_cast<double>(d.below(10'000'000)) / 1000.0);
    json::write_member_key(out, f, "scale");
    json::write_json_f64(out, static_cast<double>(d.next() >> 11) * 1e-300);
    json::write_field_bool(out, f, "favorite", d.chance(20));
    json::write_member_key(out, f, "deleted_at");
    out += d.chance(90) ? "null" : "\"2024-02-29T12:00:00.123456789Z\"";
    json::write_member_key(out, f, "tags");
    out += '[';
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
  v.vaults = {model::VaultInfo{"personal", "Personal vault", model::EnvironmentKind::personal,
                               DateTime{1'700'000'000, 0}, {1, "replica-a"}, std::nullopt}};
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
      e.identity = model::IdentityFields{d.text(5, 20), d.text(5, 15) + "@example.org", std::nullopt,
                                         std::nullopt, d.text(10, 40)};
    }
    e.updated_at = DateTime{1'700'000'000 + static_cast<std::int64_t>(d.below(50'000'000)),
                            static_cast<std::uint32_t>(d.below(1'000'000'000))};
    e.version = {d.below(1000), "replica-" + d.token(6)};
    e.history.reserve(history);
    for (std::size_t h = 0; h < history; ++h) {
      model::EntrySnapshot s;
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

inline std::string make_vault_document(std::size_t entries, std::size_t history) {
  std::string out;
  model::write_vault_json(make_vault(entries, history), out);
  return out;
}

// The shape every vault benchmark uses.
inline constexpr std::size_t kVaultEntries = 10'000;
inline constexpr std::size_t kVaultHistory = 10;
inline constexpr std::size_t kJsonDocumentBytes = 20u << 20;

}  // namespace pemberdax::bench
