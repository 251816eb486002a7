/*
 * Brings a vault level with the server while the caller waits, and can replace the local vault
 * file with the server's copy. A sync works on the vault the session already holds, or unlocks one
 * first. It copies what it needs under the session mutex, releases the mutex for the network
 * exchange and takes it again to apply the result. Because the session can change in that gap, its
 * generations and vault path are compared with the copy before the result is accepted. A pass
 * overtaken by the session's own save or by another sync is run again a limited number of times,
 * and a result that still holds unsent changes schedules a background sync.
 */
#include "pemberdax/account/foreground_sync.hpp"

#include <cstdio>
#include <system_error>

#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/backups.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/cloud/sync.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

namespace {

// What one pass works from, copied out of the session so that the network exchange does not need
// the mutex. The session fields serve later to detect a lock, a new sign-in or an edit made
// meanwhile.
struct ForegroundSnapshot {
  model::EncryptedVaultContainer container;
  model::Vault vault;
  crypto::AccountKey key;
  bool pending = false;
  std::uint64_t change_count = 0;
  session::SessionSnapshot session;
  session::SharedVault base;
  std::string replica_id;
  // Declaring a destructor suppresses the implicit move operations, so handing a snapshot on
  // copies it, and each copy wipes its own plaintext vault.
  ~ForegroundSnapshot() { model::wipe_record(vault); }
};

using session::Match;
using session::SameSession;

// An explicit path wins, then the session's path, then the default. A session that cannot be
// locked also leads to the default rather than to an error.
std::filesystem::path path_or_session(CloudAccount& account, std::optional<std::string_view> path) {
  if (path) return std::filesystem::path(std::string(*path));
  if (auto g = account.session().lock(); g && g->state().vault_path) return *g->state().vault_path;
  return storage::default_vault_path();
}

// With something pending the vault is pushed (a conflict downloads and
// merges). With nothing pending the server's copy, when it moved, is pulled
// and merged, and uploaded only when the merge holds what the server lacks:
// a device that changed nothing sends no revision with nothing new. The
// result carries the server's copy it was made with, the base of the next
// merge; an unchanged server's none.
Result<cloud::PulledVault> foreground_sync_step(CloudAccount& account, const ForegroundSnapshot& snap,
                                                cloud::ApiClient& client) {
  const session::SessionServices& sv = account.services();
  // The calls below receive a raw pointer into this base, so its owner has to live until the step
  // returns.
  const session::SharedVault base =
      session::base_for_sync(account.session(), snap.base, snap.session.vault_path.value_or(std::filesystem::path()),
                             snap.container, snap.key);
  if (snap.pending) {
    return cloud::pulled_from_upload(PDX_TRY(session::push_vault_resolving_conflicts(
        client, snap.vault, snap.container, snap.key, sv, {base.get(), snap.replica_id})));
  }
  Result<bool> changed = cloud::remote_revision_changed(client, snap.container.server_revision);
  if (changed && !*changed) {
    // The snapshot's own container and vault go back as the result, so an unchanged server passes
    // through the same apply step as a changed one.
    cloud::PulledVault same;
    same.container = snap.container;
    same.vault = snap.vault;
    return same;
  }
  // An unauthorized answer is returned to the token refresh wrapped around this step. Any other
  // failed check is not final: the pull below is tried anyway and its result decides.
  if (!changed && is_unauthorized(changed.error())) return std::unexpected(std::move(changed).error());
  cloud::PulledVault pulled = PDX_TRY(session::pull_and_merge_for_sync(client, snap.vault, snap.container, snap.key, sv,
                                                                       {base.get(), snap.replica_id}));
  if (!pulled.needs_upload) return pulled;
  // The wipe is set up only after the early return above, which hands this vault to the caller.
  // From here on the pushed vault is the result and the pulled one is left over.
  const model::WipeOnExit wipe_pulled(pulled.vault);
  // The copy just pulled is what both sides now start from.
  const model::Vault* pulled_base = pulled.server_copy ? &*pulled.server_copy : base.get();
  cloud::PulledVault pushed = cloud::pulled_from_upload(PDX_TRY(session::push_vault_resolving_conflicts(
      client, pulled.vault, pulled.container, snap.key, sv, {pulled_base, snap.replica_id})));
  // The pull and the push can each merge entries, so the report has to cover both.
  pushed.merged.add(pulled.merged);
  // pulled_base may point into this copy, so it must stay intact until the push is done.
  model::wipe_record(pulled.server_copy);
  return pushed;
}

// What an applied pass leaves to do once the mutex is free. The vault is a separate copy for the
// caller, not a reference into the session.
struct ForegroundResult {
  model::Vault vault;
  bool schedule_again = false;
  // The base to write beside the vault once the session mutex is released.
  std::optional<session::KeptBase> kept;
  storage::MergeReport merged;
};

// Expects the session mutex to be held, since it reads and replaces fields of s. The plan is
// either to adopt the synced copy, to keep a merge of it with the session's vault, or an error
// that leads to the fallback. In the first two cases the file is saved before the session changes,
// so a failed save leaves the session as it was.
Result<ForegroundResult> apply_foreground_sync_result(CloudAccount& account, session::SessionState& s,
                                                      const std::filesystem::path& path, const ForegroundSnapshot& snap,
                                                      cloud::PulledVault synced) {
  const session::SessionServices& sv = account.services();
  // The synced copy holds every password: wiped whichever way this ends.
  const model::WipeOnExit wipe_synced(synced.vault);
  const model::WipeOnExit wipe_copy(synced.server_copy);
  // Tested before the generations, so that a lock is reported with its own kind and not as a
  // general session change.
  if (!s.vault_key || !s.vault) return fail(std::string(kLockedDuringCloudSync), ErrorKind::locked);
  // An open vault does not prove that it is the one the snapshot was taken from, so the
  // generations and the path must match as well.
  if (!session::unchanged_since(s, snap.session, SameSession::generations().with_vault_path(Match::equal)))
    return fail(std::string(kSessionChangedDuringCloudSync));
  storage::MergeReport merged_entries = std::move(synced.merged);
  // Both change counts go in, the snapshot's and the session's present one, so that edits made
  // during the exchange can be noticed and not overwritten. The snapshot's vault is passed as the
  // state those edits started from.
  SyncApplyPlan plan =
      build_sync_apply_plan(account, snap.change_count, s.local_change_count, *s.vault, s.vault_container, *s.vault_key,
                            synced.container, synced.vault, &snap.vault, snap.replica_id, &merged_entries);
  const WipePlanOnExit wipe_plan(plan);
  // Moves the server copy out, so it may be called once per result. Without a server copy there is
  // no new base to keep.
  auto keep_base = [&](std::uint64_t revision) {
    if (!synced.server_copy) return std::optional<session::KeptBase>();
    return session::keep_sync_base(s, std::move(*synced.server_copy), revision);
  };
  if (auto* adopt = std::get_if<SyncAdopt>(&plan)) {
    if (!s.vault_container) return session::fail_locked(session::kContainerNotLoaded);
    // Another pass applied since the copy, from a server revision at least
    // as new: the session already holds what this one learned, and more.
    if (session::ContainerMark::of(s.vault_container) != snap.session.container &&
        s.vault_container->server_revision >= adopt->container.server_revision) {
      // With the snapshot at revision 4, this pass adopting 6 and the session already at 7, the
      // session's vault is returned and nothing is saved. Had the session reached only 5, the
      // adoption would go ahead.
      model::wipe_record(adopt->vault);
      return ForegroundResult{*s.vault, false, std::nullopt, {}};
    }
    PDX_TRY_VOID(storage::save_local_vault_with_marker(path, *s.vault_container, adopt->container,
                                                       storage::SaveMarkerMode::ClearAfterWrite, *s.vault_key,
                                                       account.storage()));
    s.known_server_revision = adopt->container.server_revision;
    s.server_revision_checked_at = sv.monotonic.now();
    s.vault_container = std::move(adopt->container);
    session::drop_vault(s.vault);
    // The session gets a copy here and the caller gets the original below. The move has to come
    // second because it empties adopt->vault.
    s.vault.emplace(adopt->vault);
    s.sync_pending = false;
    // The revision is read from the session because adopt->container has already been moved there.
    return ForegroundResult{std::move(adopt->vault), false, keep_base(s.vault_container->server_revision),
                            std::move(merged_entries)};
  }
  if (auto* merged = std::get_if<SyncMerged>(&plan)) {
    if (!s.vault_container) return session::fail_locked(session::kContainerNotLoaded);
    // The merge holds changes that still have to be uploaded, so this save marks before writing
    // and sync_pending becomes true. The adopt branch clears both instead.
    PDX_TRY_VOID(storage::save_local_vault_with_marker(path, *s.vault_container, merged->container,
                                                       storage::SaveMarkerMode::MarkBeforeWrite, *s.vault_key,
                                                       account.storage()));
    s.vault_container = std::move(merged->container);
    session::drop_vault(s.vault);
    s.vault.emplace(merged->vault);
    s.sync_pending = true;
    // Taken from the synced container, not the merged one: this field follows what the server
    // holds, and the merge has not been sent yet.
    s.known_server_revision = synced.container.server_revision;
    s.server_revision_checked_at = sv.monotonic.now();
    return ForegroundResult{std::move(merged->vault), true, keep_base(merged->revision), std::move(merged_entries)};
  }
  // Neither kind of plan could be built, so the alternative left is the error. The fallback's
  // vault is still a successful result, but no base is kept and another sync is scheduled.
  std::fprintf(stderr, "foreground sync apply plan failed: %s\n", std::get<Error>(plan).message().c_str());
  return ForegroundResult{apply_synced_vault_fallback(account, s, path, synced.container, synced.vault), true,
                          std::nullopt, std::move(merged_entries)};
}

// One complete pass: check the file, check the session and copy its token, exchange with the
// server, apply, then do the work that must wait for the mutex. A failure in any of the steps up
// to the apply ends the pass before that later work.
Result<model::Vault> run_foreground_sync(CloudAccount& account, std::string_view email, std::string_view server_url,
                                         const std::filesystem::path& path, const ForegroundSnapshot& snap) {
  const session::SessionServices& sv = account.services();
  // Checked before any request is sent. foreground_sync_once looks for this error kind when it
  // decides whether to start over.
  if (!PDX_TRY(storage::vault_file_unchanged(path, snap.container, account.storage())))
    return fail(std::string(kSyncChangedOnDisk), ErrorKind::changed_on_disk);
  // The sign-in this sync runs for.
  session::SessionSnapshot signed_in = snap.session;
  // The arguments replace the snapshot's values, so the relock below compares the session with the
  // account and server the caller asked for, not with whatever was signed in when the snapshot was
  // taken.
  signed_in.email = std::string(email);
  signed_in.server_url = std::string(server_url);
  signed_in.vault_path = path;
  SecretString token;
  {
    session::SessionGuard g = PDX_TRY(session::relock_unchanged(account.session(), signed_in,
                                                                SameSession::generations()
                                                                    .with_vault_open()
                                                                    .with_email(Match::equal)
                                                                    .with_server_url(Match::equal)
                                                                    .with_vault_path(Match::equal),
                                                                kSessionChangedBeforeCloudSync));
    if (!g->access_token) return fail(std::string(session::kCloudSessionExpired), ErrorKind::not_signed_in);
    // The token is copied so that the guard can be released before the network exchange begins.
    token = *g->access_token;
  }
  cloud::ApiClient client = build_client(account, server_url, token.view(), email);
  const TokenContext tokens{signed_in, true};
  cloud::PulledVault synced = PDX_TRY([&] {
    // Held for the whole exchange, token refresh included, and released when the lambda returns,
    // before the session mutex is taken for the apply.
    std::unique_lock vault_lock = sv.vault_lock.acquire();
    return with_token_refresh(
        client, [&](cloud::ApiClient& c) { return foreground_sync_step(account, snap, c); },
        [&](std::string_view a, std::optional<std::string_view> r) {
          persist_refreshed_tokens(account, tokens, a, r);
        });
  }());
  // Runs with neither the vault lock nor the session mutex held, at the point where the session
  // can still change before the apply.
  if (account.options().at_seam) account.options().at_seam(Seam::sync_fetched);
  ForegroundResult result;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    result = PDX_TRY(apply_foreground_sync_result(account, g.state(), path, snap, std::move(synced)));
    g->last_activity = sv.monotonic.now();
  }
  // The guard's scope has ended, so writing the base, reporting merged entries and scheduling do
  // not hold up other users of the session.
  if (result.kept) session::write_kept_base(account.session(), *result.kept);
  session::emit_entries_merged(sv.events, result.merged);
  if (result.schedule_again) account.session().schedule_background_sync();
  return std::move(result.vault);
}

