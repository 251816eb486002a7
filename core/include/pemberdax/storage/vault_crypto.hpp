#pragma once

// The vault document under the account key, normalised on both ways: what
// the unlock, save and sync paths call.

#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::storage {

// Encrypts a normalised copy of `vault` (the caller's value is unchanged)
// with a fresh nonce; `size_hint` as for `crypto::encrypt_vault_document`.
Result<crypto::EncryptedPayload> encrypt_vault(const model::Vault& vault, const crypto::AccountKey& key,
                                               RandomSource& rng = crypto::system_random(),
                                               const Clock& clock = system_clock(), std::size_t size_hint = 0);

// Decrypts and parses the document, then normalises it.
Result<model::Vault> decrypt_vault(std::string_view ciphertext, std::string_view nonce, const crypto::AccountKey& key,
                                   const Clock& clock = system_clock());

// The container's own vault.
inline Result<model::Vault> decrypt_vault(const model::EncryptedVaultContainer& container,
                                          const crypto::AccountKey& key, const Clock& clock = system_clock()) {
  return decrypt_vault(container.ciphertext, container.nonce, key, clock);
}

}  // namespace pemberdax::storage
