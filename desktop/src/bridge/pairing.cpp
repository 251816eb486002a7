/*
 * Keeps pairing requests for a limited time and hands a token to the holder of a request's poll
 * secret once it is approved. start_pairing stores a session, approve_pairing attaches the token,
 * and poll_pairing gives it out and erases the session, so each approval is collected once. The
 * sessions and the server token live in the PairingMap and are touched only under its mutex.
 */
#include "pemberdax/bridge/pairing.hpp"

#include <vector>

#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/request.hpp"
#include "pemberdax/crypto/encoding.hpp"

namespace pemberdax::bridge {
namespace {

// Two characters per byte: 16 bytes give 32.
std::string random_hex(RandomSource& random, std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  random.fill(buf);
  return crypto::hex_lower(buf);
}

// The poll secret: no plain copy of it stays behind in freed memory.
SecretString random_secret_hex(RandomSource& random, std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  random.fill(buf);
  std::string hex = crypto::hex_lower(buf);
  SecretString out(hex);
  zeroize_string(hex);
  std::fill(buf.begin(), buf.end(), std::uint8_t{0});
  return out;
}

// A creation time that is not before `now` counts as fresh, and an age of exactly kPairingLifetime
// has not expired yet.
bool expired(const PairingSession& s, MonoTime now) {
  return now > s.created_at && now - s.created_at > kPairingLifetime;
}

}  // namespace

// The functions below reach the map's members through this struct. Apart from lock, its functions
// expect the caller to hold the mutex already.
struct PairingOps {
  static void purge_locked(PairingMap& m, MonoTime now) {
    std::erase_if(m.sessions_, [&](const auto& kv) { return expired(kv.second, now); });
  }
  static std::unique_lock<std::mutex> lock(PairingMap& m) { return std::unique_lock(m.mutex_); }
  static auto& sessions(PairingMap& m) { return m.sessions_; }
  static auto& server_token(PairingMap& m) { return m.server_token_; }
};

void PairingMap::set_server_token(SecretString token) {
  std::lock_guard lock(mutex_);
  server_token_ = std::move(token);
}

void PairingMap::clear_server_token() {
  std::lock_guard lock(mutex_);
  server_token_.reset();
}

PairingStart start_pairing(PairingMap& map, RandomSource& random, std::optional<std::string> origin) {
  PairingStart start{random_hex(random, 16), random_secret_hex(random, 32)};
  // The session keeps its own copy of the secret, because `start` goes back to the caller.
  PairingSession session{start.poll_secret, std::nullopt, map.clock().now(), false, std::move(origin)};
  auto lock = PairingOps::lock(map);
  PairingOps::purge_locked(map, map.clock().now());
  PairingOps::sessions(map).insert_or_assign(start.pairing_id, std::move(session));
  return start;
}

PairingStatus poll_pairing(PairingMap& map, std::string_view pairing_id, std::optional<std::string_view> secret) {
  // A missing or wrong secret, an unknown id and an expired session all get this one answer, so a
  // poller cannot tell them apart.
  PairingStatus gone{"expired", std::nullopt};
  if (!secret) return gone;
  auto lock = PairingOps::lock(map);
  PairingOps::purge_locked(map, map.clock().now());
  auto& sessions = PairingOps::sessions(map);
  auto it = sessions.find(pairing_id);
  if (it == sessions.end()) return gone;
  // Compared in constant time, so the duration does not show how much of a guess was right.
  if (!constant_time_equal(*secret, it->second.poll_secret.view())) return gone;
  // The clock is read anew, which catches a session that ran out just after the purge.
  if (expired(it->second, map.clock().now())) {
    sessions.erase(it);
    return gone;
  }
  if (!it->second.approved || !it->second.token) return {"pending", std::nullopt};
  // The token has to be moved out before the erase destroys it. A second poll then finds nothing
  // and gets "expired".
  PairingStatus approved{"approved", std::move(it->second.token)};
  sessions.erase(it);
  return approved;
}

Result<void> approve_pairing(PairingMap& map, std::string_view pairing_id,
                             const std::function<SecretString()>& token_source) {
  auto lock = PairingOps::lock(map);
  PairingOps::purge_locked(map, map.clock().now());
  auto& sessions = PairingOps::sessions(map);
  auto it = sessions.find(pairing_id);
  if (it == sessions.end()) return fail("Pairing request not found", ErrorKind::not_found);
  if (expired(it->second, map.clock().now())) {
    sessions.erase(it);
    return fail("Pairing request expired", ErrorKind::invalid_input);
  }
  auto& server_token = PairingOps::server_token(map);
  // A server token is copied and so remains for later pairings. token_source runs with the mutex
  // held and must not call back into this map. If it throws, the session stays pending, as
  // `approved` is set only afterwards.
  it->second.token = server_token ? *server_token : token_source();
  it->second.approved = true;
  return {};
}

void purge_expired_pairings(PairingMap& map) {
  auto lock = PairingOps::lock(map);
  PairingOps::purge_locked(map, map.clock().now());
}

// Purges nothing, so expired sessions that are still stored count too.
std::size_t pairing_count(PairingMap& map) {
  auto lock = PairingOps::lock(map);
  return PairingOps::sessions(map).size();
}

// Expiry is not checked: a session that has run out but is not yet purged still gives its origin.
std::optional<std::string> pairing_origin(PairingMap& map, std::string_view pairing_id) {
  auto lock = PairingOps::lock(map);
  auto& sessions = PairingOps::sessions(map);
  auto it = sessions.find(pairing_id);
  if (it == sessions.end()) return std::nullopt;
  return it->second.origin;
}

// The result holds copies, and a token can appear more than once: an approved session repeats the
// server token it was given.
std::vector<SecretString> pairing_secrets(PairingMap& map) {
  auto lock = PairingOps::lock(map);
  std::vector<SecretString> out;
  if (const auto& token = PairingOps::server_token(map)) out.push_back(*token);
  for (const auto& [id, session] : PairingOps::sessions(map)) {
    out.push_back(session.poll_secret);
    if (session.token) out.push_back(*session.token);
  }
  return out;
}

// The query's secret goes first, and a blank one falls through to the header. If neither has text
// the result is empty, which poll_pairing answers with "expired".
std::optional<std::string> pairing_secret_header(std::optional<std::string_view> query_secret,
                                                 std::optional<std::string_view> header_secret) {
  if (query_secret) {
    std::string_view q = trim_unicode(*query_secret);
    if (!q.empty()) return std::string(q);
  }
  if (header_secret && is_header_text(*header_secret)) {
    std::string_view h = trim_unicode(*header_secret);
    if (!h.empty()) return std::string(h);
  }
  return std::nullopt;
}

}  // namespace pemberdax::bridge
