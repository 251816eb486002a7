/*
 * Turns vault entries into sealed share payloads and received items back into entries. Outgoing,
 * an entry is written as JSON text, encrypted under a key made for that one call and joined as
 * nonce, colon, ciphertext; a share then wraps the key for the recipient, while a link returns it
 * in URL form. Incoming, the key is unwrapped, the payload is split at the colon, decrypted and
 * parsed, and local fields are set anew. Both directions must agree on the joined form.
 */
#include "pemberdax/share_commands/share_payloads.hpp"

#include <algorithm>

#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/sharing.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::share_commands {

namespace {

using json::write_field_bool;
using json::write_field_opt_str;
using json::write_field_str;
using json::write_member_key;

void write_opt_time(WipedText& out, bool& first, std::string_view key, const std::optional<DateTime>& t) {
  write_member_key(out, first, key);
  if (!t) {
    out += "null";
    return;
  }
  out += '"';
  write_rfc3339(out, *t);
  out += '"';
}

// A hidden value and a missing one both come out as null, so the reader cannot tell that something
// was withheld.
void write_opt_str(WipedText& out, bool& first, std::string_view key, const std::optional<std::string>& v,
                   bool shown = true) {
  write_member_key(out, first, key);
  if (shown && v) {
    json::write_json_string(out, *v);
  } else {
    out += "null";
  }
}

// Keys in byte order, as a sorted map writes them.
void write_identity(WipedText& out, bool& first, const std::optional<model::IdentityFields>& id) {
  write_member_key(out, first, "identity");
  if (!id) {
    out += "null";
    return;
  }
  bool inner = true;
  out += '{';
  write_opt_str(out, inner, "address", id->address);
  write_opt_str(out, inner, "document_id", id->document_id);
  write_opt_str(out, inner, "email", id->email);
  write_opt_str(out, inner, "full_name", id->full_name);
  write_opt_str(out, inner, "phone", id->phone);
  out += '}';
}

void write_permissions(WipedText& out, bool& first, const model::SharePermissions& p) {
  write_member_key(out, first, "permissions");
  bool inner = true;
  out += '{';
  write_field_bool(out, inner, "can_edit", p.can_edit);
  write_field_bool(out, inner, "can_reshare", p.can_reshare);
  write_field_bool(out, inner, "can_view", p.can_view);
  write_field_bool(out, inner, "show_password", p.show_password);
  out += '}';
}

// The head every payload shares: category, deleted_at, favorite, id.
void write_head(WipedText& out, bool& first, const model::VaultEntry& e) {
  // The object opened here is closed by the caller. The flag first goes by reference through each
  // writer, so that commas fall only between members.
  out += '{';
  write_field_str(out, first, "category", e.category);
  write_opt_time(out, first, "deleted_at", e.deleted_at);
  write_field_bool(out, first, "favorite", e.favorite);
  write_field_str(out, first, "id", e.id);
}

// "nonce:ciphertext" of the text under a fresh key.
Result<std::string> seal(const WipedText& text, const crypto::ShareKey& key, RandomSource& random) {
  crypto::EncryptedPayload sealed = PDX_TRY(crypto::encrypt_share_payload(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key, random));
  std::string out;
  out.reserve(sealed.nonce.size() + 1 + sealed.ciphertext.size());
  out.append(sealed.nonce).append(1, ':').append(sealed.ciphertext);
  return out;
}

// Swaps the two base64 characters that have a meaning in URLs: a+b/c= becomes a-b_c=, with the
// padding kept.
std::string url_safe(std::string b64) {
  std::replace(b64.begin(), b64.end(), '+', '-');
  std::replace(b64.begin(), b64.end(), '/', '_');
  return b64;
}

}  // namespace

// The calls follow the byte order of the keys, a rule to keep when adding a field. Without
// show_password the password is written as null and its text stays out of the payload.
WipedText share_payload_text(const model::VaultEntry& e, const model::SharePermissions& permissions) {
  WipedText out;
  out.reserve(512);
  bool first = true;
  write_head(out, first, e);
  write_identity(out, first, e.identity);
  write_field_str(out, first, "name", e.name);
  write_opt_str(out, first, "notes", e.notes);
  write_opt_str(out, first, "password", e.password, permissions.show_password);
  write_permissions(out, first, permissions);
  write_opt_str(out, first, "secret_key", e.secret_key);
  write_opt_str(out, first, "totp_secret", e.totp_secret);
  write_opt_time(out, first, "updated_at", e.updated_at);
  write_opt_str(out, first, "url", e.url);
  write_opt_str(out, first, "username", e.username);
  write_opt_str(out, first, "vault_id", e.vault_id);
  out += '}';
  return out;
}

// Identity, permissions, secret_key and totp_secret are left out of a link altogether, while the
// fields that LinkVisibility governs stay as members and turn null when hidden.
WipedText share_link_payload_text(const model::VaultEntry& e, const LinkVisibility& v) {
  WipedText out;
  out.reserve(384);
  bool first = true;
  write_head(out, first, e);
  write_field_str(out, first, "name", e.name);
  write_opt_str(out, first, "notes", e.notes, v.show_notes);
  write_opt_str(out, first, "password", e.password, v.show_password);
  write_opt_time(out, first, "updated_at", e.updated_at);
  write_opt_str(out, first, "url", e.url, v.show_url);
  write_opt_str(out, first, "username", e.username, v.show_username);
  write_opt_str(out, first, "vault_id", e.vault_id);
  out += '}';
  return out;
}

