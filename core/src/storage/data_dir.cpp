#include "pemberdax/storage/data_dir.hpp"

#include <cstdlib>

#include "pemberdax/base/text.hpp"

namespace pemberdax::storage {
namespace {

namespace fs = std::filesystem;

// The variable's text when it is set, not empty and UTF-8.
std::optional<std::string> usable(const EnvironmentLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

fs::path roaming_base(const EnvironmentLookup& env) {
  if (auto v = usable(env, "APPDATA")) return fs::path(*v);
  // Relative XDG paths are invalid by that convention and ignored.
  if (auto v = usable(env, "XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto v = usable(env, "HOME")) return fs::path(*v) / ".config";
  if (auto v = usable(env, "USERPROFILE")) return fs::path(*v) / "AppData" / "Roaming";
  return fs::path(".");
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

fs::path data_directory(const EnvironmentLookup& env) {
  // The test folder stands for the whole data folder, whatever its bytes.
  if (std::optional<std::string> test_dir = env(kTestDataDirVariable)) return fs::path(*test_dir);
  return roaming_base(env) / kProductFolderName;
}

fs::path default_vault_path(const EnvironmentLookup& env) { return data_directory(env) / kVaultFileName; }

}  // namespace pemberdax::storage
