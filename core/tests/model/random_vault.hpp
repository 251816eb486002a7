/*
 * Turns a seed into test documents. Each draw goes through bits(), which takes eight bytes from
 * the one SeededRandom, so a result depends on the seed and on the draws made before it. The
 * primitive pickers feed the record builders, which fill records field by field, and vault() and
 * container() assemble whole documents from those. shuffled() works on finished JSON text: it
 * parses the text and emit() writes it again with other member order, spacing and escapes. It
 * draws from the same stream, so a call to it changes what the next builder returns.
 */
#pragma once

// Seeded random vault documents and vault file containers, for round-trip
// properties, fuzz seeds and benchmarks. The same seed always gives the same
// records. Texts mix escapes, control bytes, NUL and non-ASCII; integers
// favour the extremes; every optional field is sometimes present and
// sometimes absent; date-times carry 0, 3, 6 or 9 fraction digits (and now
// and then a leap second or a year outside 0-9999); passkeys and attachment
// references carry extra keys with any kind of JSON value.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/random.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::testing {

// One object is one stream of draws. Adding, removing or moving a draw in a method changes what
// follows it for the same seed, so a seed noted from an earlier failure then stands for another
// document.
class RandomVault {
 public:
  explicit RandomVault(std::uint64_t seed) : rng_(seed) {}

  // ---- primitives ----

  std::uint64_t bits() {
    // The bytes are joined with the first one highest, so the number does not depend on the
    // machine's byte order: 01 02 followed by six zero bytes gives 0x0102000000000000.
    std::array<std::uint8_t, 8> b{};
    rng_.fill(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
  }
  // Uniform in [0, n), n >= 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(bits() % n); }
  // Uses the lowest bit but takes a full eight-byte draw from the stream, as the other pickers do.
  bool coin() { return (bits() & 1) != 0; }
  // True about once in n draws. n must be at least 1, because below() takes a remainder by n.
  bool one_in(std::size_t n) { return below(n) == 0; }

  // Joins whole pieces instead of random bytes, so the result stays valid UTF-8: every non-ASCII
  // piece is a complete sequence. Words such as "kind" and "null" and pieces such as "{}" check
  // that text inside a string is not taken for a key or for JSON structure.
  std::string text() {
    // The NUL piece states its length, because a string_view made from a bare literal ends at the
    // first NUL and would be empty.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "q",
                                                   "0",
                                                   "9",
                                                   "_",
                                                   " ",
                                                   "-",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\b",
                                                   "\f",
                                                   "\n",
                                                   "\r",
                                                   "\t",
                                                   std::string_view("\0", 1),
                                                   "\x01",
                                                   "\x1f",
                                                   "\x7f",
                                                   "\xc3\xa9" /* é */,
                                                   "\xe2\x82\xac" /* € */,
                                                   "\xe2\x80\xa8" /* U+2028 */,
                                                   "\xf0\x9f\x98\x80" /* U+1F600 */,
                                                   "\xe6\x97\xa5" /* 日 */,
                                                   "personal",
                                                   "kind",
                                                   "literal",
                                                   "null",
                                                   "{}",
                                                   "[1,2]",
                                                   ":",
                                                   ","};
    std::string s;
    // One text in twenty has 40 pieces and the others have 0 to 8, so about one text in ten is
    // empty. The longest piece has 8 bytes, which bounds a text at 320 bytes.
    const std::size_t n = one_in(20) ? 40 : below(9);
    for (std::size_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  // A present result can still hold an empty text, so a reader or writer that confuses absent with
  // empty is caught.
  std::optional<std::string> maybe_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }

  // The top values catch a path that goes through double: the maximum minus one,
  // 18446744073709551614, has no exact double and would come back changed.
  std::uint64_t u64() {
    switch (below(6)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return std::numeric_limits<std::uint64_t>::max();
      case 3:
        return std::numeric_limits<std::uint64_t>::max() - 1;
      case 4:
        return below(1000);
      default:
        return bits();
    }
  }
  std::uint32_t u32() {
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<std::uint32_t>::max();
      case 2:
        return static_cast<std::uint32_t>(below(100));
      default:
        return static_cast<std::uint32_t>(bits());
    }
  }
  // The two limits catch a reader or writer that negates a magnitude carelessly, since the minimum
  // has no positive counterpart in 64 bits.
  std::int64_t i64() {
    switch (below(6)) {
      case 0:
        return 0;
      case 1:
        return -1;
      case 2:
        return std::numeric_limits<std::int64_t>::min();
      case 3:
        return std::numeric_limits<std::int64_t>::max();
      case 4:
        // The cast comes first so that the subtraction is signed: a draw of 3 gives -497, and the
        // range is -500 to 499.
        return static_cast<std::int64_t>(below(1000)) - 500;
      default:
        // The conversion keeps the bit pattern, so about half of these values are negative.
        return static_cast<std::int64_t>(bits());
    }
  }