// Seals the entry with a fresh key, then wraps that key for the recipient's public key. The result
// holds only the wrapped key, and an error in either step returns before a PreparedShare exists.
Result<PreparedShare> build_share_payload(const model::VaultEntry& entry, std::string_view recipient_public_key,
                                          const model::SharePermissions& permissions, RandomSource& random) {
  const crypto::ShareKey key = crypto::generate_share_key(random);
  std::string sealed = PDX_TRY(seal(share_payload_text(entry, permissions), key, random));
  crypto::WrappedShareKey wrapped = PDX_TRY(crypto::wrap_share_key(recipient_public_key, key, random));
  return PreparedShare{std::move(sealed), std::move(wrapped.wrapped_key), std::move(wrapped.wrapped_key_nonce),
                       std::move(wrapped.ephemeral_pub)};
}

// Nothing is wrapped here: the key itself is returned, so whoever holds it together with the
// payload can read the entry.
Result<PreparedLink> build_share_link_payload(const model::VaultEntry& entry, const LinkVisibility& visibility,
                                              RandomSource& random) {
  const crypto::ShareKey key = crypto::generate_share_key(random);
  std::string sealed = PDX_TRY(seal(share_link_payload_text(entry, visibility), key, random));
  return PreparedLink{std::move(sealed), url_safe(crypto::base64_encode(key.span()))};
}

Result<model::VaultEntry> decode_inbox_item(const model::InboxItem& item, std::string_view private_key,
                                            const Clock& clock) {
  const crypto::ShareKey key =
      PDX_TRY(crypto::unwrap_share_key(private_key, item.ephemeral_pub, item.wrapped_key, item.wrapped_key_nonce));
  const std::string_view payload = item.encrypted_payload;
  // Splits at the first colon, as seal joined the parts: n1:c1 gives nonce n1 and ciphertext c1.
  // The decrypt call takes the ciphertext first.
  const std::size_t colon = payload.find(':');
  if (colon == std::string_view::npos) return fail(std::string(kInvalidPayloadFormat), ErrorKind::invalid_input);
  const crypto::SecretBytes plain =
      PDX_TRY(crypto::decrypt_share_payload(payload.substr(colon + 1), payload.substr(0, colon), key));
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  auto value = json::json_value_from_slice(text);
  if (!value) return fail(std::string(kParseInboxItemPrefix) + value.error().text(), ErrorKind::invalid_input);
  auto read = model::vault_entry_from_json_value(std::move(*value));
  if (!read) return fail(std::string(kDeserializeInboxEntryPrefix) + read.error().text(), ErrorKind::invalid_input);
  model::VaultEntry entry = std::move(*read);
  // The id comes from the inbox item, not from the sender's entry, so one item yields the same id
  // each time. import_shared_entry relies on this to find duplicates.
  entry.id = std::string(kSharedIdPrefix) + item.id;
  // From here on the sender's bookkeeping is replaced: version, deletion mark and history start
  // empty, and sender and permissions are taken from the item, not from the decrypted text.
  entry.vault_id = "personal";
  entry.updated_at = clock.now();
  entry.version = {};
  entry.deleted_at.reset();
  entry.history.clear();
  entry.shared_by = item.sender_email;
  entry.shared_permissions = item.permissions;
  return entry;
}

// Tries the current key, then the retired ones in order, so items sealed for an earlier public key
// can still be opened. Errors of single tries are dropped; when none works the caller gets
// kNoKeyDecrypts.
Result<model::VaultEntry> decrypt_inbox_item(const model::InboxItem& item, const model::UserKeyPair& keys,
                                             const Clock& clock) {
  if (auto r = decode_inbox_item(item, keys.private_key, clock)) return r;
  for (const model::RetiredShareKey& retired : keys.alternate_keys)
    if (auto r = decode_inbox_item(item, retired.private_key, clock)) return r;
  return fail(std::string(kNoKeyDecrypts), ErrorKind::crypto);
}

// Returns true when the entry was added, and false when its id is already in the vault, in which
// case the present entry is left unchanged. A vault without a sharing key pair is an error.
Result<bool> import_shared_entry(model::Vault& vault, const model::InboxItem& item, const Clock& clock) {
  if (!vault.sharing_keypair) return fail(std::string(kNoSharingKeypair), ErrorKind::not_found);
  model::VaultEntry entry = PDX_TRY(decrypt_inbox_item(item, *vault.sharing_keypair, clock));
  const bool present = std::any_of(vault.entries.begin(), vault.entries.end(),
                                   [&](const model::VaultEntry& e) { return e.id == entry.id; });
  if (present) return false;
  vault.entries.push_back(std::move(entry));
  return true;
}

}  // namespace pemberdax::share_commands
