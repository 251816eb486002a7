/*
 * Saves pages into the held vault, writes the vault out as marked view text, and adds entries for
 * the bridge with a push to the server. A mark ties a page to digests of what it was shown; the
 * page sends it back as base, and the save looks its copy up by it. Session state is touched under
 * the session guard, while events, sync scheduling and network work come after its release. A push
 * therefore works on copies, and AdoptIfUnchanged takes its result only if the session still
 * matches the snapshot.
 */
#include "pemberdax/session/save.hpp"

#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::session {

Result<std::string> save_vault_cmd(Session& session, model::Vault page, std::optional<std::string_view> base,
                                   std::optional<std::string_view> holder) {
  std::string mark;
  model::MergeReport replaced;
  {
    SessionGuard guard = PDX_TRY(session.lock());
    SessionState& s = guard.state();
    if (!s.unlocked()) {
      // The page carries secrets in plaintext, so it is wiped and not just dropped.
      model::wipe_record(page);
      return fail(std::string(kVaultIsLocked), ErrorKind::locked);
    }
    RandomSource& random = session.services().random;
    // What the page holds from now on is what it sent.
    CopyDigests sent = s.view_marks.digests_of(page.vaults, page.entries, page.stored_passkeys, random);
    // The digests had to be taken before the next step, which moves the page away. Without a base
    // there is no copy to compare with.
    const forms::PageCopy* copy = base ? s.view_marks.find(*base) : nullptr;
    model::Vault prepared = PDX_TRY(forms::prepare_vault_save(*s.vault, std::move(page), copy, &replaced));
    PDX_TRY_VOID(unlocked_vault_and_key(guard, std::move(prepared)));
    // The mark is added only once the change is in, so a failed save leaves no mark behind.
    mark = s.view_marks.add(std::move(sent), random, holder);
  }
  emit_entries_merged(session.services().events, replaced);
  session.schedule_background_sync();
  return mark;
}

namespace {

void mark_copy(SessionState& s, RandomSource& random, forms::VaultView& view, std::optional<std::string_view> holder) {
  // Digests the same three lists as save_vault_cmd, so this mark can serve as the base of a later
  // save.
  view.view_mark = s.view_marks.add(s.view_marks.digests_of(view.vaults, view.entries, view.stored_passkeys, random),
                                    random, holder);
}

// The view's text, in one buffer of about the size of the document the
// file holds when the session has one.
void write_view_text(const SessionState& s, const forms::VaultView& view, std::string& out) {
  WipingAppender text(out);
  // One reservation up front spares the text, secrets included, from being moved as it grows. With
  // an empty out and a hint of 10000 it asks for 14096 bytes.
  text.reserve(out.size() + (s.vault_container ? crypto::document_size_hint(*s.vault_container) : 0) + 4096);
  forms::write_vault_view(view, text);
}

}  // namespace

void mark_view(Session& session, forms::VaultView& view, std::optional<std::string_view> holder) {
  Result<SessionGuard> guard = session.lock();
  if (!guard || !(*guard)->unlocked()) return;
  mark_copy(guard->state(), session.services().random, view, holder);
}

void write_marked_view(Session& session, forms::VaultView& view, std::string& out,
                       std::optional<std::string_view> holder) {
  Result<SessionGuard> guard = session.lock();
  if (guard && (*guard)->unlocked()) {
    mark_copy(guard->state(), session.services().random, view, holder);
    return write_view_text(guard->state(), view, out);
  }
  WipingAppender text(out);
  forms::write_vault_view(view, text);
}

bool write_held_view(SessionGuard& guard, std::string& out, std::optional<std::string_view> holder) {
  SessionState& s = guard.state();
  if (!s.unlocked()) return false;
  const SessionServices& sv = guard.session().services();
  // Every vault the session takes is normalised already; this keeps the
  // view what a normalised copy would show, and copies nothing.
  *s.vault = storage::normalize_vault(std::move(*s.vault), sv.clock);
  // Mark and text come from the same view under one guard, so no change can slip in between.
  forms::with_vault_as_view(*s.vault, [&](forms::VaultView& view) {
    mark_copy(s, sv.random, view, holder);
    write_view_text(s, view, out);
  });
  return true;
}

// Takes the guard itself; a caller that already holds one has to use the overload above, as the
// session mutex cannot be locked twice by one thread.
Result<bool> write_held_view(Session& session, std::string& out, std::optional<std::string_view> holder) {
  SessionGuard guard = PDX_TRY(session.lock());
  return write_held_view(guard, out, holder);
}

Result<cloud::UploadedVault> push_under_vault_lock(const SessionServices& services, cloud::ApiClient& client,
                                                   const model::Vault& vault,
                                                   const model::EncryptedVaultContainer& container,
                                                   const crypto::AccountKey& key, MergeBase merge) {
  // Held until the push returns, so pushes through this lock go one at a time. bridge_mutate_vault
  // calls this without the session guard, which keeps a slow network from blocking other commands.
  auto held = services.vault_lock.acquire();
  const model::Vault copy = vault;
  return push_vault_resolving_conflicts(client, copy, container, key, services, merge);
}