// Passes that found the session moved on under them are run again this
// often from what it holds then.
constexpr int kSyncAttempts = 3;

// All fields are read under one guard, so container, vault, key and counters belong to the same
// moment. Container, vault and key must all be present; otherwise the caller gets a locked error.
Result<ForegroundSnapshot> take_foreground_snapshot(CloudAccount& account, const std::filesystem::path& vault_path) {
  ForegroundSnapshot snap;
  session::SessionGuard g = PDX_TRY(account.session().lock());
  session::SessionState& s = g.state();
  if (!s.vault_container || !s.vault || !s.vault_key) return session::fail_locked(kNoVaultLoaded);
  snap.container = *s.vault_container;
  snap.vault = *s.vault;
  snap.key = *s.vault_key;
  // The session flag is combined with the vault path, so the answer does not rest on the flag
  // alone.
  snap.pending = is_sync_pending(s.sync_pending, vault_path);
  snap.change_count = s.local_change_count;
  snap.session = session::SessionSnapshot::of(s);
  snap.session.vault_path = vault_path;  // the path this sync writes
  snap.base = session::current_sync_base(s);
  snap.replica_id = session::replica_id_for(s, account.services().secrets);
  return snap;
}

// A file that no longer holds the snapshot's container because the
// session's own save or sync moved both on is no stranger's edit.
bool session_moved_on(CloudAccount& account, const ForegroundSnapshot& snap) {
  // The two comparisons differ only in with_vault_unchanged. The first must fail and the second
  // hold: the vault is different, yet the sign-in and the unlock are still the same. After a lock
  // or a new sign-in the answer is false and the pass is not repeated.
  auto g = account.session().lock();
  return g && g->state().unlocked() &&
         !session::unchanged_since(g->state(), snap.session, SameSession::generations().with_vault_unchanged()) &&
         session::unchanged_since(g->state(), snap.session, SameSession::generations());
}

