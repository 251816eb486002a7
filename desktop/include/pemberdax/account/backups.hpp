#pragma once

// Copies of the vault out of and into the data folder, the backup made
// beside the vault file before it is replaced, and the recovery kit page.
// Every vault copy stays encrypted; only the recovery kit holds secrets in
// clear, as the user asked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kVaultIsLocked = "Vault is locked";
inline constexpr std::string_view kSecretKeyRequired = "Secret Key required";
inline constexpr std::string_view kNoLocalVaultToExport = "No local vault file to export";
inline constexpr std::string_view kNoLocalVaultToBackUp = "No local vault file to back up";

// The Secret Key argument as given (even empty), else the one stored on
// this device for the e-mail; "Secret Key required" when neither.
Result<SecretString> given_or_stored_secret_key(CloudAccount& account, std::string_view email,
                                                std::optional<std::string_view> secret_key_arg);

// "<name>.backup-<pid>-<ns>-<n>.quarn" beside the vault file, created
// exclusively and flushed; the path of the copy.
Result<std::filesystem::path> backup_local_vault(const std::filesystem::path& vault_path);

// The exports write files the person chose (storage::write_chosen_file): a
// link there is replaced, never followed; an existing file is replaced only
// with `overwrite` (the person chose to replace it), otherwise they fail
// with storage::kFileExistsMessage (kind file_exists); no lock file is left
// beside them.

// The held container to the file.
Result<void> export_backup_cmd(CloudAccount& account, const std::filesystem::path& path, bool overwrite = false);
// Opens a backup with the credentials, installs it at the destination (never
// over an existing file) and unlocks it.
Result<model::Vault> import_backup_cmd(CloudAccount& account, const std::filesystem::path& backup_path,
                                       const std::filesystem::path& destination_path, std::string_view email,
                                       std::string_view password, std::optional<std::string_view> secret_key);
// A byte copy of a vault file; no session needed.
Result<void> export_local_encrypted_vault_cmd(std::optional<std::filesystem::path> source_path,
                                              const std::filesystem::path& destination_path, bool overwrite = false);

// & < > " ' as entities, "&" first. The kit's values are secrets: the
// text goes into a wiped buffer.
SecretString escape_html_text(std::string_view text);
void append_escaped_html(SecretString& out, std::string_view text);
// The recovery kit page, in a wiped buffer (it holds the Secret Key and may
// hold the master password).
SecretString recovery_kit_document(std::string_view email, std::string_view server_url, std::string_view secret_key,
                                   std::optional<std::string_view> master_password);
// Writes the page; the master password only with `include_password`. The
// file is written through an exclusive temporary file and a rename, 0600.
Result<void> export_recovery_kit_cmd(const std::filesystem::path& path, std::string_view email,
                                     std::string_view secret_key, std::string_view server_url, bool include_password,
                                     std::optional<std::string_view> password, bool overwrite = false);

}  // namespace pemberdax::account
