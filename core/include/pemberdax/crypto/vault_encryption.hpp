#pragma once

// The vault document under the account key, and new containers. The
// repairs of `normalize_vault` live with storage, which builds on this
// module; the callers there normalise before `encrypt_vault_document` and
// after `decrypt_vault_document`.

#include <cstddef>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::crypto {

// The compact JSON of `vault` (as given), encrypted with a fresh nonce. The
// JSON text is wiped before release. Errors "Encryption failed: {}".
// `size_hint`, the document's size as last written (0 when unknown), lets
// the text be written into one buffer instead of a chain of doublings.
Result<EncryptedPayload> encrypt_vault_document(const model::Vault& vault, const AccountKey& key,
                                                RandomSource& rng = system_random(), std::size_t size_hint = 0);

// The size of the document a container's ciphertext holds, as a hint for
// the next `encrypt_vault_document` under it.
inline std::size_t document_size_hint(const model::EncryptedVaultContainer& c) { return c.ciphertext.size() / 4 * 3; }

// `decrypt_vault_bytes`, then the vault reader: "Failed to parse decrypted
// vault data: {}" with the reader's description. The plaintext is wiped.
Result<model::Vault> decrypt_vault_document(std::string_view ciphertext, std::string_view nonce, const AccountKey& key);

// What a save asks before it replaces a readable vault: the ciphertext
// authenticates under `key` (only a holder of the key could have made it)
// and its document opens as an object; only the first block is deciphered.
// Anything else is deciphered and passed over once without building it, and
// refused unless it is a well-formed object with its entries. Errors as
// `decrypt_vault_document`; the plaintext is wiped.
Result<void> check_vault_document_opens(std::string_view ciphertext, std::string_view nonce, const AccountKey& key);

// The result of creating a container: what to store, the key to keep
// unlocked, and the document that went in.
struct NewVaultMaterial {
  model::EncryptedVaultContainer container;
  AccountKey account_key;
  model::Vault vault;
};

// A new container around `document` for these credentials: checks the
// Secret Key, new account id, salt and account key, default costs, wraps
// the key and encrypts the document (as given: callers pass it normalised).
Result<NewVaultMaterial> create_vault_container(std::string_view email, std::string_view master_password,
                                                std::string_view secret_key, model::Vault document,
                                                RandomSource& rng = system_random());

}  // namespace pemberdax::crypto