// Empty when the session cannot be locked, in which case said_as_locked leaves the error as it is.
std::optional<std::uint64_t> plaintext_generation(CloudAccount& account) {
  auto g = account.session().lock();
  if (!g) return std::nullopt;
  return g->state().plaintext_generation;
}

// A sync that a lock ended says so with the lock's kind, whichever step
// (unlock, cloud exchange, apply) met the changed session.
Result<model::Vault> said_as_locked(CloudAccount& account, std::optional<std::uint64_t> generation,
                                    Result<model::Vault> synced) {
  // Only the general failure kind is translated. A more specific one, such as changed_on_disk or
  // not_signed_in, already tells the caller what happened.
  if (synced || synced.error().kind() != ErrorKind::failure || !generation) return synced;
  auto g = account.session().lock();
  // The session must be locked now and its generation must have moved since the start. Starting at
  // 3 and ending locked at 4 gives the locked error; ending locked at 3 keeps the original one, as
  // the session was not open during this sync.
  if (!g || g->state().unlocked() || g->state().plaintext_generation == *generation) return synced;
  return fail(std::string(kLockedDuringCloudSync), ErrorKind::locked);
}

// Without a password, a vault the session already holds for this account, server and path is
// synced directly. Everything else goes through an unlock first and then through passes that each
// start from a new snapshot.
Result<model::Vault> foreground_sync_once(CloudAccount& account, std::string_view email,
                                          std::optional<std::string_view> password,
                                          std::optional<std::string_view> secret_key, std::string_view server_url,
                                          const std::filesystem::path& vault_path, bool pull) {
  if (!password && holds_vault_for(account, email, server_url, vault_path))
    return sync_held_vault(account, email, server_url, vault_path);
  UnlockOutcome outcome =
      PDX_TRY(remote_aware_unlock(account, email, password, secret_key, server_url, vault_path, pull));
  // A cloud login still running has to finish first, because the pass below needs the session's
  // access token. Its failure ends the sync.
  if (outcome.worker) PDX_TRY_VOID(join_cloud_login_worker(*outcome.worker));
  if (outcome.no_sync) return std::move(outcome.vault);
  // Each attempt takes its own copy from the session, so the plaintext returned by the unlock is
  // no longer needed.
  model::wipe_record(outcome.vault);
  for (int attempt = 1;; ++attempt) {
    ForegroundSnapshot snap = PDX_TRY(take_foreground_snapshot(account, vault_path));
    Result<model::Vault> synced = run_foreground_sync(account, email, server_url, vault_path, snap);
    // A repeat needs both the changed_on_disk kind and a session that moved on by itself. An edit
    // from elsewhere is returned at once, and so is the error of the third attempt.
    if (synced || synced.error().kind() != ErrorKind::changed_on_disk || attempt == kSyncAttempts ||
        !session_moved_on(account, snap))
      return synced;
  }
}

}  // namespace