Result<PushApplied> AdoptIfUnchanged::apply_pushed(SessionState& s, const SessionServices& sv, const PushSnapshot& snap,
                                                   cloud::UploadedVault pushed) {
  // All of it must match. If the snapshot counts 7 local changes and the session now has 8,
  // adopting the pushed vault would lose the eighth, so the pushed vault is wiped and a follow-up
  // is asked for.
  const bool same_session = s.unlocked() && s.plaintext_generation == snap.plaintext_generation &&
                            s.auth_generation == snap.auth_generation && s.vault_path &&
                            *s.vault_path == snap.vault_path && s.local_change_count == snap.local_change_count &&
                            ContainerMark::of(s.vault_container) == snap.container;
  if (!same_session) {
    model::wipe_record(pushed.vault);
    return PushApplied{true, std::nullopt};
  }
  // Written to disk before the session changes: if the write fails, the session keeps its old
  // vault and container.
  Result<void> saved = storage::save_local_vault_with_marker(*s.vault_path, *s.vault_container, pushed.container,
                                                             storage::SaveMarkerMode::ClearAfterWrite, *s.vault_key,
                                                             {sv.files, sv.random});
  if (!saved) {
    model::wipe_record(pushed.vault);
    return std::unexpected(saved.error());
  }
  s.known_server_revision = pushed.container.server_revision;
  s.server_revision_checked_at = sv.monotonic.now();
  s.vault_container = std::move(pushed.container);
  // The old vault is wiped before the new one takes its place. The revision is read from
  // s.vault_container further down because pushed.container has been moved from.
  drop_vault(s.vault);
  s.vault.emplace(std::move(pushed.vault));
  s.sync_pending = false;
  // What the server now holds is the base of the next merge.
  return PushApplied{false, keep_sync_base(s, model::Vault(*s.vault), s.vault_container->server_revision)};
}

Result<std::string> bridge_mutate_vault(Session& session, const SaveEntryRequest& request, bool schedule_follow_up,
                                        PushApplier* applier) {
  const SessionServices& sv = session.services();
  std::string entry_id;
  model::Vault vault;
  model::EncryptedVaultContainer container;
  std::optional<crypto::AccountKey> key;
  std::optional<std::string> server_url;
  std::optional<SecretString> access_token;
  PushSnapshot snap;
  SharedVault base;
  std::string replica;
  {
    SessionGuard g = PDX_TRY(session.lock());
    SessionState& s = g.state();
    if (!s.unlocked()) return fail(std::string(kBridgeVaultLocked), ErrorKind::locked);
    s.last_activity = sv.monotonic.now();

    model::VaultEntry entry = storage::new_vault_entry(request.name, request.username, request.password, request.url,
                                                       std::nullopt, "Login", {sv.clock, sv.random});
    const std::string new_id = entry.id;
    // Commits the entry locally first, so a push that fails later does not undo it and the id is
    // still returned.
    PDX_TRY_VOID(commit_change(g, [&](model::Vault& copy) -> Result<void> {
      copy.entries.push_back(std::move(entry));
      return {};
    }));

    if (!s.vault_path) return fail(std::string(kNoVaultPath));
    if (!s.vault_container) return fail(std::string(kNoVaultContainer));
    if (!s.vault) return fail(std::string(kNoVaultLoaded));
    if (!s.vault_key) return fail(std::string(kNoEncryptionKey));
    // The snapshot is read after the commit and under the same guard, so it includes the new entry
    // and describes exactly the copies taken here.
    snap.vault_path = *s.vault_path;
    container = *s.vault_container;
    vault = *s.vault;
    key = *s.vault_key;
    if (s.access_token && s.server_url) {
      access_token = *s.access_token;
      server_url = *s.server_url;
    }
    bool found = false;
    for (const model::VaultEntry& e : s.vault->entries) found = found || e.id == new_id;
    if (!found) return fail(std::string(kEntryNotCreated));
    entry_id = new_id;
    snap.local_change_count = s.local_change_count;
    snap.container = ContainerMark::of(s.vault_container);
    snap.plaintext_generation = s.plaintext_generation;
    snap.auth_generation = s.auth_generation;
    base = current_sync_base(s);
    replica = replica_id_for(s, sv.secrets);
  }

  if (access_token && server_url) {
    cloud::ApiClient client = sv.make_client(*server_url);
    client.set_access_token(access_token->view());
    base = base_for_sync(session, std::move(base), snap.vault_path, container, *key);
    Result<cloud::UploadedVault> pushed =
        push_under_vault_lock(sv, client, vault, container, *key, {base.get(), replica});
    base.reset();
    if (pushed) {
      AdoptIfUnchanged fallback;
      PushApplier& apply = applier != nullptr ? *applier : fallback;
      // Copied out before pushed is moved into the applier.
      const model::MergeReport merged = pushed->merged;
      Result<PushApplied> applied = fail("session unavailable");
      if (Result<SessionGuard> g = session.lock())
        applied = apply.apply_pushed(g->state(), sv, snap, std::move(*pushed));
      // The second guard lives only within the if above, so the mutex is free again here and
      // write_kept_base can be given the session itself.
      if (applied && applied->kept) write_kept_base(session, *applied->kept);
      if (applied && !applied->follow_up) emit_entries_merged(sv.events, merged);
      if (applied && applied->follow_up && schedule_follow_up) session.schedule_background_sync();
    }
  }
  // This is a plaintext copy of the whole vault, so it is wiped and not only freed.
  model::wipe_record(vault);
  return entry_id;
}

}  // namespace pemberdax::session
