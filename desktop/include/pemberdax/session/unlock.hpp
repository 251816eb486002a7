#pragma once

// Opening a vault file into the session, creating a local-only vault, and
// the two steps the cloud-aware unlock shares with them: which Secret Key to
// use for an e-mail, and opening a container into an unlocked bundle.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::session {

// The account name a local-only vault is made for; the front end unlocks
// such a vault by passing it as the e-mail.
inline constexpr std::string_view kLocalAccountName = "local@pemberdax";

inline constexpr std::string_view kSecretKeyRequiredToUnlock = "Secret Key required to unlock";
inline constexpr std::string_view kMasterPasswordRequired = "Master password required";
inline constexpr std::string_view kMissingSecretKeyOnDevice =
    "Este dispositivo ainda nao tem a Secret Key salva. Use \"Usar outra conta\" e entre com email, senha e "
    "Secret Key uma vez.";

// A container opened with its key. The key wipes itself when dropped.
struct UnlockedBundle {
  model::EncryptedVaultContainer container;
  model::Vault vault;
  crypto::AccountKey key;
  bool from_cloud = false;
  UnlockedBundle() = default;
  UnlockedBundle(UnlockedBundle&&) = default;
  UnlockedBundle& operator=(UnlockedBundle&&) = default;
  ~UnlockedBundle() { model::wipe_record(vault); }
};

// What the caller copied from the session under its mutex.
struct KeySources {
  std::optional<crypto::AccountKey> held_key;
  std::optional<std::string> session_email;
  std::optional<SecretString> session_secret_key;
};
KeySources key_sources_of(const SessionState& state);

// The Secret Key to use for `email`: the argument when not blank, else the
// one stored on this device, else the signed-in session's own when it is
// the same account (stored on the device on the way), else the
// missing-Secret-Key text. May run with the session mutex held.
Result<SecretString> resolve_login_secret_key(DeviceSecrets& secrets, std::string_view email,
                                              std::optional<std::string_view> secret_key_arg,
                                              const std::optional<std::string>& session_email,
                                              const std::optional<SecretString>& session_secret_key);

// Opens `container`: with the held key (local mode), or with a key derived
// from the password (always for a downloaded container). Runs without the
// session mutex.
Result<UnlockedBundle> unlock_container(DeviceSecrets& secrets, KeySources sources,
                                        std::optional<std::string_view> password, std::string_view email,
                                        std::optional<std::string_view> secret_key_arg,
                                        model::EncryptedVaultContainer container, bool from_cloud,
                                        const Clock& clock = system_clock());

// Puts an opened bundle into the session as the unlocked vault (a previous
// one wiped), sets the path and last activity. When a cloud session of
// another account than `account` is signed in, that session is cleared
// first so no token stays paired with this vault. With `store_email` the
// session's e-mail becomes `account`.
void adopt_unlocked_vault(SessionState& state, const MonotonicClock& monotonic, std::filesystem::path path,
                          UnlockedBundle bundle, std::string_view account, bool store_email);

// The front end's unlock: reads the file, derives, decrypts, stores; with
// `view`, the page's view of the vault it opened is appended to it under the
// same hold of the mutex (write_held_view).
Result<void> unlock_vault_cmd(Session& session, const std::filesystem::path& path, std::string_view email,
                              std::string_view password, std::optional<std::string_view> secret_key,
                              std::string* view = nullptr);

// Creates the local-only vault at `path` (never over an existing file) and
// unlocks it. A file there that is no vault fails as reading it does (kind
// not_a_vault), so the page can offer the ways past it.
Result<void> initialize_vault_cmd(Session& session, const std::filesystem::path& path, std::string_view password,
                                  std::string_view secret_key);

// Renames a file at `path` that holds no vault to a free name beside it and
// gives that name; a vault there is refused (storage::set_aside_vault_file).
Result<std::string> set_aside_vault_file_cmd(Session& session, const std::filesystem::path& path);

// What the file at `path` is, read from its container without unlocking it:
// "absent", "not_a_vault", "cloud" (a container a cloud service has given a
// revision) or "local" (one that never reached a service).
Result<std::string> vault_file_kind_cmd(Session& session, const std::filesystem::path& path);

}  // namespace pemberdax::session
