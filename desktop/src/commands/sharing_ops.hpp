/*
 * Declares the sharing commands, which differ mainly in what they need to run. Those that only
 * prepare or accept an entry work on the session alone, while those that reach the server also
 * take a CloudAccount pointer, which is checked against the session before any work is passed on.
 * A null pointer, or an account made for another session, ends the call with a not_authenticated
 * error. The arguments come by value and are moved on into the sharing module.
 */
#pragma once

// The sharing rows: thin calls into the sharing module, each taking its
// parameters in reading order. The cloud rows read the session first and
// make their calls through its cloud account (last, never from the page).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemberdax/account/context.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/share_commands/share_keys.hpp"

namespace pemberdax::commands::ops {

using FourTexts = std::array<std::string, 4>;
using TwoTexts = std::array<std::string, 2>;
using account::CloudAccount;
using session::Session;

// The one command here that takes the account by reference, so the caller must have an account
// before calling.
Result<std::string> register_share_key(app::AppHandle& app, CloudAccount& account);
Result<std::string> ensure_share_keypair(app::AppHandle& app, Session& session);
// There are three outcomes to tell apart: an error, success with no key information, and success
// with it.
Result<std::optional<share_commands::UserShareKeyInfo>> get_user_share_key(Session& session, std::string email,
                                                                           std::string server_url,
                                                                           CloudAccount* account);
Result<std::string> confirm_recipient_share_key(app::AppHandle& app, Session& session, std::string email,
                                                std::int64_t expected_user_id, std::string expected_public_key,
                                                std::string expected_fingerprint, std::string server_url,
                                                CloudAccount* account);
// The texts come back by position, without names, so the page and the sharing module must agree on
// their order.
Result<FourTexts> prepare_shared_entry(Session& session, std::string entry_id, std::string recipient_email,
                                       std::int64_t recipient_user_id, std::string recipient_pub_key,
                                       bool show_password);
Result<void> share_with_user(Session& session, std::string recipient_email, std::string encrypted_payload,
                             std::string wrapped_key, std::string wrapped_key_nonce, std::string ephemeral_pub,
                             model::SharePermissions permissions, std::string item_type, std::string server_url,
                             CloudAccount* account);
// An empty inbox is a success with an empty list, while a missing account is an error.
Result<std::vector<model::InboxItem>> get_share_inbox(Session& session, std::string server_url, CloudAccount* account);
Result<void> claim_share_item(Session& session, std::string item_id, std::string server_url, CloudAccount* account);
// Takes the full item and not its id, so the caller must still hold what get_share_inbox returned.
Result<void> accept_shared_entry(app::AppHandle& app, Session& session, model::InboxItem item);
// Takes the same four flags as create_share_link but no expiry, claim limit or server, and runs
// without a cloud account.
Result<TwoTexts> prepare_share_link(Session& session, std::string entry_id, bool show_username, bool show_password,
                                    bool show_url, bool show_notes);
Result<TwoTexts> create_share_link(Session& session, std::string entry_id, bool show_username, bool show_password,
                                   bool show_url, bool show_notes, std::uint32_t expires_in_days,
                                   std::uint32_t max_claims, std::string server_url, CloudAccount* account);
Result<std::vector<cloud::ShareLinkInfo>> list_share_links(Session& session, std::string server_url,
                                                           CloudAccount* account);
// The id names a link on the server, so the session's own account is needed, as it is for listing
// the links.
Result<void> revoke_share_link(Session& session, std::string link_id, std::string server_url, CloudAccount* account);

}  // namespace pemberdax::commands::ops