Result<model::Vault> foreground_sync(CloudAccount& account, std::string_view email,
                                     std::optional<std::string_view> password,
                                     std::optional<std::string_view> secret_key, std::string_view server_url,
                                     const std::filesystem::path& vault_path, bool pull) {
  // Read before the sync starts, since said_as_locked needs the earlier value to see whether a
  // lock came in between.
  const std::optional<std::uint64_t> generation = plaintext_generation(account);
  return said_as_locked(account, generation,
                        foreground_sync_once(account, email, password, secret_key, server_url, vault_path, pull));
}

// Email and server URL must match as written, while the paths go through same_path. A session that
// cannot be locked counts as not holding the vault. The mutex is released on return, so callers
// have to check again before they rely on the answer.
bool holds_vault_for(CloudAccount& account, std::string_view email, std::string_view server_url,
                     const std::filesystem::path& vault_path) {
  auto g = account.session().lock();
  if (!g) return false;
  const session::SessionState& s = g->state();
  return s.unlocked() && s.email == email && s.server_url == server_url && s.vault_path &&
         same_path(*s.vault_path, vault_path);
}

// Syncs the open vault through the job and pass functions, without a password. The answer of
// holds_vault_for may be out of date by now, so each job is compared with the arguments again.
Result<model::Vault> sync_held_vault(CloudAccount& account, std::string_view email, std::string_view server_url,
                                     const std::filesystem::path& vault_path) {
  for (int attempt = 1;; ++attempt) {
    std::optional<SyncJob> job = snapshot_sync_job(account);
    if (!job) {
      // No job although the vault is still held points to the sign-in, so it is reported as
      // expired. If the vault is no longer held, the session itself has changed.
      if (holds_vault_for(account, email, server_url, vault_path))
        return fail(std::string(session::kCloudSessionExpired), ErrorKind::not_signed_in);
      return fail(std::string(kSessionChangedBeforeCloudSync));
    }
    if (job->email != email || job->server_url != server_url || !same_path(job->vault_path, vault_path))
      return fail(std::string(kSessionChangedBeforeCloudSync));
    job->fresh_revision = true;
    // Filled before the job is moved into the pass, because its fields cannot be relied on
    // afterwards.
    session::SessionSnapshot taken;
    taken.auth_generation = job->auth_generation;
    taken.plaintext_generation = job->plaintext_generation;
    taken.vault_path = job->vault_path;
    SyncPass pass = run_sync_pass(account, std::move(*job));
    if (pass.error) return std::unexpected(std::move(*pass.error));
    // Scheduled ahead of the checks below, so the follow-up is not lost when one of them returns
    // an error.
    if (pass.outcome == SyncOutcome::applied_again) account.session().schedule_background_sync();
    session::SessionGuard g = PDX_TRY(account.session().lock());
    if (!g->unlocked()) return fail(std::string(kLockedDuringCloudSync), ErrorKind::locked);
    if (!session::unchanged_since(g.state(), taken, SameSession::generations().with_vault_path(Match::equal)))
      return fail(std::string(kSessionChangedDuringCloudSync));
    // Dropped: another pass wrote first; this one runs again from its result.
    if (pass.outcome != SyncOutcome::dropped || attempt == kSyncAttempts) {
      // A pass dropped on the third attempt also ends here. It returns the vault the session holds
      // at that time, not an error.
      g->last_activity = account.services().monotonic.now();
      return *g->vault;
    }
  }
}

