#pragma once

#include <optional>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::audit {

// The fixed id of the recovery-kit login; the breach check never sends its
// password anywhere.
inline constexpr std::string_view kRecoveryKitEntryId = "recovery-kit";

// The login that lets the user sign in again on a new device. The e-mail
// address is trimmed; the Secret Key, server address and master password are
// kept exactly as given. Pass the master password only when the user asked
// for it to be included.
model::VaultEntry recovery_kit_entry(std::string_view email, std::string_view secret_key, std::string_view server_url,
                                     std::optional<std::string_view> master_password, const Clock& clock);

inline model::VaultEntry recovery_kit_entry(std::string_view email, std::string_view secret_key,
                                            std::string_view server_url,
                                            std::optional<std::string_view> master_password) {
  return recovery_kit_entry(email, secret_key, server_url, master_password, system_clock());
}

}  // namespace pemberdax::audit