  // Seconds and fraction are drawn independently, and a leap second is then laid over both in a
  // few cases.
  DateTime datetime() {
    // 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
    constexpr std::int64_t kFirst = -62167219200;
    constexpr std::int64_t kLast = 253402300799;
    DateTime t;
    switch (below(20)) {
      case 0:
        // Starts 365 days before kFirst and ends one second before it, which covers the whole of
        // year -1.
        t.seconds = -62167219200 - 86400 * 365 + static_cast<std::int64_t>(below(86400 * 365));
        break;  // year -1
      case 1:
        // Starts one second after kLast. Year 10000 has 366 days, so an offset below 365 days
        // stays inside it.
        t.seconds = 253402300800 + static_cast<std::int64_t>(below(86400 * 365));
        break;  // year 10000
      case 2:
        t.seconds = 0;
        break;
      default:
        // below() excludes its bound, so the + 1 is what makes kLast itself reachable.
        t.seconds = kFirst + static_cast<std::int64_t>(below(static_cast<std::size_t>(kLast - kFirst + 1)));
    }
    // Each case draws a count of milliseconds, microseconds or nanoseconds and scales it: 120 in
    // the second case gives 120'000'000, the fraction .120. A draw of 0, or one that ends in
    // zeros, yields fewer digits than its case suggests.
    switch (below(4)) {
      case 0:
        t.nanos = 0;
        break;
      case 1:
        t.nanos = static_cast<std::uint32_t>(below(1000)) * 1'000'000;
        break;
      case 2:
        t.nanos = static_cast<std::uint32_t>(below(1'000'000)) * 1'000;
        break;
      default:
        t.nanos = static_cast<std::uint32_t>(below(1'000'000'000));
        break;
    }
    if (one_in(25)) {  // a leap second sits on second 59 of a minute
      // The remainder in C++ takes the sign of the dividend, so adding 60 and reducing again is
      // needed before 1970. For -1 it gives 59, the minute starts at -60 and the next line returns
      // to -1; a plain remainder would land in the following minute.
      t.seconds -= ((t.seconds % 60) + 60) % 60;
      t.seconds += 59;
      // Nanoseconds of one billion or more mark the leap second, so 1'500'000'000 is second 60.5.
      // The largest sum, 1'999'999'999, still fits 32 bits.
      t.nanos += 1'000'000'000;
    }
    return t;
  }
  std::optional<DateTime> maybe_datetime() { return coin() ? std::optional<DateTime>(datetime()) : std::nullopt; }

  double f64() {
    // Includes negative zero, the largest finite double, the smallest subnormal and 0.1, which has
    // no exact binary form.
    static constexpr double kSpecial[] = {
        0.0, -0.0, 1.0, -2.5, 1e15, 1e16, 1e-5, 1e-6, 1.5e-7, 123.45, 1.7976931348623157e308, 5e-324, 0.1, 1e21};
    if (coin()) return kSpecial[below(std::size(kSpecial))];
    for (;;) {
      // Random bits reach every exponent, but one pattern in 2048 is an infinity or NaN, which
      // JSON cannot express. Those are drawn again, so the loop nearly always ends in its first
      // round.
      const double d = std::bit_cast<double>(bits());
      if (std::isfinite(d)) return d;
    }
  }

  // Any JSON value, nested at most `depth` more levels.
  json::Value value(int depth = 3) {
    // At depth 0 the array and object cases are out of range, which ends the recursion. With depth
    // 3 at most three containers lie inside each other and the innermost holds scalars only.
    switch (below(depth > 0 ? 9 : 7)) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(coin());
      case 2:
        return json::Value::u64(u64());
      case 3:
        return json::Value::i64(i64());
      case 4:
        return json::Value::f64(f64());
      case 5:
      case 6:
        return json::Value(text());
      case 7: {
        json::Array a;
        // The length is drawn once, in the first clause of the loop, before any element. The list
        // loops further down use the same form.
        for (std::size_t i = below(4); i > 0; --i) a.push_back(value(depth - 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        // text() can repeat a key, the empty one above all. The later value then replaces the
        // earlier, so the object may have fewer members than were drawn.
        for (std::size_t i = below(4); i > 0; --i) o.insert_or_assign(text(), value(depth - 1));
        return json::Value(std::move(o));
      }
    }
  }

  // Keys that name no field of R, with values of any kind.
  template <class R>
  json::Object extra_fields() {
    json::Object o;
    for (std::size_t i = below(4); i > 0; --i) {
      std::string key = text();
      // These differ from a field name only in case, so they must survive as extra keys. A reader
      // that ignored case would take them for the field.
      if (one_in(4)) key = one_in(2) ? "Id" : "vault_ID";  // a named key in another case
      // match_field gives an index below the record's size for a field name. Such a key must be
      // left out: it would be written beside the real field and read back into that field instead
      // of the extras. The result holds 0 to 3 keys.
      if (model::match_field<R>(key) < json::Record<R>::size) continue;
      o.insert_or_assign(std::move(key), value());
    }
    return o;
  }

  // ---- records ----

  model::CausalStamp stamp() {
    // A third of the stamps are the default one, which keeps that case frequent. In the other
    // branch the braces fix the order of the draws, number first and text second, which call
    // arguments would not.
    if (one_in(3)) return {};
    return model::CausalStamp{u64(), text()};
  }

  model::VaultInfo vault_info() {
    model::VaultInfo v;
    v.id = text();
    v.name = text();
    // The cast relies on enumerators numbered 0 to 3. A kind added later is not generated until
    // this bound is raised.
    v.kind = static_cast<model::EnvironmentKind>(below(4));
    v.updated_at = datetime();
    v.version = stamp();
    v.deleted_at = maybe_datetime();
    return v;
  }

  model::IdentityFields identity() {
    return model::IdentityFields{maybe_text(), maybe_text(), maybe_text(), maybe_text(), maybe_text()};
  }
  // An absent identity and a present one with all five fields absent are different documents. The
  // second turns up about once in 64 draws.
  std::optional<model::IdentityFields> maybe_identity() {
    return coin() ? std::optional<model::IdentityFields>(identity()) : std::nullopt;
  }

  model::SharePermissions permissions() { return model::SharePermissions{coin(), coin(), coin(), coin()}; }

  model::EntrySnapshot snapshot() {
    model::EntrySnapshot s;
    s.timestamp = datetime();
    s.name = text();
    s.username = maybe_text();
    s.password = maybe_text();
    s.secret_key = maybe_text();
    s.totp_secret = maybe_text();
    s.url = maybe_text();
    s.notes = maybe_text();
    s.category = text();
    s.favorite = coin();
    s.identity = maybe_identity();
    return s;
  }

  model::VaultEntry entry() {
    model::VaultEntry e;
    e.id = text();
    e.vault_id = maybe_text();
    e.name = text();
    e.username = maybe_text();
    e.password = maybe_text();
    e.secret_key = maybe_text();
    e.totp_secret = maybe_text();
    e.url = maybe_text();
    e.notes = maybe_text();
    e.category = text();
    e.favorite = coin();
    e.identity = maybe_identity();
    e.updated_at = datetime();
    e.version = stamp();
    e.deleted_at = maybe_datetime();
    // Zero to two snapshots, drawn after the entry's own fields up to deleted_at.
    for (std::size_t i = below(3); i > 0; --i) e.history.push_back(snapshot());
    e.shared_by = maybe_text();
    // Leaves the permissions absent in half of the entries, which differs from present with all
    // four flags false.
    if (coin()) e.shared_permissions = permissions();
    return e;
  }

  model::RecipientTrustDecision decision() {
    model::RecipientTrustDecision d;
    d.decision_id = text();
    // User ids take the full signed range, negative ones included, so they exercise the integer
    // path and not any rule about valid ids.
    d.user_id = i64();
    for (std::size_t i = below(4); i > 0; --i) d.observed_decisions.push_back(text());
    d.email = text();
    d.public_key = text();
    d.fingerprint = text();
    d.trust_revision = u64();
    d.blocked = coin();
    return d;
  }

  model::RecipientKeyPin pin() {
    model::RecipientKeyPin p;
    p.user_id = i64();
    p.email = text();
    p.public_key = text();
    p.fingerprint = text();
    p.active = coin();
    p.trust_revision = u64();
    p.conflicted = coin();
    for (std::size_t i = below(3); i > 0; --i) p.trust_decisions.push_back(decision());
    return p;
  }

  model::RetiredShareKey retired_key() { return model::RetiredShareKey{text(), text(), coin()}; }

  model::UserKeyPair key_pair() {
    // The last member starts as an empty list and is filled below, so the three fields are drawn
    // before the alternate keys.
    model::UserKeyPair k{text(), text(), coin(), {}};
    for (std::size_t i = below(3); i > 0; --i) k.alternate_keys.push_back(retired_key());
    return k;
  }

  model::SecurityFinding finding() {
    model::SecurityFinding f;
    f.id = text();
    f.entry_id = text();
    // Both casts need enumerators without gaps from 0. The bounds here and on the next line have
    // to grow with the enums.
    f.finding_type = static_cast<model::FindingType>(below(5));
    f.severity = static_cast<model::FindingSeverity>(below(4));
    f.reason = text();
    f.recommended_action = text();
    f.created_at = datetime();
    f.updated_at = datetime();
    f.version = stamp();
    f.dismissed = coin();
    return f;
  }

  model::StoredPasskey passkey() {
    model::StoredPasskey p;
    p.id = text();
    p.vault_id = maybe_text();
    p.relying_party_id = text();
    p.credential_id = text();
    p.user_handle = text();
    p.user_name = maybe_text();
    p.display_name = maybe_text();
    p.private_key_material = maybe_text();
    p.sign_count = u32();
    p.created_at = datetime();
    p.updated_at = datetime();
    p.version = stamp();
    p.deleted_at = maybe_datetime();
    // The record type is passed on because the names an extra key must avoid are those of this
    // record. attachment() does the same with its own type.
    p.extra_fields = extra_fields<model::StoredPasskey>();
    return p;
  }

  model::AttachmentRef attachment() {
    model::AttachmentRef a;
    a.id = text();
    a.entry_id = text();
    a.vault_id = maybe_text();
    a.display_name = text();
    a.content_type = maybe_text();
    a.ciphertext_size_bytes = u64();
    a.storage_key = text();
    a.encryption_nonce = text();
    a.encryption_key_material = maybe_text();
    a.created_at = datetime();
    a.updated_at = datetime();
    a.version = stamp();
    a.deleted_at = maybe_datetime();
    a.extra_fields = extra_fields<model::AttachmentRef>();
    return a;
  }

  model::EnvironmentVariable variable() {
    model::EnvironmentVariable v;
    v.name = text();
    v.value.literal = SecretString(text());
    v.masked = coin();
    return v;
  }

  model::Environment environment() {
    model::Environment e;
    e.id = text();
    e.name = text();
    for (std::size_t i = below(4); i > 0; --i) e.variables.push_back(variable());
    e.updated_at = datetime();
    e.version = stamp();
    e.deleted_at = maybe_datetime();
    return e;
  }

  // Each list is empty in a third or a quarter of the documents. Ids are independent texts that
  // may repeat, and an entry's vault_id need not name a listed vault, so the result suits readers
  // and writers but not code that needs consistent references.
  model::Vault vault() {
    model::Vault v;
    for (std::size_t i = below(3); i > 0; --i) v.vaults.push_back(vault_info());
    for (std::size_t i = below(4); i > 0; --i) v.entries.push_back(entry());
    for (std::size_t i = below(3); i > 0; --i) v.stored_passkeys.push_back(passkey());
    for (std::size_t i = below(3); i > 0; --i) v.attachment_refs.push_back(attachment());
    if (coin()) v.sharing_keypair = key_pair();
    for (std::size_t i = below(3); i > 0; --i) v.recipient_key_pins.push_back(pin());
    for (std::size_t i = below(3); i > 0; --i) v.security_findings.push_back(finding());
    for (std::size_t i = below(3); i > 0; --i) v.environments.push_back(environment());
    return v;
  }

  // The numbers range from 0 to 4294967295. They are meant to be written and read back, not used
  // to derive a key.
  model::KdfParams kdf_params() { return model::KdfParams{u32(), u32(), u32()}; }

  // No encryption takes place: salt, nonces and ciphertext are arbitrary texts, so the container
  // can be parsed but not opened.
  model::EncryptedVaultContainer container() {
    model::EncryptedVaultContainer c;
    c.account_id = text();
    c.muk_salt = text();
    c.wrapped_account_key = text();
    c.wrap_nonce = text();
    c.nonce = text();
    c.kdf_params = kdf_params();
    c.ciphertext = text();
    c.server_revision = u64();
    return c;
  }

  // ---- other spellings of the same document ----

  // The same JSON document with the members of every object in a random
  // order, random JSON whitespace between tokens, and texts that spell some
  // characters with escapes. `compact` must be valid JSON.
  std::string shuffled(std::string_view compact) {
    auto v = json::json_value_from_slice(compact);
    // Input that does not parse comes back as it was, without an error and without using the
    // random stream.
    if (!v) return std::string(compact);
    std::string out;
    emit(*v, out);
    return out;
  }

 private:
  void ws(std::string& out) {
    // Three of the eight choices are empty, so tokens often touch. The others use the four
    // whitespace characters JSON allows.
    static constexpr std::string_view kWs[] = {"", "", "", " ", "\t", "\n", "\r\n", "  "};
    out += kWs[below(std::size(kWs))];
  }

  void emit_string(std::string_view s, std::string& out) {
    // Lowercase digits stand at 0 to 15 and uppercase ones at 16 to 31, so adding 16 to a digit's
    // index changes its case.
    static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
    out += '"';
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      // Only printable ASCII gets the random escape. Escaping the bytes of a longer UTF-8 sequence
      // one by one would give other characters: 0xC3 would turn into U+00C3.
      if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && one_in(6)) {
        const std::size_t upper = coin() ? 16 : 0;
        out += "\\u00";
        out += kHex[upper + (u >> 4)];
        out += kHex[upper + (u & 15)];
      } else if (c == '/' && coin()) {
        out += "\\/";
      } else {
        // A non-ASCII character arrives here one byte at a time, so this depends on
        // write_json_escaped copying bytes from 0x80 upward unchanged.
        json::write_json_escaped(out, std::string_view(&c, 1));
      }
    }
    out += '"';
  }

  void emit(const json::Value& v, std::string& out) {
    switch (v.kind()) {
      case json::Value::Kind::object: {
        // Pointers are shuffled in place of the members, which avoids copying whole subtrees. They
        // stay valid because v is not modified here.
        std::vector<const json::Object::Member*> members;
        for (const auto& m : v.as_object()) members.push_back(&m);
        // Walks from the end and swaps each place with one at or before it. below(i) can return i
        // - 1, so a member may stay put and every order is possible: three members give 3 * 2 = 6
        // ways.
        for (std::size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[below(i)]);
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i != 0) out += ',';
          ws(out);
          emit_string(members[i]->first, out);
          ws(out);
          out += ':';
          ws(out);
          emit(members[i]->second, out);
          ws(out);
        }
        out += '}';
        break;
      }
      case json::Value::Kind::array: {
        out += '[';
        // Elements keep their order, since in an array the order is part of the value.
        bool first = true;
        for (const json::Value& item : v.as_array()) {
          if (!first) out += ',';
          first = false;
          ws(out);
          emit(item, out);
          ws(out);
        }
        out += ']';
        break;
      }
      case json::Value::Kind::string:
        emit_string(v.as_string(), out);
        break;
      default:
        // Numbers, booleans and null are written in the normal form. Respelling a number, such as
        // 1 as 1.0, could change its class on reading.
        json::write_json_value(out, v);
    }
  }

  // The only source of randomness here. Drawing changes it, which is why the methods that draw are
  // not const.
  SeededRandom rng_;
};

}  // namespace pemberdax::testing
