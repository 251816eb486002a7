#pragma once

// The session's view of the platform's device secret store. Header-only, so
// the session library itself does not link the platform back-ends; the
// program (and whoever else builds a real session) links pemberdax_platform.

#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/session/services.hpp"

namespace pemberdax::session {

class PlatformDeviceSecrets final : public DeviceSecrets {
 public:
  explicit PlatformDeviceSecrets(platform::DeviceSecretStore& store) : store_(store) {}
  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view email) override {
    return store_.load_stored_secret_key(email);
  }
  Result<void> store_secret_key(std::string_view email, std::string_view secret_key) override {
    return store_.store_secret_key(email, secret_key);
  }
  Result<std::string> load_or_create_device_id(std::string_view email) override {
    return store_.load_or_create_device_id(email);
  }
  platform::DeviceSecretStore& store() noexcept { return store_; }

 private:
  platform::DeviceSecretStore& store_;
};

}  // namespace pemberdax::session
