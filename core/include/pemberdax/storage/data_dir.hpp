#pragma once

// Where the product keeps its files. The desktop program, the native host
// and the vault storage all call this one rule so they meet in one folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pemberdax::storage {

// Reads one environment variable: its raw bytes, or nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvironmentLookup process_environment();

inline constexpr std::string_view kProductFolderName = "pemberdax";
inline constexpr std::string_view kVaultFileName = "vault.db";
inline constexpr std::string_view kTestDataDirVariable = "PEMBERDAX_TEST_DATA_DIR";

// The data folder, first rule that applies:
//   PEMBERDAX_TEST_DATA_DIR set (any bytes): that folder itself;
//   otherwise <base>/pemberdax with base the first usable of
//   APPDATA, XDG_CONFIG_HOME (absolute paths only), HOME/.config,
//   USERPROFILE/AppData/Roaming, and finally ".".
// A variable that is unset, empty or not UTF-8 is skipped. The folder is not
// created here.
std::filesystem::path data_directory(const EnvironmentLookup& env = process_environment());

// data_directory() / "vault.db".
std::filesystem::path default_vault_path(const EnvironmentLookup& env = process_environment());

}  // namespace pemberdax::storage
