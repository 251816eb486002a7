// The sharing rows. The module does the work; the application handle is
// taken for the reading order only, since the session's own scheduler
// starts the sync that follows a change.

#include "pemberdax/share_commands/share_commands.hpp"
#include "sharing_ops.hpp"

namespace pemberdax::commands::ops {

namespace sc = share_commands;

namespace {

// Used both for a missing account and for one that belongs to another session, so the page sees
// the same message in either case.
constexpr std::string_view kNoCloudAccount = "Cloud account not available";

// The session's cloud account: the one the program made for this session.
Result<CloudAccount*> cloud_of(Session& session, CloudAccount* account) {
  // The null test has to stand first, because the second test calls through the pointer. Sessions
  // are compared by address, not by content: an account bound to session A is refused for session
  // B even if both are signed in as the same user.
  if (account == nullptr || &account->session() != &session)
    return fail(std::string(kNoCloudAccount), ErrorKind::not_authenticated);
  // The pointer is not null from here on and is only borrowed; the caller of the row still owns
  // the account.
  return account;
}

}  // namespace

// Takes the account by reference, so there is no null case and no session to match it against;
// cloud_of is not needed.
Result<std::string> register_share_key(app::AppHandle&, CloudAccount& account) {
  return sc::register_share_key_cmd(account);
}

// Works on the session alone, so a missing cloud account is not refused at this level.
Result<std::string> ensure_share_keypair(app::AppHandle&, Session& session) {
  return sc::ensure_share_keypair_cmd(session);
}

Result<std::optional<sc::UserShareKeyInfo>> get_user_share_key(Session& session, std::string email,
                                                               std::string server_url, CloudAccount* account) {
  // PDX_TRY leaves the function with the error when the account does not fit, so nothing has been
  // sent on by then. Use `cloud` after this line and not `account`, which is the unchecked
  // argument.
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  return sc::get_user_share_key_cmd(*cloud, std::move(email), std::move(server_url));
}

Result<std::string> confirm_recipient_share_key(app::AppHandle&, Session& session, std::string email,
                                                std::int64_t expected_user_id, std::string expected_public_key,
                                                std::string expected_fingerprint, std::string server_url,
                                                CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  // The id, key and fingerprint the page expects go on together and unchanged. No comparison is
  // made here, so a new caller must not assume that this wrapper has checked them.
  return sc::confirm_recipient_share_key_cmd(*cloud, std::move(email), expected_user_id, std::move(expected_public_key),
                                             std::move(expected_fingerprint), std::move(server_url));
}

Result<FourTexts> prepare_shared_entry(Session& session, std::string entry_id, std::string recipient_email,
                                       std::int64_t recipient_user_id, std::string recipient_pub_key,
                                       bool show_password) {
  // Uses only the session, so preparing an entry does not go through cloud_of; share_with_user,
  // which sends one, does.
  return sc::prepare_shared_entry_cmd(session, std::move(entry_id), std::move(recipient_email), recipient_user_id,
                                      std::move(recipient_pub_key), show_password);
}

Result<void> share_with_user(Session& session, std::string recipient_email, std::string encrypted_payload,
                             std::string wrapped_key, std::string wrapped_key_nonce, std::string ephemeral_pub,
                             model::SharePermissions permissions, std::string item_type, std::string server_url,
                             CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  // Several neighbouring arguments are plain strings, so the compiler would not notice two of them
  // swapped. Keep the order of payload, wrapped key, nonce and ephemeral key when changing this
  // call.
  return sc::share_with_user_cmd(*cloud, std::move(recipient_email), std::move(encrypted_payload),
                                 std::move(wrapped_key), std::move(wrapped_key_nonce), std::move(ephemeral_pub),
                                 permissions, std::move(item_type), std::move(server_url));
}

Result<std::vector<model::InboxItem>> get_share_inbox(Session& session, std::string server_url, CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  return sc::get_share_inbox_cmd(*cloud, std::move(server_url));
}

Result<void> claim_share_item(Session& session, std::string item_id, std::string server_url, CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  return sc::claim_share_item_cmd(*cloud, std::move(item_id), std::move(server_url));
}

Result<void> accept_shared_entry(app::AppHandle&, Session& session, model::InboxItem item) {
  // The whole inbox item is moved into the session's call, and no cloud account is asked for,
  // unlike in claim_share_item.
  return sc::accept_shared_entry_cmd(session, std::move(item));
}

Result<TwoTexts> prepare_share_link(Session& session, std::string entry_id, bool show_username, bool show_password,
                                    bool show_url, bool show_notes) {
  // The four flags are filled in by position and must follow the field order of LinkVisibility.
  // Sharing only the user name gives {true, false, false, false}; a swap would still compile and
  // would expose a different field.
  return sc::prepare_share_link_cmd(session, std::move(entry_id),
                                    sc::LinkVisibility{show_username, show_password, show_url, show_notes});
}

Result<TwoTexts> create_share_link(Session& session, std::string entry_id, bool show_username, bool show_password,
                                   bool show_url, bool show_notes, std::uint32_t expires_in_days,
                                   std::uint32_t max_claims, std::string server_url, CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  // The day count and the claim count have the same type and stand side by side, so a swap would
  // go unnoticed. Both are passed on as they came, 0 included, with no range check in this layer.
  return sc::create_share_link_cmd(*cloud, std::move(entry_id),
                                   sc::LinkVisibility{show_username, show_password, show_url, show_notes},
                                   expires_in_days, max_claims, std::move(server_url));
}

Result<std::vector<cloud::ShareLinkInfo>> list_share_links(Session& session, std::string server_url,
                                                           CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  return sc::list_share_links_cmd(*cloud, std::move(server_url));
}

Result<void> revoke_share_link(Session& session, std::string link_id, std::string server_url, CloudAccount* account) {
  CloudAccount* cloud = PDX_TRY(cloud_of(session, account));
  // Only the id and the server go on; the link's owner is settled by which account cloud_of let
  // through.
  return sc::revoke_share_link_cmd(*cloud, std::move(link_id), std::move(server_url));
}

}  // namespace pemberdax::commands::ops
