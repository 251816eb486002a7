/*
 * Lets a caller drop the session lock for slow work and find out afterwards whether the session is
 * still the one it started with. SessionSnapshot::of copies the identifying values, and the relock
 * functions take the lock again and compare them under a SameSession rule. The guard is handed
 * back only on a match, so the answer stays true while the caller holds it.
 */
#include "pemberdax/session/snapshot.hpp"

#include <algorithm>

namespace pemberdax::session {
namespace {

bool same(const std::string& a, const std::string& b, Match how) {
  return how == Match::same_account ? same_account_email(a, b) : a == b;
}
bool same(const std::filesystem::path& a, const std::filesystem::path& b, Match) {
  // Compared part by part, without touching the disk: "a//b" equals "a/b". Passing both ends makes
  // paths of different length unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

template <class T>
bool matches(const std::optional<T>& now, const std::optional<T>& then, Match how) {
  // With equal, two absent values match. With the two looser rules an absent current value passes
  // whatever the snapshot held, but a value that appeared since the snapshot fails.
  switch (how) {
    case Match::ignored:
      return true;
    case Match::equal:
      return now.has_value() == then.has_value() && (!now || same(*now, *then, how));
    case Match::absent_or_equal:
    case Match::same_account:
      return !now || (then && same(*now, *then, how));
  }
  return false;
}

}  // namespace

ContainerMark ContainerMark::of(const model::EncryptedVaultContainer& c) {
  // Nonces and revision stand in for the container, so a snapshot need not copy the encrypted
  // vault.
  return {c.nonce, c.wrap_nonce, c.server_revision};
}

std::optional<ContainerMark> ContainerMark::of(const std::optional<model::EncryptedVaultContainer>& c) {
  if (!c) return std::nullopt;
  return of(*c);
}

SessionSnapshot SessionSnapshot::of(const SessionState& s) {
  return {s.auth_generation,
          s.plaintext_generation,
          s.email,
          s.server_url,
          s.vault_path,
          s.local_change_count,
          ContainerMark::of(s.vault_container)};
}

bool unchanged_since(const SessionState& s, const SessionSnapshot& snap, const SameSession& rule) {
  if (rule.auth_generation && s.auth_generation != snap.auth_generation) return false;
  if (rule.plaintext_generation && s.plaintext_generation != snap.plaintext_generation) return false;
  // Looks at the present state alone; the snapshot does not record whether the vault was open.
  if (rule.vault_open && !(s.vault_key && s.vault)) return false;
  if (rule.vault_unchanged &&
      (s.local_change_count != snap.local_change_count || ContainerMark::of(s.vault_container) != snap.container))
    return false;
  return matches(s.email, snap.email, rule.email) && matches(s.server_url, snap.server_url, rule.server_url) &&
         matches(s.vault_path, snap.vault_path, rule.vault_path);
}

Result<std::optional<SessionGuard>> relock_if_unchanged(Session& session, const SessionSnapshot& snapshot,
                                                        const SameSession& rule) {
  SessionGuard g = PDX_TRY(session.lock());
  // A changed session is an empty optional, not an error; errors come from locking. The guard is
  // released on this return.
  if (!unchanged_since(g.state(), snapshot, rule)) return std::nullopt;
  return std::optional<SessionGuard>(std::move(g));
}

Result<SessionGuard> relock_unchanged(Session& session, const SessionSnapshot& snapshot, const SameSession& rule,
                                      std::string_view changed, ErrorKind kind) {
  std::optional<SessionGuard> g = PDX_TRY(relock_if_unchanged(session, snapshot, rule));
  // For callers that treat a change as failure: they choose its text and kind.
  if (!g) return fail(std::string(changed), kind);
  return std::move(*g);
}

}  // namespace pemberdax::session