// force is handed on as pull, which is used only by the unlock. It has no effect when a held vault
// is synced without a password.
Result<model::Vault> sync_vault_cmd(CloudAccount& account, std::string_view email,
                                    std::optional<std::string_view> password,
                                    std::optional<std::string_view> secret_key, std::string_view server_url,
                                    std::optional<std::string_view> path, bool force) {
  return foreground_sync(account, email, password, secret_key, server_url, path_or_session(account, path), force);
}

// Downloads the server's vault, proves that it opens with the given password and secret key, backs
// up the present file and then writes the new one. Returns the backup's path, or nothing when
// there was no regular file to back up.
Result<std::optional<std::string>> replace_local_vault_from_remote_cmd(CloudAccount& account, std::string_view email,
                                                                       std::string_view password,
                                                                       std::string_view server_url,
                                                                       std::optional<std::string_view> path_arg) {
  const std::filesystem::path path = path_or_session(account, path_arg);
  SecretString secret_key;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    if (g->secret_key) {
      secret_key = *g->secret_key;
    } else {
      // Reached only when the session has no key. A failed load and an absent key are both
      // reported as a missing secret key.
      auto stored = account.services().secrets.load_stored_secret_key(email);
      if (!stored || !*stored) return fail(std::string(kSecretKeyRequired), ErrorKind::secret_key_missing);
      secret_key = std::move(**stored);
    }
  }
  // The file is read before the network exchange, both parsed and as raw bytes, to record what the
  // replacement expects to find. A failed read is not an error here; it decides which kind of
  // write is used at the end.
  std::optional<model::EncryptedVaultContainer> local;
  if (auto c = storage::read_vault_file(path, account.storage())) local = std::move(*c);
  std::optional<std::string> bytes;
  if (auto b = storage::read_vault_file_bytes(path, account.storage())) bytes = std::move(*b);

  // The counters as they are now, with the account, server and path of this
  // replacement.
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    snap.auth_generation = g->auth_generation;
    snap.plaintext_generation = g->plaintext_generation;
  }
  snap.email = std::string(email);
  snap.server_url = std::string(server_url);
  snap.vault_path = path;
  // The session may have no vault path yet, so an absent one is accepted, but a different one is
  // not. Email and server are compared only in the last check, after the login has run.
  constexpr auto kSamePath = SameSession::generations().with_vault_path(Match::absent_or_equal);
  PDX_TRY_VOID(refresh_cloud_login(account, email, password, secret_key.view(), server_url, false, std::nullopt));
  SecretString token;
  {
    session::SessionGuard g =
        PDX_TRY(session::relock_unchanged(account.session(), snap, kSamePath, kSessionChangedDuringReplacement));
    if (!g->access_token) return fail(std::string(session::kCloudSessionExpired), ErrorKind::not_signed_in);
    token = *g->access_token;
  }
  cloud::ApiClient client = build_client(account, server_url, token.view(), email);
  auto downloaded = download_vault_with_token_refresh(account, client, snap);
  if (!downloaded) return std::unexpected(downloaded.error().prefixed(session::kRemoteDownloadFailedPrefix));
  // The copy must open with this account's key before it replaces anything.
  crypto::AccountKey key = PDX_TRY(crypto::unlock_account_key(email, password, secret_key.view(), *downloaded));

  // This guard lives until the function returns, so the session cannot change between this check,
  // the backup and the write.
  session::SessionGuard g = PDX_TRY(session::relock_unchanged(
      account.session(), snap, kSamePath.with_email(Match::equal).with_server_url(Match::equal),
      kSessionChangedDuringReplacement));
  std::optional<std::string> backup;
  std::error_code ec;
  // A path that cannot be examined counts as having no file and gets no backup. A backup that
  // fails ends the replacement before anything is written.
  if (std::filesystem::is_regular_file(path, ec)) backup = PDX_TRY(backup_local_vault(path)).string();
  const storage::StorageContext st = account.storage();
  // The file parsed as a vault earlier, so the save is made against that container.
  if (local) {
    PDX_TRY_VOID(storage::save_local_vault_with_marker(path, *local, *downloaded,
                                                       storage::SaveMarkerMode::ClearAfterWrite, key, st));
  } else if (!bytes) {
    // Nothing could be read earlier, so the file is created only if none is there; one that has
    // appeared since is not overwritten.
    PDX_TRY_VOID(storage::create_local_vault_if_absent(path, *downloaded, key, st));
  } else {
    // The file could be read but not parsed as a vault, as when it is damaged. Its raw bytes then
    // serve as the comparison, and it is replaced only while they are the same.
    PDX_TRY_VOID(storage::replace_local_vault_if_unchanged(path, *bytes, *downloaded, key, st));
  }
  return backup;
}

}  // namespace pemberdax::account
