/*
 * Keeps an account's secret key, access and refresh tokens and device id, each found by its kind
 * and the normalized email. In test mode a file per value comes first: a write ends there, and a
 * read goes on only if the file yields nothing. Otherwise values live in the credential store, and
 * the secret key also has a sealed copy on disk, so that either one can restore the other.
 * Deletion tries every back-end, counts absence as success and reports the failures together.
 */
#include "pemberdax/platform/device_secrets.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "files.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/storage/atomic_file.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kE2eVariable = "PEMBERDAX_E2E";
constexpr std::string_view kE2eDataDirVariable = "PEMBERDAX_E2E_DATA_DIR";

constexpr std::string_view kKindSecret = "secret";
constexpr std::string_view kKindToken = "token";
constexpr std::string_view kKindRefresh = "refresh";
constexpr std::string_view kKindDevice = "device";

// Collected failures of a multi-back-end deletion, "label: text" each.
class BackendFailures {
 public:
  // Only failures are kept, and the caller goes on after one, so a broken back-end does not stop
  // the others from being cleaned.
  void push(std::string_view label, const Result<void>& outcome) {
    if (!outcome) failures_.push_back(fmt::format("{}: {}", label, outcome.error().message()));
  }
  // Two failures are joined into one text between prefix and suffix, such as "token.e2e: x;
  // token.keyring: y".
  Result<void> result() const {
    if (failures_.empty()) return {};
    return fail(fmt::format("{}{}{}", kPartialCleanupPrefix, fmt::join(failures_, "; "), kPartialCleanupSuffix));
  }

 private:
  std::vector<std::string> failures_;
};

// An empty stored value counts as no value, so callers need to test for absence only.
std::optional<SecretString> absent_if_empty(SecretString value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// Deleting what is not there is success.
Result<void> gone(Result<void> removed) {
  if (!removed && removed.error().kind() == ErrorKind::not_found) return {};
  return removed;
}

bool is_unavailable(const Error& e) noexcept { return e.kind() == ErrorKind::unavailable; }

// Only an unavailable store gets the prefix; other errors pass unchanged.
Error keyring_unavailable_or_same(const Error& e) {
  if (is_unavailable(e)) return e.prefixed(kKeyringUnavailablePrefix);
  return e;
}

}  // namespace

// Entry names and file hashes are built from this, so changing the rule would cut accounts off
// from what they have stored. " Ab " becomes "ab", but only ASCII letters are lowered: É and é
// remain two accounts.
std::string normalize_account_email(std::string_view email) {
  std::string out(trim_unicode(email));
  ascii_lower_in_place(out);
  return out;
}

std::string device_secret_account(std::string_view kind, std::string_view email) {
  return fmt::format("{}:{}", kind, normalize_account_email(email));
}

// The result names files on disk, so the input, the end byte, the key and the rounds must stay as
// they are or existing files are no longer found. It is padded to 16 hex digits: 0x2a gives
// 000000000000002a.
std::string secret_file_hash(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0xff);
  // SipHash-1-3 with the key (0, 0).
  return fmt::format("{:016x}", crypto::siphash(crypto::SipKey{}, bytes, 1, 3));
}

fs::path device_secret_data_directory(const storage::EnvironmentLookup& env) {
  // Hides the storage test variable, so data_directory answers as if it were not set. The lambda
  // holds env by reference, which is enough because it is used only during this call.
  const storage::EnvironmentLookup without_test_override = [&env](std::string_view name) -> std::optional<std::string> {
    if (name == storage::kTestDataDirVariable) return std::nullopt;
    return env(name);
  };
  return storage::data_directory(without_test_override);
}

fs::path sealed_secret_folder(const storage::EnvironmentLookup& env) {
  return device_secret_data_directory(env) / "device";
}

fs::path default_sealing_key_path(const storage::EnvironmentLookup& env) {
  return sealed_secret_folder(env) / "sealing.key";
}

// Needs both variables: the first must be exactly "1", so "true" does not count, while the second
// need only be set.
bool device_secret_test_mode(const storage::EnvironmentLookup& env) {
  const std::optional<std::string> e2e = env(kE2eVariable);
  return e2e && *e2e == "1" && env(kE2eDataDirVariable).has_value();
}

