/*
 * Makes the vault changes that sharing needs, each as a callback run by commit_change on the vault
 * it passes in. The functions taking a SessionGuard work under a lock the caller already holds.
 * dismiss_security_finding_cmd takes the lock itself and schedules a sync once it is released.
 */
#include "pemberdax/session/sharing_steps.hpp"

#include "pemberdax/crypto/sharing.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"

namespace pemberdax::session {

std::string ensure_sharing_keypair(model::Vault& vault, const crypto::AccountKey& key) {
  // An existing pair is kept, so the key is used only the first time and the public key stays the
  // same on later calls.
  if (!vault.sharing_keypair) vault.sharing_keypair = crypto::derive_user_key_pair(key);
  return vault.sharing_keypair->public_key;
}

Result<void> register_share_key_guard(SessionGuard& guard, const crypto::AccountKey& key,
                                      std::string_view expected_public_key) {
  return commit_change(guard, [&](model::Vault& copy) -> Result<void> {
    // A mismatch fails the callback, so commit_change is told of the error instead of a finished
    // edit.
    if (ensure_sharing_keypair(copy, key) != expected_public_key) return fail(std::string(kSharingKeyChanged));
    return {};
  });
}

Result<void> ensure_share_keypair_guard(SessionGuard& guard, std::string& public_key, const crypto::AccountKey& key) {
  return commit_change(guard, [&](model::Vault& copy) -> Result<void> {
    // Written while the commit is still running: the caller may rely on public_key only when the
    // returned Result succeeded.
    public_key = ensure_sharing_keypair(copy, key);
    return {};
  });
}

Result<void> accept_shared_entry_guard(SessionGuard& guard, const model::InboxItem& item,
                                       const SharedEntryImport& import_shared_entry) {
  return commit_change(guard, [&](model::Vault& copy) { return import_shared_entry(copy, item); });
}

Result<void> confirm_recipient_key_guard(SessionGuard& guard, std::int64_t user_id, std::string_view email,
                                         std::string_view public_key) {
  RandomSource& random = guard.session().services().random;
  return commit_change(guard, [&](model::Vault& copy) -> Result<void> {
    PDX_TRY_VOID(sharing::pin_recipient_key(copy, user_id, email, public_key, random));
    return {};
  });
}

Result<void> dismiss_security_finding_cmd(Session& session, std::string_view finding_id) {
  {
    // The inner block ends the guard's life before the sync is scheduled.
    SessionGuard guard = PDX_TRY(session.lock());
    const Clock& clock = session.services().clock;
    PDX_TRY_VOID(commit_change(guard, [&](model::Vault& copy) -> Result<void> {
      for (model::SecurityFinding& f : copy.security_findings) {
        if (f.id != finding_id) continue;
        f.dismissed = true;
        f.updated_at = clock.now();
        return {};
      }
      // Reached only when no finding has the id; an already dismissed one succeeds again with a
      // new updated_at.
      return fail(std::string(kFindingNotFound), ErrorKind::not_found);
    }));
  }
  session.schedule_background_sync();
  return {};
}

}  // namespace pemberdax::session
