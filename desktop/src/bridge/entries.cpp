#include "pemberdax/bridge/entries.hpp"

#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/site.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/json/writer.hpp"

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
                                                           std::optional<std::string_view> origin,
                                                           const Clock& clock) {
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

std::string login_entries_json(const std::vector<BridgeLoginEntry>& list) {
  std::string out;
  out.reserve(128 + list.size() * 160);
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& v = list[i];
    if (i) out += ',';
    bool first = true;
    out += '{';
    json::write_field_str(out, first, "id", v.id);
    json::write_field_str(out, first, "name", v.name);
    json::write_field_opt_str(out, first, "password", v.password);
    json::write_field_opt_str(out, first, "totp_code", v.totp_code);
    json::write_field_opt_str(out, first, "url", v.url);
    json::write_field_opt_str(out, first, "username", v.username);
    out += '}';
  }
  out += ']';
  return out;
}

std::string entry_metadata_json(const std::vector<BridgeEntryMetadata>& list) {
  std::string out;
  out.reserve(128 + list.size() * 128);
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& v = list[i];
    if (i) out += ',';
    bool first = true;
    out += '{';
    json::write_field_str(out, first, "category", v.category);
    json::write_field_str(out, first, "id", v.id);
    json::write_field_str(out, first, "name", v.name);
    json::write_field_opt_str(out, first, "url", v.url);
    json::write_field_opt_str(out, first, "username", v.username);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace pemberdax::bridge
