#pragma once

// Sharing an entry with another user through the service's inbox, reading
// and importing what others shared, and share links. Encryption happens
// under the session mutex; every cloud call is made after releasing it,
// with the session's token, to the session's own server.
//
// The sender, permissions and item type of an inbox item are what the
// service says; nothing in the payload proves them.

#include <cstdint>
#include <string>
#include <vector>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/share_commands/share_payloads.hpp"

namespace pemberdax::share_commands {

inline constexpr std::string_view kRecipientNotPinned =
    "Recipient public key is not pinned; confirm its fingerprint before sharing";
inline constexpr std::string_view kEntryNotFound = "Entry not found";
inline constexpr std::string_view kRecoveryKitNotShareable =
    "The recovery kit and the account's Secret Key are never shared";
inline constexpr std::string_view kExpirationRequired = "Expiration is required for share links";

Result<PreparedShare> prepare_shared_entry_cmd(session::Session& session, std::string entry_id,
                                               std::string recipient_email, std::int64_t recipient_user_id,
                                               std::string recipient_pub_key, bool show_password);
Result<void> share_with_user_cmd(account::CloudAccount& account, std::string recipient_email,
                                 std::string encrypted_payload, std::string wrapped_key, std::string wrapped_key_nonce,
                                 std::string ephemeral_pub, model::SharePermissions permissions, std::string item_type,
                                 std::string server_url);
Result<std::vector<model::InboxItem>> get_share_inbox_cmd(account::CloudAccount& account, std::string server_url);
Result<void> claim_share_item_cmd(account::CloudAccount& account, std::string item_id, std::string server_url);
// Imports (or finds already imported) the item, commits, schedules a sync.
Result<void> accept_shared_entry_cmd(session::Session& session, model::InboxItem item);

Result<PreparedLink> prepare_share_link_cmd(session::Session& session, std::string entry_id, LinkVisibility visibility);
// The service's share id and the link key; the key never leaves this side.
Result<PreparedLink> create_share_link_cmd(account::CloudAccount& account, std::string entry_id,
                                           LinkVisibility visibility, std::uint32_t expires_in_days,
                                           std::uint32_t max_claims, std::string server_url);
Result<std::vector<cloud::ShareLinkInfo>> list_share_links_cmd(account::CloudAccount& account, std::string server_url);
Result<void> revoke_share_link_cmd(account::CloudAccount& account, std::string link_id, std::string server_url);

// The address handed out: base, "/share/l/", the id as a URI component,
// "#" and the link key as it is.
std::string share_link_url(std::string_view server_url, std::string_view share_id, std::string_view link_key);

}  // namespace pemberdax::share_commands
