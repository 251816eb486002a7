/*
 * Prepares entries for sharing with a user or by link, and carries the requests to the server.
 * Preparation runs under the session lock, where shareable_entry decides whether an entry may
 * leave; sending goes through with_share_client. For a user, prepare_shared_entry_cmd makes the
 * payload and share_with_user_cmd takes the encrypted parts to send. For a link,
 * create_share_link_cmd does both steps but keeps the second part of the prepared link from the
 * server. Received items are claimed on the server and imported into the vault by separate
 * commands.
 */
#include "pemberdax/share_commands/share_commands.hpp"

#include <algorithm>

#include "pemberdax/audit/recovery_kit.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/text.hpp"
#include "pemberdax/session/sharing_steps.hpp"
#include "pemberdax/share_commands/share_keys.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"

namespace pemberdax::share_commands {

namespace {

// The pointer leads into the vault's own list, so it holds only while the lock is kept and the
// entries are not changed.
const model::VaultEntry* find_entry(const model::Vault& vault, std::string_view id) {
  const auto it =
      std::find_if(vault.entries.begin(), vault.entries.end(), [&](const model::VaultEntry& e) { return e.id == id; });
  return it == vault.entries.end() ? nullptr : &*it;
}

bool holds_text(const std::optional<std::string>& field, const SecretString& secret) {
  // An empty secret matches nothing; otherwise entries with a blank field would be refused. The
  // comparison takes constant time because one side is a secret.
  return field && !secret.view().empty() && constant_time_equal(*field, secret.view());
}

// The entry to share. The recovery kit (and any entry that carries the
// account's Secret Key) unlocks the whole account: it never leaves in a
// share or a link.
Result<const model::VaultEntry*> shareable_entry(const session::SessionState& s, std::string_view id) {
  // The vault must be open: both callers check that first, as it is dereferenced here.
  const model::VaultEntry* entry = find_entry(*s.vault, id);
  if (entry == nullptr) return fail(std::string(kEntryNotFound), ErrorKind::not_found);
  if (entry->id == audit::kRecoveryKitEntryId ||
      (s.secret_key && (holds_text(entry->secret_key, *s.secret_key) || holds_text(entry->password, *s.secret_key) ||
                        holds_text(entry->notes, *s.secret_key))))
    return fail(std::string(kRecoveryKitNotShareable), ErrorKind::invalid_input);
  return entry;
}

// Takes the caller's guard instead of locking, so create_share_link_cmd can check more of the
// state under the same lock.
Result<PreparedLink> build_link_locked(session::SessionGuard& g, std::string_view entry_id,
                                       const LinkVisibility& visibility) {
  if (!g->vault) return fail(std::string(kVaultNotUnlocked));
  const model::VaultEntry* entry = PDX_TRY(shareable_entry(g.state(), entry_id));
  return build_share_link_payload(*entry, visibility, g.session().services().random);
}

}  // namespace

Result<PreparedShare> prepare_shared_entry_cmd(session::Session& session, std::string entry_id,
                                               std::string recipient_email, std::int64_t recipient_user_id,
                                               std::string recipient_pub_key, bool show_password) {
  session::SessionGuard g = PDX_TRY(session.lock());
  if (!g->vault) return fail(std::string(kVaultNotUnlocked));
  // The recipient's key is checked against the vault before the entry is looked up. Any answer
  // other than trusted refuses the share, because the payload is built for exactly this key.
  const sharing::RecipientKeyTrust trust =
      PDX_TRY(sharing::recipient_key_trust(*g->vault, recipient_user_id, recipient_email, recipient_pub_key));
  if (!std::holds_alternative<sharing::RecipientKeyTrusted>(trust)) return fail(std::string(kRecipientNotPinned));
  const model::VaultEntry* entry = PDX_TRY(shareable_entry(g.state(), entry_id));
  // The recipient may view but not edit or pass the entry on; only showing the password is the
  // caller's choice.
  const model::SharePermissions permissions{
      .can_view = true, .can_edit = false, .can_reshare = false, .show_password = show_password};
  return build_share_payload(*entry, recipient_pub_key, permissions, session.services().random);
}

Result<void> share_with_user_cmd(account::CloudAccount& account, std::string recipient_email,
                                 std::string encrypted_payload, std::string wrapped_key, std::string wrapped_key_nonce,
                                 std::string ephemeral_pub, model::SharePermissions permissions, std::string item_type,
                                 std::string server_url) {
  // The session lock is not taken here: the parts arrive already encrypted, and the vault is not
  // needed.
  return with_share_client(account, server_url, [&](cloud::ApiClient& c) {
    return c.api_send_share(recipient_email, encrypted_payload, wrapped_key, wrapped_key_nonce, ephemeral_pub,
                            permissions, item_type);
  });
}

Result<std::vector<model::InboxItem>> get_share_inbox_cmd(account::CloudAccount& account, std::string server_url) {
  return with_share_client(account, server_url, [](cloud::ApiClient& c) { return c.api_fetch_share_inbox_all(); });
}

Result<void> claim_share_item_cmd(account::CloudAccount& account, std::string item_id, std::string server_url) {
  // Only tells the server; the item enters the vault through accept_shared_entry_cmd.
  return with_share_client(account, server_url, [&](cloud::ApiClient& c) { return c.api_claim_share(item_id); });
}

Result<void> accept_shared_entry_cmd(session::Session& session, model::InboxItem item) {
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    const Clock& clock = session.services().clock;
    PDX_TRY_VOID(session::accept_shared_entry_guard(
        g, item, [&](model::Vault& vault, const model::InboxItem& it) -> Result<void> {
          // The guard step expects a result without a value, so only the failure of the import is
          // passed on.
          PDX_TRY_VOID(import_shared_entry(vault, it, clock));
          return {};
        }));
  }
  // Runs after the block has released the lock, and only if the import was committed.
  session.schedule_background_sync();
  return {};
}

