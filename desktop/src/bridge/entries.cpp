#include "pemberdax/bridge/entries.hpp"

#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/site.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/json/record.hpp"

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

bool is_login(const model::VaultEntry& e) { return !e.deleted_at && e.category == "Login"; }

bool has_visible_char(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!is_unicode_white_space(next_utf8_scalar(s, pos))) return true;
  return false;
}

bool has_password(const model::VaultEntry& e) { return !e.deleted_at && e.password && has_visible_char(*e.password); }

BridgeEntryMetadata metadata_of(const model::VaultEntry& e, bool with_username) {
  return BridgeEntryMetadata{e.id, e.name, with_username ? e.username : std::nullopt, e.url, e.category};
}

LoginCopy copy_of(const model::VaultEntry& e) {
  return LoginCopy{BridgeLoginEntry{e.id, e.name, e.username, e.password, std::nullopt, e.url}, e.totp_secret};
}

// Visits, in vault order, the entries on the origin's site that `selected`
// accepts (every selected entry when there is no origin). With an index
// only the entries filed under the origin's registrable domain are looked
// at, each of which is on that site; without one every entry is matched.
template <class Selected, class Visit>
void walk(const std::vector<model::VaultEntry>& entries, const session::EntryIndex* index,
          std::optional<std::string_view> origin, Selected selected, Visit visit) {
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
  if (!domain) return;
  for (const std::size_t i : index->find(*domain))
    if (selected(entries[i])) visit(entries[i]);
}

std::vector<LoginCopy> copy_logins(const std::vector<model::VaultEntry>& entries, const session::EntryIndex* index,
                                   std::optional<std::string_view> origin) {
  std::vector<LoginCopy> out;
  // Logins with their passwords only for a named page.
  if (!origin) return out;
  walk(entries, index, origin, is_login, [&](const model::VaultEntry& e) { out.push_back(copy_of(e)); });
  return out;
}

std::vector<BridgeEntryMetadata> matching_logins(const std::vector<model::VaultEntry>& entries,
                                                 const session::EntryIndex* index,
                                                 std::optional<std::string_view> origin) {
  std::vector<BridgeEntryMetadata> out;
  walk(entries, index, origin, is_login, [&](const model::VaultEntry& e) { out.push_back(metadata_of(e, true)); });
  return out;
}

std::vector<BridgeEntryMetadata> mcp_logins(const std::vector<model::VaultEntry>& entries,
                                            const session::EntryIndex* index, std::optional<std::string_view> origin) {
  std::vector<BridgeEntryMetadata> out;
  walk(entries, index, origin, has_password, [&](const model::VaultEntry& e) { out.push_back(metadata_of(e, false)); });
  return out;
}

BridgeLoginEntry view_of(LoginCopy copy, const Clock& clock) {
  BridgeLoginEntry v = std::move(copy.view);
  if (copy.totp_secret) {
    const DateTime now = clock.now();
    if (now.seconds >= 0) {
      if (auto code = crypto::generate_totp_code(*copy.totp_secret, static_cast<std::uint64_t>(now.seconds)))
        v.totp_code = std::move(code->code);
    }
    zeroize_string(*copy.totp_secret);
  }
  return v;
}

}  // namespace

BridgeLoginEntry login_entry_view(const model::VaultEntry& e, const Clock& clock) { return view_of(copy_of(e), clock); }

std::vector<BridgeLoginEntry> login_views(std::vector<LoginCopy> copies, const Clock& clock) {
  std::vector<BridgeLoginEntry> out;
  out.reserve(copies.size());
  for (LoginCopy& c : copies) out.push_back(view_of(std::move(c), clock));
  return out;
}

std::vector<BridgeLoginEntry> collect_bridge_login_entries(const std::vector<model::VaultEntry>& entries,
                                                           std::optional<std::string_view> origin, const Clock& clock) {
  return login_views(copy_logins(entries, nullptr, origin), clock);
}

std::vector<BridgeEntryMetadata> collect_matching_logins(const std::vector<model::VaultEntry>& entries,
                                                         std::optional<std::string_view> origin) {
  return matching_logins(entries, nullptr, origin);
}

std::vector<BridgeEntryMetadata> collect_mcp_logins(const std::vector<model::VaultEntry>& entries,
                                                    std::optional<std::string_view> origin) {
  return mcp_logins(entries, nullptr, origin);
}

std::vector<LoginCopy> copy_bridge_logins(const std::vector<model::VaultEntry>& entries,
                                          const session::EntryIndex& index, std::optional<std::string_view> origin) {
  return copy_logins(entries, &index, origin);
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

const session::EntryIndex& site_index(session::SessionState& state) {
  return state.entry_index.of(state.vault, &registrable_domain);
}

std::string login_entries_json(const std::vector<BridgeLoginEntry>& list) { return json::to_json(list); }

std::string entry_metadata_json(const std::vector<BridgeEntryMetadata>& list) { return json::to_json(list); }

void wipe_login_views(std::vector<BridgeLoginEntry>& list) noexcept {
  for (BridgeLoginEntry& v : list) {
    if (v.password) zeroize_string(*v.password);
    if (v.totp_code) zeroize_string(*v.totp_code);
  }
}

}  // namespace pemberdax::bridge
