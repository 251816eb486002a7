#pragma once

// Extension pairing: an extension without the bridge token starts a
// pairing, the person confirms it in the desktop window, and the extension
// collects the token once with its poll secret. A pairing lives 120 s.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge/monotonic.hpp"

namespace pemberdax::bridge {

inline constexpr std::chrono::seconds kPairingLifetime{120};

struct PairingSession {
  SecretString poll_secret;  // 64 lower-case hex characters
  std::optional<SecretString> token;
  MonoTime created_at;
  bool approved = false;
  std::optional<std::string> origin;  // the Origin the request came with, shown to the person
};

// The one pairing map of the program, shared by the bridge routes, the
// sweep and the approval command.
class PairingMap {
 public:
  explicit PairingMap(const MonotonicClock& clock = steady_monotonic_clock()) : clock_(clock) {}

  // The running server says which token it accepts, so an approval hands
  // out that one even if the token file changed since.
  void set_server_token(SecretString token);
  void clear_server_token();

  const MonotonicClock& clock() const noexcept { return clock_; }

 private:
  friend struct PairingOps;
  const MonotonicClock& clock_;
  std::mutex mutex_;
  std::map<std::string, PairingSession, std::less<>> sessions_;
  std::optional<SecretString> server_token_;
};

struct PairingStart {
  std::string pairing_id;    // 32 lower-case hex characters
  SecretString poll_secret;  // 64 lower-case hex characters
};

struct PairingStatus {
  std::string_view status;  // "pending", "approved" or "expired"
  std::optional<SecretString> token;
};

PairingStart start_pairing(PairingMap& map, RandomSource& random, std::optional<std::string> origin);
PairingStatus poll_pairing(PairingMap& map, std::string_view pairing_id, std::optional<std::string_view> secret);
// Approval by the person's click. `token_source` gives the token when no
// server has said which one it accepts.
Result<void> approve_pairing(PairingMap& map, std::string_view pairing_id,
                             const std::function<SecretString()>& token_source);
void purge_expired_pairings(PairingMap& map);
std::size_t pairing_count(PairingMap& map);
std::optional<std::string> pairing_origin(PairingMap& map, std::string_view pairing_id);
// What a pairing must keep to itself: the server's token and every
// pairing's poll secret and handed-out token.
std::vector<SecretString> pairing_secrets(PairingMap& map);

// The presented poll secret: the query's when it is not blank, else the
// header's when it is text and not blank; both trimmed.
std::optional<std::string> pairing_secret_header(std::optional<std::string_view> query_secret,
                                                 std::optional<std::string_view> header_secret);

}  // namespace pemberdax::bridge
