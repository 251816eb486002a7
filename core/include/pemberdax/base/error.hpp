#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pemberdax {

// What a caller may need to decide on. The message is for people; code
// branches on the kind (and the HTTP status), never on the text.
enum class ErrorKind : std::uint8_t {
  failure,          // anything without a more specific meaning
  invalid_input,    // the caller's arguments or a document were refused
  not_found,        // a file, record or account that does not exist
  io,               // the operating system refused a file operation
  crypto,           // a key, tag or encoding did not check out
  http_status,      // the server answered outside 2xx; see `status`
  transport,        // the request never got an HTTP answer
  no_service,       // nothing there to answer: the host refused the connection, or its name is unknown
  sync_conflict,    // the server holds a newer revision
  changed_on_disk,  // the vault file is not the one we loaded
  already_exists,   // what was to be created is there already (a file, a waiting registration)
  not_authenticated,
  too_large,            // a reply or input beyond what we accept was cut off
  busy,                 // as many of these as we allow are under way: asking again once one ends may succeed
  locked,               // the vault is locked: there is no open vault to work on
  not_signed_in,        // the desktop holds no cloud account, or not all of one
  wrong_credentials,    // what the password and Secret Key sealed did not open with them
  unavailable,          // a system service cannot be reached or refused to work (the credential store)
  pending,              // what was asked for is not ready yet: asking again later may succeed
  not_a_vault,          // the file at a vault path holds no vault this program can read
  local_vault_blocked,  // a local vault file is there but cannot be opened: it stands until exported or replaced
  stale_context,        // what the caller acted on changed since it read it: read again
  // Storage the person can act on; the system's own text stays in the message.
  storage_full,       // no space left on the disk, or the quota is used up
  storage_read_only,  // the folder is on a read-only file system
  storage_denied,     // the system refused access to the file or folder
  storage_missing,    // the file or the folder it was to be written in is gone
  file_exists,        // a file the person did not choose to replace is at the destination
  link_in_the_way,    // a symbolic link is where a file was to be written; links are never followed
  // Sign-in and account failures the page words each in its own way.
  secret_key_invalid,    // a Secret Key that is not 8 groups of 5 letters and digits
  secret_key_missing,    // no Secret Key was given and this device holds no usable one
  password_too_weak,     // a new master password below the rules (its length or mix of characters)
  login_refused,         // the cloud service refused the sign-in (4xx other than 429); see `status`
  registration_refused,  // the cloud service refused to make the account (4xx other than 409 and 429)
  account_exists,        // the cloud service holds an account for that e-mail already (409)
  vault_exists,          // a vault file is at the path already: it is never replaced
  expired,               // what was waited for (a pairing) expired: it has to be started again
};

// The kind's name as the page sees it beside a rejection's text.
constexpr std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::failure:
      return "failure";
    case ErrorKind::invalid_input:
      return "invalid_input";
    case ErrorKind::not_found:
      return "not_found";
    case ErrorKind::io:
      return "io";
    case ErrorKind::crypto:
      return "crypto";
    case ErrorKind::http_status:
      return "http_status";
    case ErrorKind::transport:
      return "transport";
    case ErrorKind::no_service:
      return "no_service";
    case ErrorKind::sync_conflict:
      return "sync_conflict";
    case ErrorKind::changed_on_disk:
      return "changed_on_disk";
    case ErrorKind::already_exists:
      return "already_exists";
    case ErrorKind::not_authenticated:
      return "not_authenticated";
    case ErrorKind::too_large:
      return "too_large";
    case ErrorKind::busy:
      return "busy";
    case ErrorKind::locked:
      return "locked";
    case ErrorKind::not_signed_in:
      return "not_signed_in";
    case ErrorKind::wrong_credentials:
      return "wrong_credentials";
    case ErrorKind::unavailable:
      return "unavailable";
    case ErrorKind::pending:
      return "pending";
    case ErrorKind::not_a_vault:
      return "not_a_vault";
    case ErrorKind::local_vault_blocked:
      return "local_vault_blocked";
    case ErrorKind::stale_context:
      return "stale_context";
    case ErrorKind::storage_full:
      return "storage_full";
    case ErrorKind::storage_read_only:
      return "storage_read_only";
    case ErrorKind::storage_denied:
      return "storage_denied";
    case ErrorKind::storage_missing:
      return "storage_missing";
    case ErrorKind::file_exists:
      return "file_exists";
    case ErrorKind::link_in_the_way:
      return "link_in_the_way";
    case ErrorKind::secret_key_invalid:
      return "secret_key_invalid";
    case ErrorKind::secret_key_missing:
      return "secret_key_missing";
    case ErrorKind::password_too_weak:
      return "password_too_weak";
    case ErrorKind::login_refused:
      return "login_refused";
    case ErrorKind::registration_refused:
      return "registration_refused";
    case ErrorKind::account_exists:
      return "account_exists";
    case ErrorKind::vault_exists:
      return "vault_exists";
    case ErrorKind::expired:
      return "expired";
  }
  return "failure";
}

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::failure, int status = 0)
      : message_(std::move(message)), kind_(kind), status_(status) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  // For `http_status` errors the status the server answered; for errors
  // made to be answered by a bridge route, the status to answer with; 0
  // otherwise.
  int status() const noexcept { return status_; }

  // A new error whose message is `prefix` followed by this one's; kind and
  // status are kept so callers further up can still decide on them.
  Error prefixed(std::string_view prefix) const {
    std::string m;
    m.reserve(prefix.size() + message_.size());
    m.append(prefix).append(message_);
    return Error(std::move(m), kind_, status_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::failure;
  int status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::failure, int status = 0) {
  return std::unexpected(Error(std::move(message), kind, status));
}

// `e` passed on with `prefix` before its message.
inline std::unexpected<Error> fail_prefixed(const Error& e, std::string_view prefix) {
  return std::unexpected(e.prefixed(prefix));
}

}  // namespace pemberdax

// Propagate the error of an expected-returning call, or yield its value.
// (A GNU statement expression: both g++ and clang accept it.)
#define PDX_TRY(...)                                              \
  ({                                                              \
    auto&& pdx_try_result_ = (__VA_ARGS__);                       \
    if (!pdx_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(pdx_try_result_).error()); \
    std::move(*pdx_try_result_);                                  \
  })

#define PDX_TRY_VOID(...)                                         \
  do {                                                            \
    auto&& pdx_try_result_ = (__VA_ARGS__);                       \
    if (!pdx_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(pdx_try_result_).error()); \
  } while (0)
