/*
 * Builds credential entries within the platform's length limits, sorts store errors into
 * unavailable and io by their text, and offers a store held in memory. CredentialStore::open only
 * makes and checks an entry; the value moves when that entry is passed to read, write or remove.
 * MemoryCredentialStore keeps values by entry.target under one mutex, and its switches make calls
 * fail on demand.
 */
#include "pemberdax/platform/credential_store.hpp"

#include <fmt/format.h>

#include <array>

#include "pemberdax/base/text.hpp"

namespace pemberdax::platform {

Error limit_exceeded(std::string_view attribute, std::size_t limit) {
  return Error(fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit),
               ErrorKind::invalid_input);
}

// Counts 16-bit units, not bytes or characters: a letter followed by one emoji above 0xFFFF gives
// 1 + 2 = 3. The loop relies on next_utf8_scalar to move pos forward.
std::size_t utf16_length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = next_utf8_scalar(utf8, pos);
    units += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
  }
  return units;
}

bool is_credential_store_unavailable(std::string_view error_text) noexcept {
  // These must be written in lower case, since the error text is lowered before the search.
  static constexpr std::array<std::string_view, 5> kSigns = {"org.freedesktop.secrets", "platform secure storage",
                                                             "secret service", "no collection that can be decrypted",
                                                             "dbus error"};
  std::string lower(error_text);
  ascii_lower_in_place(lower);
  for (const std::string_view sign : kSigns)
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

Error credential_store_error(std::string text) {
  // The kind has to be worked out before the text is moved into the error.
  const ErrorKind kind = is_credential_store_unavailable(text) ? ErrorKind::unavailable : ErrorKind::io;
  return Error(std::move(text), kind);
}

Result<CredentialEntry> CredentialStore::open(std::string_view service, std::string_view account) {
  // The target puts the account first: account "token:u" and service "app" give "token:u.app". The
  // service has no limit of its own and counts only as part of the target.
  CredentialEntry entry{std::string(service), std::string(account), fmt::format("{}.{}", account, service)};
  if (utf16_length(entry.account) > kUserLimit) return std::unexpected(limit_exceeded("user", kUserLimit));
  if (entry.target.empty() || utf16_length(entry.target) > kTargetLimit)
    return std::unexpected(limit_exceeded("target", kTargetLimit));
  static_assert(kCredentialComment.size() <= kCommentLimit);
  return entry;
}

Result<void> CredentialStore::check_value(std::string_view value) {
  // Each UTF-16 unit takes two bytes, so 100 ASCII characters count as 200 against the limit.
  if (utf16_length(value) * 2 > kPasswordUtf16Limit)
    return std::unexpected(limit_exceeded("password encoded as UTF-16", kPasswordUtf16Limit));
  return {};
}

namespace {

Error not_found() { return Error(std::string(kNoEntryText), ErrorKind::not_found); }

Error unreachable() {
  // The text names org.freedesktop.secrets, which is one of kSigns, so the error comes out as
  // unavailable.
  return credential_store_error(
      fmt::format("{}The name org.freedesktop.secrets was not provided by any .service files", kNoAccessPrefix));
}

}  // namespace

Result<SecretString> MemoryCredentialStore::read(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(unreachable());
  const auto it = entries_.find(entry.target);
  if (it == entries_.end()) return std::unexpected(not_found());
  // Bytes placed by put_raw need not be UTF-8; they are reported as invalid input, not returned.
  if (!is_valid_utf8(it->second.view())) return fail(std::string(kNotUtf8Text), ErrorKind::invalid_input);
  return it->second;
}

Result<void> MemoryCredentialStore::write(const CredentialEntry& entry, std::string_view value) {
  // Checked before the switches, so a value that is too long gives invalid_input even while the
  // store is unavailable.
  PDX_TRY_VOID(check_value(value));
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(unreachable());
  if (fail_writes_) return std::unexpected(credential_store_error(fmt::format("{}write refused", kStoreFailurePrefix)));
  entries_.insert_or_assign(entry.target, SecretString(value));
  return {};
}

Result<void> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(unreachable());
  const auto it = entries_.find(entry.target);
  if (it == entries_.end()) return std::unexpected(not_found());
  entries_.erase(it);
  return {};
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void MemoryCredentialStore::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

// Skips the length check and both switches, so a test can plant content that write would refuse.
void MemoryCredentialStore::put_raw(std::string_view target, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(target), SecretString(bytes));
}

std::optional<std::string> MemoryCredentialStore::get_raw(std::string_view target) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return std::string(it->second.view());
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pemberdax::platform
