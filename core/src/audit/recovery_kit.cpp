/*
 * Builds the vault entry that stores a user's own account credentials as a login. It only fills in
 * the entry and returns it; saving it is up to the caller.
 */
#include "pemberdax/audit/recovery_kit.hpp"

#include "pemberdax/base/text.hpp"

namespace pemberdax::audit {

model::VaultEntry recovery_kit_entry(std::string_view email, std::string_view secret_key, std::string_view server_url,
                                     std::optional<std::string_view> master_password, const Clock& clock) {
  const std::string_view address = trim_unicode(email);
  model::VaultEntry e;
  // The fixed id is what is_rated_login compares against to keep this entry out of the password
  // findings.
  e.id = std::string(kRecoveryKitEntryId);
  e.vault_id = "personal";
  e.name.append("Recovery Kit Pemberdax (").append(address).append(")");
  e.username = std::string(address);
  // Without a master password the field keeps its default.
  if (master_password) e.password = std::string(*master_password);
  e.secret_key = std::string(secret_key);
  e.url = std::string(server_url);
  e.notes = "Pemberdax account Recovery Kit. Store your Secret Key and master password in a safe place.";
  e.category = "Login";
  e.favorite = false;
  e.updated_at = clock.now();
  return e;
}

}  // namespace pemberdax::audit
