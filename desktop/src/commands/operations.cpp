#include "operations.hpp"

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/storage/data_dir.hpp"

namespace pemberdax::commands::ops {

Result<std::string> get_default_vault_path() { return utf8_lossy(storage::default_vault_path().native()); }

Result<SecretString> generate_secret_key() { return crypto::generate_secret_key_cmd(); }

}  // namespace pemberdax::commands::ops
