#pragma once

// The system credential store: entries addressed by a service and an account
// name. The real store is the Secret Service (libsecret); the memory store
// is for tests.
//
// Failures carry the texts below. A missing entry is an error of kind
// `not_found` with kNoEntryText; callers treat it as nothing stored. A store
// that cannot be reached or refuses to work fails with kind `unavailable`;
// callers decide on that kind.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::platform {

inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
// The store cannot be reached at all (no session bus, no Secret Service).
inline constexpr std::string_view kNoAccessPrefix = "Couldn't access platform secure storage: ";
// Any other failure of the store.
inline constexpr std::string_view kStoreFailurePrefix = "Platform secure storage failure: ";
inline constexpr std::string_view kNotUtf8Text = "Data is not UTF-8 encoded";

// Limits in UTF-16 code units (the password in bytes of its UTF-16 form),
// kept the same on every platform so an entry that works on one works on all.
inline constexpr std::size_t kUserLimit = 513;
inline constexpr std::size_t kTargetLimit = 32767;
inline constexpr std::size_t kCommentLimit = 256;
inline constexpr std::size_t kPasswordUtf16Limit = 2560;

// The comment every entry carries, naming who stored it.
inline constexpr std::string_view kCredentialComment = "Pemberdax device secret store 1";

// An entry once its names passed the limits. The target ("<account>.<service>")
// alone identifies it.
struct CredentialEntry {
  std::string service;
  std::string account;
  std::string target;
};

// "Attribute '<name>' is longer than platform limit of <limit> chars".
Error limit_exceeded(std::string_view attribute, std::size_t limit);

// The number of UTF-16 code units of UTF-8 text (each ill-formed byte counts
// as one replacement character).
std::size_t utf16_length(std::string_view utf8) noexcept;

// Whether a credential-store error text says the store is unavailable (as
// opposed to a missing entry, a bad value or an exceeded limit). Applied
// once, by credential_store_error; nothing else looks at the texts.
bool is_credential_store_unavailable(std::string_view error_text) noexcept;

// A failure of the store with its text: kind `unavailable` when the text
// passes the test above, `io` otherwise.
Error credential_store_error(std::string text);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Checks the limits of the names; touches no back-end.
  static Result<CredentialEntry> open(std::string_view service, std::string_view account);

  // The stored text; kNoEntryText (kind not_found) when there is none.
  virtual Result<SecretString> read(const CredentialEntry& entry) = 0;
  // Creates or replaces the entry. The value's UTF-16 form must fit the limit.
  virtual Result<void> write(const CredentialEntry& entry, std::string_view value) = 0;
  // kNoEntryText (kind not_found) when there was nothing to delete.
  virtual Result<void> remove(const CredentialEntry& entry) = 0;

 protected:
  // The password limit check every implementation applies before writing.
  static Result<void> check_value(std::string_view value);
};

// The Secret Service through libsecret, in the default collection, under a
// schema of our own ("org.pemberdax.DeviceSecret" with the attributes
// service, account and target). It never prompts: a locked collection is
// reported as a failure of the store, which counts as unavailable.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  Result<SecretString> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, std::string_view value) override;
  Result<void> remove(const CredentialEntry& entry) override;
};

// Entries in memory, for tests. `set_unavailable` makes every call fail the
// way an unreachable Secret Service does; `fail_writes` makes only writes
// fail with a store failure.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<SecretString> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, std::string_view value) override;
  Result<void> remove(const CredentialEntry& entry) override;

  void set_unavailable(bool unavailable);
  void fail_writes(bool fail);
  // Raw bytes, so tests can plant a value that is not UTF-8.
  void put_raw(std::string_view target, std::string_view bytes);
  std::optional<std::string> get_raw(std::string_view target) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretString, std::less<>> entries_;
  bool unavailable_ = false;
  bool fail_writes_ = false;
};

}  // namespace pemberdax::platform
