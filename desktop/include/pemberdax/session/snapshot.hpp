#pragma once

// Slow work (a cloud call, a key derivation, a merge) never holds the
// session mutex. It copies what it depends on under the mutex
// (`SessionSnapshot`), lets the mutex go, works on the copies, and takes the
// mutex again through `relock_unchanged`, which hands back the guard only
// while the session is still the one that was copied; otherwise the result
// is dropped. `SameSession` says what "still the one" means for a caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::session {

// Tells one held container from another without keeping a copy: every
// encryption draws a fresh nonce, a key wrap a fresh wrap nonce, and a sync
// moves the server revision.
struct ContainerMark {
  std::string nonce;
  std::string wrap_nonce;
  std::uint64_t server_revision = 0;

  static ContainerMark of(const model::EncryptedVaultContainer& container);
  static std::optional<ContainerMark> of(const std::optional<model::EncryptedVaultContainer>& container);
  friend bool operator==(const ContainerMark&, const ContainerMark&) = default;
};

// The counters and identity a piece of work depends on: copied from the
// state, or the caller's own values (the e-mail and server it was given).
// Neither counter moves on a save or a sync; the change count and the
// container mark do.
struct SessionSnapshot {
  std::uint64_t auth_generation = 0;
  std::uint64_t plaintext_generation = 0;
  std::optional<std::string> email;
  std::optional<std::string> server_url;
  std::optional<std::filesystem::path> vault_path;
  std::uint64_t local_change_count = 0;
  std::optional<ContainerMark> container;

  static SessionSnapshot of(const SessionState& state);
};

// How one identity field of the state compares with the snapshot's.
enum class Match : std::uint8_t {
  ignored,
  // Absent in both, or present in both and equal (texts byte for byte,
  // paths component by component).
  equal,
  // Absent in the state, or equal to the snapshot's.
  absent_or_equal,
  // E-mail only: absent in the state, or the same account (same_account_email).
  same_account,
};

// What must still hold: both counters by default; the `with_` steps add
// the rest, e.g. SameSession::generations().with_email(Match::equal).
struct SameSession {
  bool auth_generation = true;
  bool plaintext_generation = true;
  // The key and the decrypted vault still held.
  bool vault_open = false;
  // No save and no sync since the copy: the same change count and container.
  bool vault_unchanged = false;
  Match email = Match::ignored;
  Match server_url = Match::ignored;
  Match vault_path = Match::ignored;

  static constexpr SameSession generations() { return {}; }
  // The sign-in only: a lock of the vault meanwhile does not count.
  static constexpr SameSession auth_only() {
    SameSession r;
    r.plaintext_generation = false;
    return r;
  }
  // The decrypted vault only: a sign-out counts through its plaintext step.
  static constexpr SameSession plaintext_only() {
    SameSession r;
    r.auth_generation = false;
    return r;
  }
  constexpr SameSession with_vault_open() const {
    SameSession r = *this;
    r.vault_open = true;
    return r;
  }
  constexpr SameSession with_vault_unchanged() const {
    SameSession r = *this;
    r.vault_unchanged = true;
    return r;
  }
  constexpr SameSession with_email(Match m) const {
    SameSession r = *this;
    r.email = m;
    return r;
  }
  constexpr SameSession with_server_url(Match m) const {
    SameSession r = *this;
    r.server_url = m;
    return r;
  }
  constexpr SameSession with_vault_path(Match m) const {
    SameSession r = *this;
    r.vault_path = m;
    return r;
  }
};

bool unchanged_since(const SessionState& state, const SessionSnapshot& snapshot, const SameSession& rule);

// Takes the mutex again: the guard while the session is unchanged by
// `rule`, nullopt (the mutex released) when it changed, and "Session lock
// poisoned" when a holder failed.
Result<std::optional<SessionGuard>> relock_if_unchanged(Session& session, const SessionSnapshot& snapshot,
                                                        const SameSession& rule);
// The same, failing with `changed` (of that kind) when the session changed.
Result<SessionGuard> relock_unchanged(Session& session, const SessionSnapshot& snapshot, const SameSession& rule,
                                      std::string_view changed, ErrorKind kind = ErrorKind::failure);

}  // namespace pemberdax::session
