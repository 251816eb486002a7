#pragma once

// A device without any stored secret: what every benchmark's session runs on.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/session/services.hpp"

namespace pemberdax::bench {

class NoSecrets final : public session::DeviceSecrets {
 public:
  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view) override {
    return std::optional<SecretString>{};
  }
  Result<void> store_secret_key(std::string_view, std::string_view) override { return {}; }
  Result<std::string> load_or_create_device_id(std::string_view) override { return std::string("bench-device"); }
};

}  // namespace pemberdax::bench
