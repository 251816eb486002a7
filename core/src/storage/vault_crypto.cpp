#include "pemberdax/storage/vault_crypto.hpp"

#include <algorithm>

#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/storage/records.hpp"

namespace pemberdax::storage {
namespace {

bool filed(const std::optional<std::string>& vault_id) { return vault_id && !vault_id->empty(); }

// Whether `normalize_vault` would leave the vault as it is, judged
// conservatively (any recipient pin counts as "might change"). A vault that
// was read, normalised and edited through the usual paths passes, and its
// save then needs no copy of the whole vault.
bool already_normalized(const model::Vault& v) {
  const std::string personal = model::default_vault_id();
  if (!std::any_of(v.vaults.begin(), v.vaults.end(), [&](const model::VaultInfo& i) { return i.id == personal; }))
    return false;
  if (!v.recipient_key_pins.empty()) return false;
  for (const model::Environment& env : v.environments)
    if (env.deleted_at && !env.variables.empty()) return false;
  for (const model::VaultEntry& e : v.entries)
    if (!filed(e.vault_id)) return false;
  for (const model::StoredPasskey& p : v.stored_passkeys)
    if (!filed(p.vault_id) || (p.deleted_at && p.private_key_material)) return false;
  for (const model::AttachmentRef& a : v.attachment_refs)
    if (!filed(a.vault_id) || (a.deleted_at && a.encryption_key_material)) return false;
  return true;
}

}  // namespace

Result<crypto::EncryptedPayload> encrypt_vault(const model::Vault& vault, const crypto::AccountKey& key,
                                               RandomSource& rng, const Clock& clock, std::size_t size_hint) {
  if (already_normalized(vault)) return crypto::encrypt_vault_document(vault, key, rng, size_hint);
  // A copy of the whole decrypted vault; it is wiped before it goes.
  model::Vault normalized = normalize_vault(vault, clock);
  const model::WipeOnExit wipe(normalized);
  return crypto::encrypt_vault_document(normalized, key, rng, size_hint);
}

Result<model::Vault> decrypt_vault(std::string_view ciphertext, std::string_view nonce, const crypto::AccountKey& key,
                                   const Clock& clock) {
  model::Vault vault = PDX_TRY(crypto::decrypt_vault_document(ciphertext, nonce, key));
  return normalize_vault(std::move(vault), clock);
}

}  // namespace pemberdax::storage
