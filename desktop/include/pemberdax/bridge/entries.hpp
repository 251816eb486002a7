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
#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/entry_index.hpp"
#include "pemberdax/session/session.hpp"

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

// The same three selections with the session's index of entries by
// registrable domain: with an origin only the entries filed under its
// domain are looked at. The results are those of the walks above.
//
// The full view in two steps, so that the session mutex is held only for
// the copy: the selected logins with their TOTP secrets, then (after the
// release) their views, each with the code of the clock's second then.
//
// The copy keeps every text of the selection back to back in one wiped
// buffer: two allocations under the mutex, whatever the number of matches
// (one per text made the hold, and the wait of the callers queued behind
// it, grow with the matches).
struct LoginCopies {
  struct Text {
    std::size_t at = 0;
    std::size_t size = 0;
    bool present = false;
  };
  // A login's code when it was taken from the index's kept codes, else
  // its secret, for the code to be made from.
  struct Login {
    Text id, name, username, password, url, totp_secret, totp_code;
  };
  SecretString texts;
  std::vector<Login> logins;
};
LoginCopies copy_bridge_logins(const std::vector<model::VaultEntry>& entries, const session::EntryIndex& index,
                               std::optional<std::string_view> origin, const Clock& clock);
// The copies' buffer is wiped when they are dropped, at the end of the call.
std::vector<BridgeLoginEntry> login_views(LoginCopies copies, const Clock& clock);
std::vector<BridgeEntryMetadata> collect_matching_logins(const std::vector<model::VaultEntry>& entries,
                                                         const session::EntryIndex& index,
                                                         std::optional<std::string_view> origin);
std::vector<BridgeEntryMetadata> collect_mcp_logins(const std::vector<model::VaultEntry>& entries,
                                                    const session::EntryIndex& index,
                                                    std::optional<std::string_view> origin);

// The unlocked vault's index by registrable domain, built when the vault
// changed since the last look-up. The caller holds the session mutex.
const session::EntryIndex& site_index(session::SessionState& state);

// JSON arrays, object members in byte order of their names, null for absent.
std::string login_entries_json(const std::vector<BridgeLoginEntry>& list);

// Which metadata selection a listing shows: the extension's logins with
// their user names, or an agent's entries with a password, without them.
enum class MetadataSelection { logins, with_password };

// The JSON of entry_metadata_json over that selection (collect_matching_logins
// or collect_mcp_logins with the index), written as the entries are visited,
// into a buffer of `expected_bytes` made first: no record is copied out, so a
// whole listing holds the session mutex only as long as writing it takes.
std::string metadata_listing_json(const std::vector<model::VaultEntry>& entries, const session::EntryIndex& index,
                                  std::optional<std::string_view> origin, MetadataSelection selection,
                                  std::size_t expected_bytes);
// Overwrites the passwords and codes of views that have been written out.
void wipe_login_views(std::vector<BridgeLoginEntry>& list) noexcept;
// About the bytes entry_metadata_json writes for all of `entries` (texts
// that need no escapes), counted without copying.
std::size_t metadata_bytes_estimate(const std::vector<model::VaultEntry>& entries);

std::string entry_metadata_json(const std::vector<BridgeEntryMetadata>& list);

}  // namespace pemberdax::bridge
