/*
 * Gives new vaults the default key derivation parameters, kDefaultKdfParams, unchanged.
 */
#include "pemberdax/crypto/vault_keys.hpp"

namespace pemberdax::crypto {

model::KdfParams new_vault_kdf_params() { return kDefaultKdfParams; }

}  // namespace pemberdax::crypto
