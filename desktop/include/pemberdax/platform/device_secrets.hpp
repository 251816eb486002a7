#pragma once

// Secrets this device keeps for each cloud account: the Secret Key, the
// access and refresh tokens and the device identifier. Back-ends: the
// system credential store (Secret Service on Linux), a sealed second copy of
// the Secret Key in a file, and plain files in end-to-end test mode.
//
// Every operation normalises the e-mail it is given. Absent (nullopt) means
// nothing is stored; it is not an error.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::platform {

class CredentialStore;  // credential_store.hpp
class DataProtection;   // data_protection.hpp

class DeviceSecretStore {
 public:
  // Both back-ends must outlive the store. The environment is read on each
  // call (test mode, data folders), never remembered.
  DeviceSecretStore(CredentialStore& credentials, DataProtection& sealing);

  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view email);
  Result<void> store_secret_key(std::string_view email, std::string_view secret_key);
  Result<std::optional<SecretString>> load_stored_access_token(std::string_view email);
  Result<std::optional<SecretString>> load_stored_refresh_token(std::string_view email);
  Result<void> store_access_token(std::string_view email, std::string_view token);
  Result<void> store_refresh_token(std::string_view email, std::string_view token);
  Result<void> delete_stored_access_token(std::string_view email);
  Result<void> delete_stored_refresh_token(std::string_view email);
  Result<std::string> load_or_create_device_id(std::string_view email);
  Result<void> store_device_id(std::string_view email, std::string_view device_id);

  // Everything this device keeps for the account, from every back-end; the
  // session's remove-account command calls it after clearing the session.
  Result<void> remove_account(std::string_view email);

 private:
  CredentialStore& credentials_;
  DataProtection& sealing_;
};

}  // namespace pemberdax::platform
