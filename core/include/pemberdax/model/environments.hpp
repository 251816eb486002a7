#pragma once

// Named sets of environment variables inside the vault. Every operation
// checks everything before its first change, so a failure leaves the vault
// as it was.

#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::model {

inline constexpr std::string_view kEnvCreationRequiresOwner = "Environment creation requires the authenticated owner";
inline constexpr std::string_view kEnvAccessDenied = "Environment access denied";
inline constexpr std::string_view kEnvNotFound = "Environment not found";
inline constexpr std::string_view kEnvInvalidName = "Invalid environment name";
inline constexpr std::string_view kEnvInvalidVariable = "Invalid environment variable name or NUL value";
inline constexpr std::string_view kEnvVariableConflict = "Variable names conflict ignoring case";

// What the operations need from outside: the time and a source of ids.
struct EnvironmentContext {
  const Clock& clock = system_clock();
  RandomSource& random = system_random();
};

Result<void> ensure_environment_owner(const EnvironmentAccess& access);
Result<void> check_environment_access(const EnvironmentAccess& access, std::string_view environment_id, bool write);
Result<Environment*> find_environment_for_write(std::vector<Environment>& environments, const EnvironmentAccess& access,
                                                std::string_view environment_id);
Result<void> validate_environment_variable(std::string_view name, std::string_view value);
bool is_valid_environment_name(std::string_view name);

Environment new_environment(std::string name, const EnvironmentContext& ctx = {});
// Wipes and drops every variable and marks the environment deleted at `t`.
void tombstone_environment(Environment& env, DateTime t);
// Removes every variable named exactly `name`, wiping its value.
void remove_variable_by_name_for_set(std::vector<EnvironmentVariable>& variables, std::string_view name);
void remove_variable_by_name_for_unset(std::vector<EnvironmentVariable>& variables, std::string_view name);

Result<std::string> create_environment(Vault& vault, const EnvironmentAccess& access, std::string name,
                                       const EnvironmentContext& ctx = {});
Result<void> rename_environment(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                std::string new_name, const EnvironmentContext& ctx = {});
// The caller's value buffer is wiped whatever the outcome.
Result<void> set_environment_variable(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                      std::string name, SecretString value, bool masked,
                                      const EnvironmentContext& ctx = {});
Result<void> unset_environment_variable(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                        std::string_view name, const EnvironmentContext& ctx = {});
Result<void> delete_environment(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                const EnvironmentContext& ctx = {});

}  // namespace pemberdax::model
