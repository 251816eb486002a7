#pragma once

// A controlled environment for the platform tests: variables in a map,
// folders under one temporary folder.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/testing/files.hpp"

namespace pemberdax::platform::testing {

class FakeEnvironment {
 public:
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  storage::EnvironmentLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace pemberdax::platform::testing
