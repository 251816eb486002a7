// Linked into test binaries in place of the program's definition: their new
// vaults derive with the cheapest costs Argon2id accepts, so a test that
// creates and opens vaults by the hundred spends its time on what it tests.
// The derivation at the program's costs is tested where it is the subject
// (crypto_tests, and the real program's own tests).

#include "pemberdax/crypto/vault_keys.hpp"

namespace pemberdax::crypto {

model::KdfParams new_vault_kdf_params() { return {8, 1, 1}; }

}  // namespace pemberdax::crypto
