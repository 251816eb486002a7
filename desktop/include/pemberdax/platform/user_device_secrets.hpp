#pragma once

// The device secret store as the program uses it: the Secret Service and
// the per-user sealing key beside the sealed Secret Key files.

#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"

namespace pemberdax::platform {

class UserDeviceSecrets {
 public:
  explicit UserDeviceSecrets(storage::EnvironmentLookup env = storage::process_environment())
      : sealing_([env] { return default_sealing_key_path(env); }),
        store_(credentials_, sealing_, DeviceSecretContext{env}) {}
  UserDeviceSecrets(const UserDeviceSecrets&) = delete;
  UserDeviceSecrets& operator=(const UserDeviceSecrets&) = delete;

  DeviceSecretStore& store() noexcept { return store_; }

 private:
  SecretServiceCredentialStore credentials_;
  KeyFileDataProtection sealing_;
  DeviceSecretStore store_;
};

}  // namespace pemberdax::platform
