#pragma once

// Secrets this device keeps for each cloud account: the Secret Key, the
// access and refresh tokens and the device identifier. Back-ends: the
// system credential store (Secret Service on Linux), a sealed second copy of
// the Secret Key in a file, and plain files in end-to-end test mode.
//
// Every operation normalises the e-mail it is given. Absent (nullopt) means
// nothing is stored; it is not an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform {

class CredentialStore;  // credential_store.hpp
class DataProtection;   // data_protection.hpp

// Service name of every credential-store entry.
inline constexpr std::string_view kDeviceSecretService = "pemberdax";
// Associated data of the sealed Secret Key (30 ASCII characters).
inline constexpr std::string_view kSealedSecretKeyEntropy = "pemberdax-device-secret-key-v1";

inline constexpr std::string_view kSecretKeyCorruptText = "Secret Key local corrompida";
inline constexpr std::string_view kKeyringUnavailablePrefix = "keyring unavailable: ";
inline constexpr std::string_view kSecretKeyNotSavedPrefix =
    "Nao foi possivel salvar a Secret Key neste dispositivo. Keyring: ";
inline constexpr std::string_view kPartialCleanupPrefix =
    "Limpeza parcial de segredos neste dispositivo (alguns backends falharam): ";
inline constexpr std::string_view kPartialCleanupSuffix =
    ". Remova a conta de novo ou limpe o cofre local se o problema continuar.";

// Trimmed of Unicode white space, ASCII letters in lower case.
std::string normalize_account_email(std::string_view email);

// "<kind>:<normalised e-mail>", the account name of a credential entry.
std::string device_secret_account(std::string_view kind, std::string_view email);

// SipHash-1-3 with a zero key over the text's bytes and one 0xFF byte, as
// 16 lower-case hexadecimal digits.
std::string secret_file_hash(std::string_view text);

// The folder of the product's data as this store finds it: the vault's
// data-folder rule without the test override (PEMBERDAX_TEST_DATA_DIR).
std::filesystem::path device_secret_data_directory(const storage::EnvironmentLookup& env);

// <data folder>/device: the sealed Secret Key files and the sealing key.
std::filesystem::path sealed_secret_folder(const storage::EnvironmentLookup& env);

// <data folder>/device/sealing.key.
std::filesystem::path default_sealing_key_path(const storage::EnvironmentLookup& env);

// Whether plain test files are in use: PEMBERDAX_E2E is exactly "1" and
// PEMBERDAX_E2E_DATA_DIR is set.
bool device_secret_test_mode(const storage::EnvironmentLookup& env);

// What the store needs from outside besides its two back-ends.
struct DeviceSecretContext {
  storage::EnvironmentLookup env = storage::process_environment();
  RandomSource* random = nullptr;       // system_random() when null
  storage::FileLayer* files = nullptr;  // posix_file_layer() when null
};

class DeviceSecretStore {
 public:
  // Both back-ends must outlive the store. The environment is read on each
  // call (test mode, data folders), never remembered.
  DeviceSecretStore(CredentialStore& credentials, DataProtection& sealing);
  DeviceSecretStore(CredentialStore& credentials, DataProtection& sealing, DeviceSecretContext context);

  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view email);
  Result<void> store_secret_key(std::string_view email, std::string_view secret_key);
  Result<std::optional<SecretString>> load_stored_access_token(std::string_view email);
  Result<std::optional<SecretString>> load_stored_refresh_token(std::string_view email);
  Result<void> store_access_token(std::string_view email, std::string_view token);
  Result<void> store_refresh_token(std::string_view email, std::string_view token);
  Result<void> delete_stored_access_token(std::string_view email);
  Result<void> delete_stored_refresh_token(std::string_view email);
  Result<std::string> load_or_create_device_id(std::string_view email);
  Result<void> store_device_id(std::string_view email, std::string_view device_id);

  // Everything this device keeps for the account, from every back-end; the
  // session's remove-account command calls it after clearing the session.
  // Every deletion is tried; failures come back as one partial-cleanup error.
  Result<void> remove_account(std::string_view email);

  // Where the files of an account are (for tests and diagnostics).
  std::optional<std::filesystem::path> e2e_secret_path(std::string_view kind, std::string_view email) const;
  std::filesystem::path sealed_secret_key_path(std::string_view email) const;

 private:
  enum class Handled : bool { no, yes };

  Result<std::optional<SecretString>> read_e2e_secret(std::string_view kind, std::string_view email);
  Result<Handled> write_e2e_secret(std::string_view kind, std::string_view email, std::string_view value);
  Result<void> delete_e2e_secret(std::string_view kind, std::string_view email);
  Result<void> write_sealed_secret_key(std::string_view email, std::string_view value);
  Result<void> store_secret_key_credential(std::string_view email, std::string_view value);
  Result<void> store_token(std::string_view kind, std::string_view email, std::string_view token);
  Result<std::optional<SecretString>> load_token(std::string_view kind, std::string_view email);
  Result<void> delete_credential_entry(std::string_view kind, std::string_view email);
  Result<void> delete_token(std::string_view kind, std::string_view email);

  CredentialStore& credentials_;
  DataProtection& sealing_;
  DeviceSecretContext context_;
};

}  // namespace pemberdax::platform