DeviceSecretStore::DeviceSecretStore(CredentialStore& credentials, DataProtection& sealing)
    : DeviceSecretStore(credentials, sealing, DeviceSecretContext{}) {}

DeviceSecretStore::DeviceSecretStore(CredentialStore& credentials, DataProtection& sealing, DeviceSecretContext context)
    : credentials_(credentials), sealing_(sealing), context_(std::move(context)) {
  // Null pointers are replaced here once, so the other methods use random and files without
  // testing them.
  if (context_.random == nullptr) context_.random = &system_random();
  if (context_.files == nullptr) context_.files = &storage::posix_file_layer();
}

// No path means that test mode is off, and callers go by that. With it on, the path is returned
// whether or not the file exists.
std::optional<fs::path> DeviceSecretStore::e2e_secret_path(std::string_view kind, std::string_view email) const {
  if (!device_secret_test_mode(context_.env)) return std::nullopt;
  // The lookup can be dereferenced because device_secret_test_mode has just required this
  // variable.
  const fs::path folder = fs::path(*context_.env(kE2eDataDirVariable)) / "device-secrets";
  // A folder that cannot be made shows up in the read or write that follows.
  (void)context_.files->create_directories(folder);
  return folder / (secret_file_hash(device_secret_account(kind, email)) + ".secret");
}

// Hashes the email alone, without a kind, since only the secret key has a sealed file.
fs::path DeviceSecretStore::sealed_secret_key_path(std::string_view email) const {
  const fs::path folder = sealed_secret_folder(context_.env);
  (void)context_.files->create_directories(folder);
  return folder / (secret_file_hash(normalize_account_email(email)) + ".sk");
}

Result<std::optional<SecretString>> DeviceSecretStore::read_e2e_secret(std::string_view kind, std::string_view email) {
  const std::optional<fs::path> path = e2e_secret_path(kind, email);
  if (!path) return std::nullopt;
  std::error_code ec;
  // Does not follow links, so a dangling link counts as present and goes on to the read. An error
  // in the lookup itself counts as absent.
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  std::string content = PDX_TRY(detail::read_whole_file(*context_.files, *path));
  SecretString value(content);
  // The value now has its own copy, so the plain string is wiped.
  zeroize_string(content);
  return absent_if_empty(std::move(value));
}

// Handled::no means only that test mode is off. A write that fails in test mode is returned as an
// error, so the value does not slip through to the real store.
Result<DeviceSecretStore::Handled> DeviceSecretStore::write_e2e_secret(std::string_view kind, std::string_view email,
                                                                       std::string_view value) {
  const std::optional<fs::path> path = e2e_secret_path(kind, email);
  if (!path) return Handled::no;
  PDX_TRY_VOID(storage::write_file_atomic(*path, value, *context_.files, *context_.random));
  return Handled::yes;
}

Result<void> DeviceSecretStore::delete_e2e_secret(std::string_view kind, std::string_view email) {
  const std::optional<fs::path> path = e2e_secret_path(kind, email);
  if (!path) return {};
  return gone(context_.files->remove_file(*path));
}

Result<void> DeviceSecretStore::write_sealed_secret_key(std::string_view email, std::string_view value) {
  // load_stored_secret_key must unseal with this same entropy, or the file cannot be opened.
  const crypto::Bytes blob = PDX_TRY(sealing_.seal(crypto::as_bytes(value), kSealedSecretKeyEntropy));
  return storage::write_file_atomic(sealed_secret_key_path(email), crypto::as_text(blob), *context_.files,
                                    *context_.random);
}

Result<void> DeviceSecretStore::store_secret_key_credential(std::string_view email, std::string_view value) {
  const CredentialEntry entry =
      PDX_TRY(CredentialStore::open(kDeviceSecretService, device_secret_account(kKindSecret, email)));
  Result<void> written = credentials_.write(entry, value);
  if (!written) return std::unexpected(keyring_unavailable_or_same(written.error()));
  return {};
}

