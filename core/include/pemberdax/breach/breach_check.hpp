#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::breach {

// The public Pwned Passwords range API.
inline constexpr std::string_view kDefaultRangeBaseUrl = "https://api.pwnedpasswords.com";
inline constexpr std::chrono::milliseconds kDefaultRangeTimeout{10'000};
// A padded reply is some tens of kilobytes; anything far beyond is not one.
inline constexpr std::size_t kMaxRangeReplyBytes = 4 * 1024 * 1024;

struct RangeServiceConfig {
  // https with certificate and host checks; plain http only towards a
  // loopback address (127.0.0.0/8, ::1, localhost), for local test servers.
  std::string base_url = std::string(kDefaultRangeBaseUrl);
  // Whole request: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout = kDefaultRangeTimeout;
  // Extra trust anchors (PEM file); empty means the system's store.
  std::string ca_file;
};

// Accepts an https address, or an http one whose host is a loopback address;
// no query or fragment. Errors are ErrorKind::invalid_input.
Result<void> check_range_base_url(std::string_view base_url);

// True when a range reply lists `suffix` (35 upper-case hex characters) with
// a count of at least 1. Lines are trimmed; a line counts only as exactly
// "suffix:count" with a decimal count; padding entries (count 0) do not.
bool range_reply_lists(std::string_view body, std::string_view suffix) noexcept;

// Asks whether one password is known from breaches.
class BreachRangeQuery {
 public:
  virtual ~BreachRangeQuery() = default;
  virtual Result<bool> query_breach_range(std::string_view password) = 0;
};

// The range service over HTTP(S). Only the first five hex characters of the
// password's SHA-1 leave the machine. Errors:
//   "Falha ao criar cliente HTTP: ..."             client or address refused
//   "Falha ao consultar Have I Been Pwned: ..."    transport (ErrorKind::transport)
//   "HIBP retornou erro HTTP: <code> <reason>"     4xx/5xx (ErrorKind::http_status)
//   "Falha ao ler resposta: ..."                   the reply body broke off
class BreachRangeClient final : public BreachRangeQuery {
 public:
  explicit BreachRangeClient(RangeServiceConfig config = {});
  Result<bool> query_breach_range(std::string_view password) override;
  const RangeServiceConfig& config() const noexcept { return config_; }

 private:
  RangeServiceConfig config_;
};

// Ids of the live logins whose trimmed password the service knows, in vault
// order. The recovery kit, the ids in `skip_ids` and blank passwords are
// never sent. A failure after at least one hit returns the hits; before, the
// failure.
Result<std::vector<std::string>> check_breached_passwords(const model::Vault& vault,
                                                          std::span<const std::string> skip_ids,
                                                          BreachRangeQuery& service);

// Appends one Critical BreachedPassword finding per breached id that names a
// login among `entries` (deleted ones included; the last of a duplicate id
// wins), in the order of `breached_ids`.
void build_breach_findings(std::vector<model::SecurityFinding>& findings, std::span<const model::VaultEntry> entries,
                           std::span<const std::string> breached_ids, const Clock& clock, RandomSource& random);

inline void build_breach_findings(std::vector<model::SecurityFinding>& findings,
                                  std::span<const model::VaultEntry> entries,
                                  std::span<const std::string> breached_ids) {
  build_breach_findings(findings, entries, breached_ids, system_clock(), system_random());
}

}  // namespace pemberdax::breach
