#pragma once

// The entry views the bridge hands out: the extension's login view (with
// password and current TOTP code) and the descriptive metadata view, and
// the selections over the vault's entries that feed them. Pure functions of
// the entries, the page origin and the wall clock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::bridge {

struct BridgeLoginEntry {
  std::string id;
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> totp_code;
  std::optional<std::string> url;
};

struct BridgeEntryMetadata {
  std::string id;
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> url;
  std::string category;
};

// The view of one entry; the TOTP code for the clock's whole second, null
// when the secret is unusable or the clock reads before 1970.
BridgeLoginEntry login_entry_view(const model::VaultEntry& entry, const Clock& clock);

// The login selection: not deleted, category exactly "Login", and (with an
// origin) same site. The password selection (MCP): not deleted, a password
// that is not all white space, and (with an origin) same site.
//
// Logins with their passwords only for a named page: without an origin
// nothing is handed out, so no caller can dump every password at once.
std::vector<BridgeLoginEntry> collect_bridge_login_entries(const std::vector<model::VaultEntry>& entries,
                                                           std::optional<std::string_view> origin, const Clock& clock);
std::vector<BridgeEntryMetadata> collect_matching_logins(const std::vector<model::VaultEntry>& entries,
                                                         std::optional<std::string_view> origin);
// The MCP listing: descriptive fields, never the user name.
std::vector<BridgeEntryMetadata> collect_mcp_logins(const std::vector<model::VaultEntry>& entries,
                                                    std::optional<std::string_view> origin);

// JSON arrays, object members in byte order of their names, null for absent.
std::string login_entries_json(const std::vector<BridgeLoginEntry>& list);
std::string entry_metadata_json(const std::vector<BridgeEntryMetadata>& list);

}  // namespace pemberdax::bridge
