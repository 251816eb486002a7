/*
 * Creates, renames and deletes environments in a vault and sets or removes their variables,
 * subject to the caller's access. Creation needs the owner; the other operations go through
 * find_environment_for_write, which checks the write grant and finds the live record. Deletion
 * leaves a tombstone with its variables cleared, and that lookup skips it from then on. Each
 * successful change sets updated_at from the context's clock.
 */
#include "pemberdax/model/environments.hpp"

#include <algorithm>

#include "pemberdax/base/text.hpp"

namespace pemberdax::model {

namespace {

Error env_error(std::string_view text) { return Error(std::string(text), ErrorKind::invalid_input); }

void remove_by_name(std::vector<EnvironmentVariable>& variables, std::string_view name) {
  // The erased variables' destructors wipe their value buffers.
  std::erase_if(variables, [&](const EnvironmentVariable& v) { return v.name == name; });
}

}  // namespace

Result<void> ensure_environment_owner(const EnvironmentAccess& access) {
  if (!access.is_owner()) return std::unexpected(env_error(kEnvCreationRequiresOwner));
  return {};
}

// Grants add up: one that lacks the wanted right does not end the search, so a later grant for the
// same id can still allow it. The grants pointer is followed only for callers who are not the
// owner, and it must not be null for them.
Result<void> check_environment_access(const EnvironmentAccess& access, std::string_view environment_id, bool write) {
  if (access.is_owner()) return {};
  for (const EnvironmentGrant& g : *access.grants) {
    if (g.environment_id == environment_id && (write ? g.can_write : g.can_read)) return {};
  }
  return std::unexpected(env_error(kEnvAccessDenied));
}

Result<Environment*> find_environment_for_write(std::vector<Environment>& environments, const EnvironmentAccess& access,
                                                std::string_view environment_id) {
  // Access comes before the lookup, so a caller without a write grant gets the same denial whether
  // or not the id exists. The pointer returned below refers into the vector and goes stale once
  // that vector grows or shrinks.
  PDX_TRY_VOID(check_environment_access(access, environment_id, true));
  for (Environment& e : environments) {
    if (e.id == environment_id && !e.deleted_at) return &e;
  }
  return std::unexpected(env_error(kEnvNotFound));
}

Result<void> validate_environment_variable(std::string_view name, std::string_view value) {
  // The first character is tested apart because a digit is allowed only after it: "_A1" passes and
  // "1A" fails. An empty name leaves ok false, so the loop never reads from it.
  bool ok = !name.empty() && (is_ascii_alpha(name[0]) || name[0] == '_');
  for (std::size_t i = 1; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = is_ascii_alpha(c) || is_ascii_digit(c) || c == '_';
  }
  // An empty value is accepted; a NUL character is the sole reason to refuse one here.
  if (!ok || value.find('\0') != std::string_view::npos) {
    return std::unexpected(env_error(kEnvInvalidVariable));
  }
  return {};
}

bool is_valid_environment_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  // The call moves i past one scalar, so the loop needs no step of its own. A single character
  // that is not white space is enough, and the name is stored untrimmed: " dev " stays as given.
  for (std::size_t i = 0; i < name.size();) {
    if (!is_unicode_white_space(next_utf8_scalar(name, i))) return true;
  }
  return false;
}

Environment new_environment(std::string name, const EnvironmentContext& ctx) {
  Environment e;
  e.id = new_uuid_v4(ctx.random);
  e.name = std::move(name);
  e.updated_at = ctx.clock.now();
  return e;
}

void tombstone_environment(Environment& env, DateTime t) {
  env.variables.clear();  // each value wipes itself
  env.deleted_at = t;
  env.updated_at = t;
}

void remove_variable_by_name_for_set(std::vector<EnvironmentVariable>& variables, std::string_view name) {
  remove_by_name(variables, name);
}

void remove_variable_by_name_for_unset(std::vector<EnvironmentVariable>& variables, std::string_view name) {
  remove_by_name(variables, name);
}

Result<std::string> create_environment(Vault& vault, const EnvironmentAccess& access, std::string name,
                                       const EnvironmentContext& ctx) {
  PDX_TRY_VOID(ensure_environment_owner(access));
  if (!is_valid_environment_name(name)) return std::unexpected(env_error(kEnvInvalidName));
  Environment e = new_environment(std::move(name), ctx);
  // The id is copied first because the record is moved into the vault before the function returns.
  std::string id = e.id;
  vault.environments.push_back(std::move(e));
  return id;
}

Result<void> rename_environment(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                std::string new_name, const EnvironmentContext& ctx) {
  // The name is checked before access, so a blank name is reported as such even to a caller who
  // may not write.
  if (!is_valid_environment_name(new_name)) return std::unexpected(env_error(kEnvInvalidName));
  Environment* e = PDX_TRY(find_environment_for_write(vault.environments, access, environment_id));
  e->name = std::move(new_name);
  e->updated_at = ctx.clock.now();
  return {};
}

Result<void> set_environment_variable(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                      std::string name, SecretString value, bool masked,
                                      const EnvironmentContext& ctx) {
  // `value` is ours now; its destructor wipes it on every path out.
  Environment* e = PDX_TRY(find_environment_for_write(vault.environments, access, environment_id));
  PDX_TRY_VOID(validate_environment_variable(name, value.view()));
  // Names that differ only in case are refused, while the exact name counts as a replacement: with
  // "Path" present, setting "PATH" fails and setting "Path" succeeds. This runs before the removal
  // below, so a refused call leaves the old variable in place.
  for (const EnvironmentVariable& v : e->variables) {
    if (v.name != name && equal_ignoring_ascii_case(v.name, name)) {
      return std::unexpected(env_error(kEnvVariableConflict));
    }
  }
  // The old variable is dropped and the new one appended, so a replaced variable moves to the end
  // of the list.
  remove_variable_by_name_for_set(e->variables, name);
  EnvironmentVariable var;
  var.name = std::move(name);
  var.value.literal = SecretString(value.view());
  var.masked = masked;
  e->variables.push_back(std::move(var));
  e->updated_at = ctx.clock.now();
  return {};
}

Result<void> unset_environment_variable(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                        std::string_view name, const EnvironmentContext& ctx) {
  Environment* e = PDX_TRY(find_environment_for_write(vault.environments, access, environment_id));
  // A name that is not there is no error: the call still succeeds and moves updated_at.
  remove_variable_by_name_for_unset(e->variables, name);
  e->updated_at = ctx.clock.now();
  return {};
}

Result<void> delete_environment(Vault& vault, const EnvironmentAccess& access, std::string_view environment_id,
                                const EnvironmentContext& ctx) {
  // A second delete of the same id fails with kEnvNotFound, because the lookup passes over
  // tombstones.
  Environment* e = PDX_TRY(find_environment_for_write(vault.environments, access, environment_id));
  tombstone_environment(*e, ctx.clock.now());
  return {};
}

}  // namespace pemberdax::model
