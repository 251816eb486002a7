#include "pemberdax/storage/vault_crypto.hpp"

#include "pemberdax/model/wipe.hpp"
#include "pemberdax/storage/records.hpp"

namespace pemberdax::storage {

Result<crypto::EncryptedPayload> encrypt_vault(const model::Vault& vault, const crypto::AccountKey& key,
                                               RandomSource& rng, const Clock& clock) {
  // A copy of the whole decrypted vault; it is wiped before it goes.
  model::Vault normalized = normalize_vault(vault, clock);
  const model::WipeOnExit wipe(normalized);
  return crypto::encrypt_vault_document(normalized, key, rng);
}

Result<model::Vault> decrypt_vault(std::string_view ciphertext, std::string_view nonce,
                                   const crypto::AccountKey& key, const Clock& clock) {
  model::Vault vault = PDX_TRY(crypto::decrypt_vault_document(ciphertext, nonce, key));
  return normalize_vault(std::move(vault), clock);
}

}  // namespace pemberdax::storage