Result<PreparedLink> prepare_share_link_cmd(session::Session& session, std::string entry_id,
                                            LinkVisibility visibility) {
  session::SessionGuard g = PDX_TRY(session.lock());
  // Nothing is sent here: the caller gets both parts of the prepared link.
  return build_link_locked(g, entry_id, visibility);
}

Result<PreparedLink> create_share_link_cmd(account::CloudAccount& account, std::string entry_id,
                                           LinkVisibility visibility, std::uint32_t expires_in_days,
                                           std::uint32_t max_claims, std::string server_url) {
  // Declared outside the block so that it outlives the lock, which is released before the network
  // call.
  PreparedLink link;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    // Zero days is refused before any payload is built.
    if (expires_in_days == 0) return fail(std::string(kExpirationRequired), ErrorKind::invalid_input);
    link = PDX_TRY(build_link_locked(g, entry_id, visibility));
    // Being signed out is reported here, before a request is tried.
    if (!g->access_token) return fail(std::string(kNotAuthenticated), ErrorKind::not_authenticated);
  }
  cloud::CreatedShareLink created = PDX_TRY(with_share_client(account, server_url, [&](cloud::ApiClient& c) {
    // Only the first part goes to the server. The second stays on this side and is returned to the
    // caller.
    return c.api_create_share_link(link[0], expires_in_days, max_claims);
  }));
  // Here the first place holds the server's share id, not the payload that prepare_share_link_cmd
  // puts there.
  return PreparedLink{std::move(created.share_id), std::move(link[1])};
}

Result<std::vector<cloud::ShareLinkInfo>> list_share_links_cmd(account::CloudAccount& account, std::string server_url) {
  return with_share_client(account, server_url, [](cloud::ApiClient& c) { return c.api_list_share_links(); });
}

Result<void> revoke_share_link_cmd(account::CloudAccount& account, std::string link_id, std::string server_url) {
  return with_share_client(account, server_url, [&](cloud::ApiClient& c) { return c.api_revoke_share_link(link_id); });
}

// Server "host//", id "ab" and key "k1" give "host/share/l/ab#k1". The key follows '#' because
// browsers do not send that part of an address to the server. It is added as it is, so it must
// already be fit for an address, while the id is percent-encoded.
std::string share_link_url(std::string_view server_url, std::string_view share_id, std::string_view link_key) {
  std::string out(server_url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += "/share/l/";
  out += cloud::percent_encode_component(share_id);
  out += '#';
  out += link_key;
  return out;
}

}  // namespace pemberdax::share_commands
