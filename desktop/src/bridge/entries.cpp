/*
 * Picks the vault entries that belong to a page's origin and turns them into the records and JSON
 * that the bridge hands out. One walk serves the selections: a predicate accepts entries and a
 * visitor copies them, found either through an entry index or by matching each URL. Logins travel
 * in two stages, first into a LoginCopies, which is one text buffer with offsets into it, then
 * through login_views into separate records. The second stage works on the copies alone and no
 * longer needs the vault entries. Listings without passwords go straight to metadata records or
 * JSON text.
 */
#include "pemberdax/bridge/entries.hpp"

#include <algorithm>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/site.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/wipe.hpp"

// The views' members in byte order of their names, as the extension reads
// them.
namespace pemberdax::json {
template <>
struct RecordTraits<bridge::BridgeLoginEntry> {
  using R = bridge::BridgeLoginEntry;
  static constexpr std::string_view name = "BridgeLoginEntry";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("name", &R::name),
                                            field("password", &R::password),
                                            field("totp_code", &R::totp_code),
                                            field("url", &R::url),
                                            field("username", &R::username)};
};
// This record has no member for a password or a code, so a listing written from it cannot carry
// either.
template <>
struct RecordTraits<bridge::BridgeEntryMetadata> {
  using R = bridge::BridgeEntryMetadata;
  static constexpr std::string_view name = "BridgeEntryMetadata";
  static constexpr auto fields =
      std::tuple{field("category", &R::category), field("id", &R::id), field("name", &R::name), field("url", &R::url),
                 field("username", &R::username)};
};
}  // namespace pemberdax::json

