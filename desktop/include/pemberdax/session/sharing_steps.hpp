#pragma once

// The session steps of the sharing and security commands: each copies the
// unlocked vault, lets the sharing core change the copy, checks it where
// needed and commits it. The callers hold the session mutex (the guard) and
// start their sync after releasing it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::session {

inline constexpr std::string_view kSharingKeyChanged = "Sharing key changed while registering; retry after sync";
inline constexpr std::string_view kFindingNotFound = "Finding not found";

// The vault's public sharing key; a vault without a key pair gets the one
// derived from `key`. Cannot fail.
std::string ensure_sharing_keypair(model::Vault& vault, const crypto::AccountKey& key);

// Decrypts an inbox item with the vault's sharing keys and adds its entry
// (the sharing commands' import).
using SharedEntryImport = std::function<Result<void>(model::Vault&, const model::InboxItem&)>;

Result<void> register_share_key_guard(SessionGuard& guard, const crypto::AccountKey& key,
                                      std::string_view expected_public_key);
// `public_key` receives the key even when the commit then fails.
Result<void> ensure_share_keypair_guard(SessionGuard& guard, std::string& public_key, const crypto::AccountKey& key);
Result<void> accept_shared_entry_guard(SessionGuard& guard, const model::InboxItem& item,
                                       const SharedEntryImport& import_shared_entry);
Result<void> confirm_recipient_key_guard(SessionGuard& guard, std::int64_t user_id, std::string_view email,
                                         std::string_view public_key);

// Dismisses the first finding with that id and commits; schedules the sync.
Result<void> dismiss_security_finding_cmd(Session& session, std::string_view finding_id);

}  // namespace pemberdax::session
