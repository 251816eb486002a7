#include "pemberdax/bridge/entries.hpp"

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

bool same_site_if_asked(const model::VaultEntry& e, const std::optional<SiteMatcher>& site) {
  if (!site) return true;
  return e.url && site->matches(*e.url);
}

std::optional<SiteMatcher> matcher_for(std::optional<std::string_view> origin) {
  if (!origin) return std::nullopt;
  return SiteMatcher(*origin);
}

bool login_selected(const model::VaultEntry& e, const std::optional<SiteMatcher>& site) {
  return !e.deleted_at && e.category == "Login" && same_site_if_asked(e, site);
}

bool has_visible_char(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!is_unicode_white_space(next_utf8_scalar(s, pos))) return true;
  return false;
}

BridgeEntryMetadata metadata_of(const model::VaultEntry& e, bool with_username) {
  return BridgeEntryMetadata{e.id, e.name, with_username ? e.username : std::nullopt, e.url, e.category};
}

}  // namespace

BridgeLoginEntry login_entry_view(const model::VaultEntry& e, const Clock& clock) {
  BridgeLoginEntry v{e.id, e.name, e.username, e.password, std::nullopt, e.url};
  if (e.totp_secret) {
    const DateTime now = clock.now();
    if (now.seconds >= 0) {
      if (auto code = crypto::generate_totp_code(*e.totp_secret, static_cast<std::uint64_t>(now.seconds)))
        v.totp_code = std::move(code->code);
    }
  }
  return v;
}

std::vector<BridgeLoginEntry> collect_bridge_login_entries(const std::vector<model::VaultEntry>& entries,
                                                           std::optional<std::string_view> origin, const Clock& clock) {
  std::vector<BridgeLoginEntry> out;
  if (!origin) return out;
  const auto site = matcher_for(origin);
  for (const auto& e : entries)
    if (login_selected(e, site)) out.push_back(login_entry_view(e, clock));
  return out;
}

std::vector<BridgeEntryMetadata> collect_matching_logins(const std::vector<model::VaultEntry>& entries,
                                                         std::optional<std::string_view> origin) {
  std::vector<BridgeEntryMetadata> out;
  const auto site = matcher_for(origin);
  for (const auto& e : entries)
    if (login_selected(e, site)) out.push_back(metadata_of(e, true));
  return out;
}

std::vector<BridgeEntryMetadata> collect_mcp_logins(const std::vector<model::VaultEntry>& entries,
                                                    std::optional<std::string_view> origin) {
  std::vector<BridgeEntryMetadata> out;
  const auto site = matcher_for(origin);
  for (const auto& e : entries)
    if (!e.deleted_at && e.password && has_visible_char(*e.password) && same_site_if_asked(e, site))
      out.push_back(metadata_of(e, false));
  return out;
}

std::string login_entries_json(const std::vector<BridgeLoginEntry>& list) { return json::to_json(list); }

std::string entry_metadata_json(const std::vector<BridgeEntryMetadata>& list) { return json::to_json(list); }

}  // namespace pemberdax::bridge