namespace pemberdax::bridge {
namespace {

// A deleted entry can still stand in the list with its deleted_at set, so the selection has to
// leave it out itself. The category is compared exactly, case included.
bool is_login(const model::VaultEntry& e) { return !e.deleted_at && e.category == "Login"; }

// Goes by whole Unicode scalars, so white space of several bytes counts as blank too.
// next_utf8_scalar moves pos forward, which is why the loop has no step of its own.
bool has_visible_char(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!is_unicode_white_space(next_utf8_scalar(s, pos))) return true;
  return false;
}

// Entries of every category qualify here, unlike in is_login. A password made up of blanks alone
// counts as none.
bool has_password(const model::VaultEntry& e) { return !e.deleted_at && e.password && has_visible_char(*e.password); }

// Into a record whose texts keep their buffers from one entry to the next.
void fill_metadata(BridgeEntryMetadata& m, const model::VaultEntry& e, bool with_username) {
  m.id.assign(e.id);
  m.name.assign(e.name);
  // An absent source must clear the target: the record is reused, and the previous entry's
  // username or URL would otherwise show up under this one.
  auto set = [](std::optional<std::string>& to, const std::optional<std::string>& from) {
    if (!from)
      to.reset();
    else if (to)
      to->assign(*from);
    else
      to.emplace(*from);
  };
  set(m.username, with_username ? e.username : std::nullopt);
  set(m.url, e.url);
  m.category.assign(e.category);
}

BridgeEntryMetadata metadata_of(const model::VaultEntry& e, bool with_username) {
  BridgeEntryMetadata m;
  fill_metadata(m, e, with_username);
  return m;
}

// Visits, in vault order, the entries on the origin's site that `selected`
// accepts (every selected entry when there is no origin). With an index
// only the entries filed under the origin's registrable domain are looked
// at, each of which is on that site; without one every entry is matched.
template <class Selected, class Visit>
void walk(const std::vector<model::VaultEntry>& entries, const session::EntryIndex* index,
          std::optional<std::string_view> origin, Selected selected, Visit visit) {
  // Without an origin the index is of no use, since it is asked by domain, so the whole list is
  // read.
  if (!origin) {
    for (const auto& e : entries)
      if (selected(e)) visit(e);
    return;
  }
  const SiteMatcher site(*origin);
  if (index == nullptr) {
    for (const auto& e : entries)
      if (selected(e) && e.url && site.matches(*e.url)) visit(e);
    return;
  }
  const std::optional<std::string_view> domain = site.domain();
  // No domain means no key to look up, so nothing is visited.
  if (!domain) return;
  // The index yields positions in `entries`. It must therefore describe this very list: one built
  // from another state of the vault would pick wrong entries or reach past the end.
  for (const std::size_t i : index->find(*domain))
    if (selected(entries[i])) visit(entries[i]);
}

std::size_t text_size(const std::optional<std::string>& t) { return t ? t->size() : 0; }

// A time before 1970 gives no value, because the cast would turn it into a huge unsigned number.
// Callers then leave the TOTP code out.
std::optional<std::uint64_t> unix_seconds(const Clock& clock) {
  const DateTime now = clock.now();
  if (now.seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(now.seconds);
}

// With an index the codes come from its kept ones and the secrets stay
// where they are.
LoginCopies copy_logins(const std::vector<model::VaultEntry>& entries, const session::EntryIndex* index,
                        std::optional<std::string_view> origin, const Clock& clock) {
  LoginCopies out;
  // Logins with their passwords only for a named page.
  if (!origin) return out;
  // The selection's sizes first, so that the buffer is made once and no
  // regrowth leaves a copy behind.
  std::vector<const model::VaultEntry*> selected;
  std::size_t bytes = 0;
  walk(entries, index, origin, is_login, [&](const model::VaultEntry& e) {
    selected.push_back(&e);
    // A TOTP secret's slot holds either the secret itself or the code made from it, so the larger
    // size is counted: a secret of 4 bytes counts as 6, one of 32 as 32.
    bytes += e.id.size() + e.name.size() + text_size(e.username) + text_size(e.password) + text_size(e.url) +
             (e.totp_secret ? std::max<std::size_t>(e.totp_secret->size(), 6) : 0);
  });
  out.texts.reserve(bytes);
  out.logins.reserve(selected.size());
  // The offset is taken before the append and so marks the start of the new text: with 10 bytes in
  // the buffer, a text of 5 is recorded as offset 10, size 5.
  auto put = [&](std::string_view t) {
    LoginCopies::Text at{out.texts.size(), t.size(), true};
    out.texts.append(t);
    return at;
  };
  // An absent text stays apart from an empty one, which goes through put and is marked as present.
  auto put_optional = [&](const std::optional<std::string>& t) { return t ? put(*t) : LoginCopies::Text{}; };
  // Read once, so that all codes of one answer belong to the same moment. Without an index the
  // codes are made later, in login_views, and no time is needed here.
  const std::optional<std::uint64_t> now = index != nullptr ? unix_seconds(clock) : std::nullopt;
  for (const model::VaultEntry* e : selected) {
    // The two empty members at the end are the TOTP texts. At most one of them is filled below,
    // depending on whether there is an index.
    LoginCopies::Login& c = out.logins.emplace_back(LoginCopies::Login{
        put(e->id), put(e->name), put_optional(e->username), put_optional(e->password), put_optional(e->url), {}, {}});
    if (!e->totp_secret) continue;
    if (index == nullptr) {
      // The secret travels along, and login_views makes the code from it.
      c.totp_secret = put(*e->totp_secret);
    } else if (now) {
      // `e` points into `entries`, so the difference is the entry's position there, which is how
      // the index knows it.
      const auto code = index->totp_code(static_cast<std::size_t>(e - entries.data()), *e->totp_secret, *now);
      // When no code can be had, the login is still handed out, only without one.
      if (code) c.totp_code = put(std::string_view(code->data(), code->size()));
    }
  }
  return out;
}

std::vector<BridgeEntryMetadata> matching_logins(const std::vector<model::VaultEntry>& entries,
                                                 const session::EntryIndex* index,
                                                 std::optional<std::string_view> origin) {
  std::vector<BridgeEntryMetadata> out;
  walk(entries, index, origin, is_login, [&](const model::VaultEntry& e) { out.push_back(metadata_of(e, true)); });
  return out;
}

// Differs from matching_logins twice: an entry needs a password but may have any category, and its
// username is left out.
std::vector<BridgeEntryMetadata> mcp_logins(const std::vector<model::VaultEntry>& entries,
                                            const session::EntryIndex* index, std::optional<std::string_view> origin) {
  std::vector<BridgeEntryMetadata> out;
  walk(entries, index, origin, has_password, [&](const model::VaultEntry& e) { out.push_back(metadata_of(e, false)); });
  return out;
}

// A missing secret, a clock before 1970 or a secret that yields no code leaves totp_code as it
// came; the entry itself is returned in each case.
BridgeLoginEntry view_of(BridgeLoginEntry v, std::optional<std::string_view> totp_secret, const Clock& clock) {
  if (totp_secret) {
    if (const auto now = unix_seconds(clock)) {
      if (auto code = crypto::generate_totp_code(*totp_secret, *now)) v.totp_code = std::move(code->code);
    }
  }
  return v;
}

}  // namespace

// Takes the entry as it is: neither deletion nor category is looked at, so the caller has to
// select first.
BridgeLoginEntry login_entry_view(const model::VaultEntry& e, const Clock& clock) {
  return view_of(BridgeLoginEntry{e.id, e.name, e.username, e.password, std::nullopt, e.url},
                 e.totp_secret ? std::optional<std::string_view>(*e.totp_secret) : std::nullopt, clock);
}

std::vector<BridgeLoginEntry> login_views(LoginCopies copies, const Clock& clock) {
  const std::string_view texts = copies.texts.view();
  // These pieces point into `copies`, which lives until the function returns; the records below
  // take their own copies of them.
  auto text = [&](LoginCopies::Text t) { return texts.substr(t.at, t.size); };
  auto set_optional = [&](std::optional<std::string>& to, LoginCopies::Text t) {
    if (t.present) to.emplace(text(t));
  };
  // Each view is filled where it stays: a temporary's moved-from short
  // text would keep its characters.
  std::vector<BridgeLoginEntry> out;
  // Room for all records up front, since a regrowth would move the filled ones and leave short
  // texts behind in the released block.
  out.reserve(copies.logins.size());
  for (const LoginCopies::Login& c : copies.logins) {
    BridgeLoginEntry& v = out.emplace_back();
    v.id = text(c.id);
    v.name = text(c.name);
    set_optional(v.username, c.username);
    set_optional(v.password, c.password);
    set_optional(v.totp_code, c.totp_code);
    set_optional(v.url, c.url);
    // Only copies made without an index carry a secret. The others had their code set from
    // totp_code above.
    if (c.totp_secret.present) {
      if (const auto now = unix_seconds(clock)) {
        if (auto code = crypto::generate_totp_code(text(c.totp_secret), *now)) {
          // Copied instead of moved, so that the generated string still holds its characters when
          // it is wiped on the next line.
          v.totp_code = code->code;
          zeroize_string(code->code);
        }
      }
    }
  }
  return out;
}

// Both stages in one call, without an index: each entry's URL is matched and each code is computed
// from its secret.
std::vector<BridgeLoginEntry> collect_bridge_login_entries(const std::vector<model::VaultEntry>& entries,
                                                           std::optional<std::string_view> origin, const Clock& clock) {
  return login_views(copy_logins(entries, nullptr, origin, clock), clock);
}

std::vector<BridgeEntryMetadata> collect_matching_logins(const std::vector<model::VaultEntry>& entries,
                                                         std::optional<std::string_view> origin) {
  return matching_logins(entries, nullptr, origin);
}

std::vector<BridgeEntryMetadata> collect_mcp_logins(const std::vector<model::VaultEntry>& entries,
                                                    std::optional<std::string_view> origin) {
  return mcp_logins(entries, nullptr, origin);
}

LoginCopies copy_bridge_logins(const std::vector<model::VaultEntry>& entries, const session::EntryIndex& index,
                               std::optional<std::string_view> origin, const Clock& clock) {
  return copy_logins(entries, &index, origin, clock);
}

std::vector<BridgeEntryMetadata> collect_matching_logins(const std::vector<model::VaultEntry>& entries,
                                                         const session::EntryIndex& index,
                                                         std::optional<std::string_view> origin) {
  return matching_logins(entries, &index, origin);
}

std::vector<BridgeEntryMetadata> collect_mcp_logins(const std::vector<model::VaultEntry>& entries,
                                                    const session::EntryIndex& index,
                                                    std::optional<std::string_view> origin) {
  return mcp_logins(entries, &index, origin);
}

// Entries are filed by registrable_domain, which is what walk's lookup by the origin's domain
// relies on. Use the result together with the vault of the same state.
const session::EntryIndex& site_index(session::SessionState& state) {
  return state.entry_index.of(state.vault, &registrable_domain);
}

std::string login_entries_json(const std::vector<BridgeLoginEntry>& list) {
  // Written where every regrowth is wiped, then copied once into a block of
  // its own size. Made at about its size first: grown from nothing it went
  // through small blocks, each locked in memory and released again, two
  // system calls and a process-wide lock apiece on every request.
  std::size_t bytes = 2;
  // An estimate, not a bound: characters that need escaping take more room than counted. Two
  // entries with 40 bytes of text each give 2 + 2 * (96 + 40) = 274.
  for (const BridgeLoginEntry& e : list)
    bytes += 96 + e.id.size() + e.name.size() + text_size(e.username) + text_size(e.password) + text_size(e.totp_code) +
             text_size(e.url);
  WipedText out;
  // Even an empty list, estimated at 2 bytes, reserves one byte more than kHeldSecretBlockLimit.
  out.reserve(std::max(bytes, kHeldSecretBlockLimit + 1));
  json::Codec<std::vector<BridgeLoginEntry>>::write(out, list);
  return std::string(out.data(), out.size());
}

// Leans to the high side: every live entry counts, whatever its site, and its username too.
// Escapes are not counted, so a listing can still outgrow it. One entry with 40 bytes of text
// gives 2 + 72 + 40 = 114.
std::size_t metadata_bytes_estimate(const std::vector<model::VaultEntry>& entries) {
  std::size_t bytes = 2;
  for (const auto& e : entries) {
    if (e.deleted_at) continue;
    // The keys and punctuation, then the texts.
    bytes += 72 + e.id.size() + e.name.size() + text_size(e.username) + text_size(e.url) + e.category.size();
  }
  return bytes;
}

std::string entry_metadata_json(const std::vector<BridgeEntryMetadata>& list) { return json::to_json(list); }

// Writes each entry as it is visited, through one reused record, instead of collecting a vector
// first. expected_bytes only sizes the buffer; a wrong value costs regrowth or room, not
// correctness.
std::string metadata_listing_json(const std::vector<model::VaultEntry>& entries, const session::EntryIndex& index,
                                  std::optional<std::string_view> origin, MetadataSelection selection,
                                  std::size_t expected_bytes) {
  std::string out;
  out.reserve(expected_bytes);
  out += '[';
  BridgeEntryMetadata m;
  // The selection settles both the predicate and whether usernames appear, so the two cannot drift
  // apart.
  const bool with_username = selection == MetadataSelection::logins;
  auto write = [&](const model::VaultEntry& e) {
    // More than the opening bracket means that an entry is already there. An empty selection ends
    // as "[]".
    if (out.size() > 1) out += ',';
    fill_metadata(m, e, with_username);
    json::Codec<BridgeEntryMetadata>::write(out, m);
  };
  if (with_username)
    walk(entries, &index, origin, is_login, write);
  else
    walk(entries, &index, origin, has_password, write);
  out += ']';
  return out;
}

// The views keep passwords and codes in plain std::string members, whose destructors wipe nothing,
// so whoever holds a list has to call this before letting it go.
void wipe_login_views(std::vector<BridgeLoginEntry>& list) noexcept { model::wipe_record(list); }

}  // namespace pemberdax::bridge
