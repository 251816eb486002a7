#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::audit {

inline constexpr std::size_t kMinStrongPasswordLength = 12;
inline constexpr std::int64_t kStaleAfterSeconds = 31'536'000;  // 365 days
inline constexpr std::size_t kMinTotpSecretBytes = 10;

// Weak: fewer than 12 code points after trimming, or fewer than two of the
// classes ASCII lower-case, ASCII upper-case, ASCII digit.
bool is_weak_password(std::string_view password) noexcept;

// True for the logins every audit rule looks at: live and of category
// "Login" exactly.
bool is_active_login(const model::VaultEntry& entry) noexcept;

// The logins whose password and second factor are rated: every active login
// but the recovery kit, which holds the account's own keys and no site's
// password (audit/recovery_kit.hpp).
bool is_rated_login(const model::VaultEntry& entry) noexcept;

// A finding as every audit rule creates it: a fresh UUID, both time stamps
// `now`, the empty stamp, not dismissed.
model::SecurityFinding new_security_finding(std::string entry_id, model::FindingType type,
                                            model::FindingSeverity severity, std::string reason,
                                            std::string recommended_action, DateTime now, RandomSource& random);

// Weak, reused, stale and no-TOTP findings for the vault's live logins, in
// that rule order. Reads the clock once; changes nothing.
std::vector<model::SecurityFinding> scan_weak_passwords(const model::Vault& vault, const Clock& clock,
                                                        RandomSource& random);

inline std::vector<model::SecurityFinding> scan_weak_passwords(const model::Vault& vault) {
  return scan_weak_passwords(vault, system_clock(), system_random());
}

}  // namespace pemberdax::audit
