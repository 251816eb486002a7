/*
 * Puts a vault's records into a consistent shape, stamps changed ones, and builds or retires
 * single records. decrypt_vault passes what it reads through normalize_vault, and encrypt_vault
 * does so when its own test finds something that might change. The builders file records under the
 * default vault and take ids and times from the caller's random source and clock. Nothing here
 * locks or keeps state between calls.
 */
#include "pemberdax/storage/records.hpp"

#include <algorithm>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"

namespace pemberdax::storage {
namespace {

using model::Vault;

// An absent and an empty vault id both mean "no vault": file it under the
// default one.
void repair_vault_id(std::optional<std::string>& vault_id) {
  if (!vault_id || vault_id->empty()) vault_id = model::default_vault_id();
}

// Tombstones keep no key material; the text is zeroed before it goes.
void drop_secret(std::optional<std::string>& secret) {
  if (secret) zeroize_string(*secret);
  secret.reset();
}

model::VaultInfo default_vault_record(const Clock& clock) {
  model::VaultInfo info = model::default_vault_info();
  info.updated_at = clock.now();
  return info;
}

}  // namespace

// Takes the vault by value, so a caller that still needs its own passes a copy and others move.
// already_normalized in vault_crypto.cpp mirrors these repairs: one added here needs its test
// there, or encrypt_vault will skip it.
Vault normalize_vault(Vault vault, const Clock& clock) {
  const std::string personal = model::default_vault_id();
  const bool has_personal = std::any_of(vault.vaults.begin(), vault.vaults.end(),
                                        [&](const model::VaultInfo& v) { return v.id == personal; });
  // The default record goes first and the existing ones keep their order behind it.
  if (!has_personal) vault.vaults.insert(vault.vaults.begin(), default_vault_record(clock));

  for (model::Environment& env : vault.environments) {
    // The environment itself stays, so its deletion is still on record.
    if (env.deleted_at) env.variables.clear();  // each value wipes itself
  }
  for (model::VaultEntry& e : vault.entries) repair_vault_id(e.vault_id);
  for (model::StoredPasskey& p : vault.stored_passkeys) {
    repair_vault_id(p.vault_id);
    if (p.deleted_at) drop_secret(p.private_key_material);
  }
  for (model::AttachmentRef& a : vault.attachment_refs) {
    repair_vault_id(a.vault_id);
    if (a.deleted_at) drop_secret(a.encryption_key_material);
  }
  // Merging with an empty set puts the stored pins through the merge's own rules without adding
  // one.
  vault.recipient_key_pins = sharing::merge_recipient_key_pins(std::move(vault.recipient_key_pins), {});
  return vault;
}

// Compares each list with the same list in the baseline and leaves the marking to the model
// helpers. With no baseline they get a null pointer instead of a list. Recipient pins are not
// stamped here.
void stamp_changed_records(Vault& vault, std::string_view replica_id, const Vault* baseline, const Clock& clock) {
  // The pointer refers into the baseline itself, with no copy, so the baseline must outlive these
  // calls.
  auto prev = [&](auto member) { return baseline != nullptr ? &(baseline->*member) : nullptr; };
  model::stamp_changed_records(vault.environments, prev(&Vault::environments), replica_id, clock);
  model::stamp_changed_records(vault.vaults, prev(&Vault::vaults), replica_id, clock);
  model::stamp_changed_records(vault.entries, prev(&Vault::entries), replica_id, clock);
  model::stamp_changed_records(vault.stored_passkeys, prev(&Vault::stored_passkeys), replica_id, clock);
  model::stamp_changed_attachment_refs(vault.attachment_refs, prev(&Vault::attachment_refs), replica_id, clock);
  model::stamp_changed_records(vault.security_findings, prev(&Vault::security_findings), replica_id, clock);
}

Vault new_empty_vault(const Clock& clock) {
  Vault v;
  // Added up front, so normalize_vault finds the default vault and inserts no second one.
  v.vaults.push_back(default_vault_record(clock));
  return normalize_vault(std::move(v), clock);
}

model::VaultEntry new_vault_entry(std::string name, std::optional<std::string> username,
                                  std::optional<std::string> password, std::optional<std::string> url,
                                  std::optional<std::string> notes, std::string category, const RecordContext& ctx) {
  model::VaultEntry e;
  e.id = new_uuid_v4(ctx.random);
  e.vault_id = model::default_vault_id();
  e.name = std::move(name);
  e.username = std::move(username);
  e.password = std::move(password);
  e.url = std::move(url);
  e.notes = std::move(notes);
  e.category = std::move(category);
  e.updated_at = ctx.clock.now();
  return e;
}

model::AttachmentRef new_attachment_ref(std::string entry_id, std::optional<std::string> vault_id,
                                        std::string display_name, std::optional<std::string> content_type,
                                        std::uint64_t ciphertext_size_bytes, std::string storage_key,
                                        std::string encryption_nonce, std::string encryption_key_material,
                                        const RecordContext& ctx) {
  model::AttachmentRef a;
  // One clock reading serves both times, so a new attachment has equal creation and update times.
  const DateTime now = ctx.clock.now();
  a.id = new_uuid_v4(ctx.random);
  a.entry_id = std::move(entry_id);
  // Only an absent id gets the default here; an empty one is kept until normalize_vault files it.
  a.vault_id = vault_id ? std::move(vault_id) : std::optional<std::string>(model::default_vault_id());
  a.display_name = std::move(display_name);
  a.content_type = std::move(content_type);
  a.ciphertext_size_bytes = ciphertext_size_bytes;
  a.storage_key = std::move(storage_key);
  a.encryption_nonce = std::move(encryption_nonce);
  a.encryption_key_material = std::move(encryption_key_material);
  a.created_at = now;
  a.updated_at = now;
  return a;
}

// Both times are the same instant, and the key goes at once instead of waiting for
// normalize_vault. The other members, storage key included, stay.
void tombstone_attachment_ref(model::AttachmentRef& ref, DateTime t) {
  ref.deleted_at = t;
  ref.updated_at = t;
  drop_secret(ref.encryption_key_material);
}

}  // namespace pemberdax::storage