// Tries the test file, the credential store and then the sealed file. A value from the store is
// also sealed to disk, and one from disk is put back into the store. Both repairs are best effort:
// their failure is ignored because the value is already in hand.
Result<std::optional<SecretString>> DeviceSecretStore::load_stored_secret_key(std::string_view email) {
  if (std::optional<SecretString> test_value = PDX_TRY(read_e2e_secret(kKindSecret, email))) return test_value;

  // The credential store first; when it cannot answer, the sealed copy.
  Result<CredentialEntry> entry =
      CredentialStore::open(kDeviceSecretService, device_secret_account(kKindSecret, email));
  if (!entry) {
    if (!is_unavailable(entry.error())) return std::unexpected(entry.error());
  } else {
    Result<SecretString> read = credentials_.read(*entry);
    // A non-empty answer wins and overwrites the sealed copy, even if that one differs.
    if (read && !read->empty()) {
      (void)write_sealed_secret_key(email, read->view());
      return std::optional<SecretString>(std::move(*read));
    }
    // An empty, missing or unreachable entry leads on to the sealed copy. Other errors end the
    // load, so a sealed copy does not hide them.
    if (!read && read.error().kind() != ErrorKind::not_found && !is_unavailable(read.error()))
      return std::unexpected(read.error());
  }

  const fs::path path = sealed_secret_key_path(email);
  const bool exists = PDX_TRY(context_.files->exists(path));
  if (!exists) return std::nullopt;
  std::string blob = PDX_TRY(detail::read_whole_file(*context_.files, path));
  const crypto::SecretBytes plain = PDX_TRY(sealing_.unseal(crypto::as_bytes(blob), kSealedSecretKeyEntropy));
  const std::string_view text = crypto::as_text(plain);
  // The file opened but does not hold text, so the caller is told that the secret key is missing,
  // not that a read failed.
  if (!is_valid_utf8(text)) return fail(std::string(kSecretKeyCorruptText), ErrorKind::secret_key_missing);
  // Blank content counts as no key. The trim is only for this test; a real key is returned with
  // its spaces.
  if (trim_unicode(text).empty()) return std::nullopt;
  (void)store_secret_key_credential(email, text);
  return std::optional<SecretString>(SecretString(text));
}

Result<void> DeviceSecretStore::store_secret_key(std::string_view email, std::string_view secret_key) {
  if (PDX_TRY(write_e2e_secret(kKindSecret, email, secret_key)) == Handled::yes) return {};
  // Both writes are made even when the first succeeds, to keep the two copies in step. One success
  // is enough.
  const Result<void> keyring = store_secret_key_credential(email, secret_key);
  const Result<void> file = write_sealed_secret_key(email, secret_key);
  if (keyring || file) return {};
  // Both messages are reported, but the kind is that of the credential store's error.
  return fail(
      fmt::format("{}{} | Arquivo: {}", kSecretKeyNotSavedPrefix, keyring.error().message(), file.error().message()),
      keyring.error().kind());
}

// Tokens have no sealed copy. When the store is unreachable the token therefore reads as absent,
// while other failures are still returned as errors.
Result<std::optional<SecretString>> DeviceSecretStore::load_token(std::string_view kind, std::string_view email) {
  if (std::optional<SecretString> test_value = PDX_TRY(read_e2e_secret(kind, email))) return test_value;
  Result<CredentialEntry> entry = CredentialStore::open(kDeviceSecretService, device_secret_account(kind, email));
  if (!entry) {
    if (is_unavailable(entry.error())) return std::nullopt;
    return std::unexpected(entry.error());
  }
  Result<SecretString> read = credentials_.read(*entry);
  if (read) return absent_if_empty(std::move(*read));
  if (read.error().kind() == ErrorKind::not_found || is_unavailable(read.error())) return std::nullopt;
  return std::unexpected(read.error());
}

Result<std::optional<SecretString>> DeviceSecretStore::load_stored_access_token(std::string_view email) {
  return load_token(kKindToken, email);
}

Result<std::optional<SecretString>> DeviceSecretStore::load_stored_refresh_token(std::string_view email) {
  return load_token(kKindRefresh, email);
}

Result<void> DeviceSecretStore::store_token(std::string_view kind, std::string_view email, std::string_view token) {
  if (PDX_TRY(write_e2e_secret(kind, email, token)) == Handled::yes) return {};
  const CredentialEntry entry =
      PDX_TRY(CredentialStore::open(kDeviceSecretService, device_secret_account(kind, email)));
  Result<void> written = credentials_.write(entry, token);
  // Unlike the secret key, a token has no second place to go, so a failed write is the caller's
  // error.
  if (!written) return std::unexpected(keyring_unavailable_or_same(written.error()));
  return {};
}

Result<void> DeviceSecretStore::store_access_token(std::string_view email, std::string_view token) {
  return store_token(kKindToken, email, token);
}

Result<void> DeviceSecretStore::store_refresh_token(std::string_view email, std::string_view token) {
  return store_token(kKindRefresh, email, token);
}

// An entry that was never stored is deleted with success, so the call can be repeated.
Result<void> DeviceSecretStore::delete_credential_entry(std::string_view kind, std::string_view email) {
  const CredentialEntry entry =
      PDX_TRY(CredentialStore::open(kDeviceSecretService, device_secret_account(kind, email)));
  return gone(credentials_.remove(entry));
}

Result<void> DeviceSecretStore::delete_token(std::string_view kind, std::string_view email) {
  BackendFailures failures;
  // Outside test mode this step succeeds without touching a file, so it adds nothing to the
  // failures.
  failures.push(fmt::format("{}.e2e", kind), delete_e2e_secret(kind, email));
  failures.push(fmt::format("{}.keyring", kind), delete_credential_entry(kind, email));
  return failures.result();
}

Result<void> DeviceSecretStore::delete_stored_access_token(std::string_view email) {
  return delete_token(kKindToken, email);
}

Result<void> DeviceSecretStore::delete_stored_refresh_token(std::string_view email) {
  return delete_token(kKindRefresh, email);
}

Result<void> DeviceSecretStore::store_device_id(std::string_view email, std::string_view device_id) {
  if (PDX_TRY(write_e2e_secret(kKindDevice, email, device_id)) == Handled::yes) return {};
  const CredentialEntry entry =
      PDX_TRY(CredentialStore::open(kDeviceSecretService, device_secret_account(kKindDevice, email)));
  return credentials_.write(entry, device_id);
}

// Returns the stored id, or makes and saves one. Calls give the same id for as long as the saved
// one can be read.
Result<std::string> DeviceSecretStore::load_or_create_device_id(std::string_view email) {
  if (std::optional<SecretString> test_value = PDX_TRY(read_e2e_secret(kKindDevice, email)))
    return std::string(test_value->view());
  const CredentialEntry entry =
      PDX_TRY(CredentialStore::open(kDeviceSecretService, device_secret_account(kKindDevice, email)));
  Result<SecretString> read = credentials_.read(entry);
  if (read && !read->empty()) return std::string(read->view());
  // Only a missing or empty entry leads to a new id. An unreachable store is an error here, unlike
  // for tokens, so that an outage does not give the device a second id.
  if (!read && read.error().kind() != ErrorKind::not_found) return std::unexpected(read.error());
  std::string fresh = new_uuid_v4(*context_.random);
  // Saved before it is returned: an id that could not be kept would be a different one on the next
  // call.
  PDX_TRY_VOID(store_device_id(email, fresh));
  return fresh;
}

// Runs nine deletions, three for the secret key and two for each of the other three kinds,
// whatever fails on the way. The sealing key is left alone, as it belongs to no single account.
Result<void> DeviceSecretStore::remove_account(std::string_view email) {
  BackendFailures failures;
  failures.push("secret.e2e", delete_e2e_secret(kKindSecret, email));
  failures.push("secret.keyring", delete_credential_entry(kKindSecret, email));
  failures.push("secret.file", gone(context_.files->remove_file(sealed_secret_key_path(email))));
  for (const std::string_view kind : {kKindToken, kKindRefresh, kKindDevice}) {
    failures.push(fmt::format("{}.e2e", kind), delete_e2e_secret(kind, email));
    failures.push(fmt::format("{}.keyring", kind), delete_credential_entry(kind, email));
  }
  return failures.result();
}

}  // namespace pemberdax::platform
