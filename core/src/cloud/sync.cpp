/*
 * Keeps an encrypted vault in step with the server's copy. A push encrypts and uploads the local
 * vault and, when the server reports a conflict, downloads its copy, merges, encrypts again and
 * retries. A pull downloads and merges once, then tells the caller whether the result still has to
 * be uploaded. Both take a container's key material from one side as a set, and test that the
 * container opens with the account key before it is uploaded or returned.
 */
#include "pemberdax/cloud/sync.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "pemberdax/cloud/text.hpp"
#include "pemberdax/crypto/argon2.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/storage/merge.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::cloud {

namespace {

std::optional<std::string_view> public_key_of(const model::Vault& v) {
  if (v.sharing_keypair) return std::string_view(v.sharing_keypair->public_key);
  return std::nullopt;
}

bool has_key_material(const model::EncryptedVaultContainer& c) {
  return !c.muk_salt.empty() && !c.wrapped_account_key.empty() && !c.wrap_nonce.empty();
}

// A record of `a` that `c` keeps as it is while `b` lacks it in that form;
// partners are the first records with the same id.
template <class R>
bool keeps_local_record(const std::vector<R>& a, const std::vector<R>& b, const std::vector<R>& c) {
  auto partner = [](const std::vector<R>& list, const std::string& id) -> const R* {
    for (const R& r : list)
      if (r.id == id) return &r;
    return nullptr;
  };
  // Suppose the local side changed a record and the server has the old form. If the merge kept the
  // local form the answer is true; if it took the server's, the record is skipped. A record absent
  // from b counts as different.
  for (const R& rec : a) {
    const R* in_c = partner(c, rec.id);
    if (!in_c || !(*in_c == rec)) continue;
    const R* in_b = partner(b, rec.id);
    if (!in_b || !(*in_b == rec)) return true;
  }
  return false;
}

// A record of `c` that the merge made of both sides: `a` and `b` each hold
// the id, in other forms.
template <class R>
bool holds_made_record(const std::vector<R>& a, const std::vector<R>& b, const std::vector<R>& c) {
  // try_emplace ignores later duplicates, so the first record with an id is the partner here too.
  // The keys point into the ids of a and b, which must not change while the maps live.
  std::unordered_map<std::string_view, const R*> in_a, in_b;
  for (const R& r : a) in_a.try_emplace(r.id, &r);
  for (const R& r : b) in_b.try_emplace(r.id, &r);
  for (const R& rec : c) {
    const auto pa = in_a.find(rec.id);
    const auto pb = in_b.find(rec.id);
    if (pa != in_a.end() && pb != in_b.end() && !(*pa->second == rec) && !(*pb->second == rec)) return true;
  }
  return false;
}

// The same for records without an id: whole values.
template <class R>
bool keeps_local_value(const std::vector<R>& a, const std::vector<R>& b, const std::vector<R>& c) {
  auto holds = [](const std::vector<R>& list, const R& rec) {
    for (const R& r : list)
      if (r == rec) return true;
    return false;
  };
  // Without an id, an edited value looks the same as a new one, and both count if b lacks them and
  // c kept them.
  for (const R& rec : a)
    if (!holds(b, rec) && holds(c, rec)) return true;
  return false;
}

std::vector<model::VaultInfo> non_personal(const std::vector<model::VaultInfo>& vaults) {
  std::vector<model::VaultInfo> out;
  const std::string personal = model::default_vault_id();
  for (const model::VaultInfo& v : vaults)
    if (v.id != personal) out.push_back(v);
  return out;
}

// Takes the vault only once the upload went through, so a failed attempt
// leaves no copy of it behind.
Result<UploadedVault> upload(ApiClient& client, model::EncryptedVaultContainer container, model::Vault& vault) {
  // An error returns here with the caller's vault still whole, which the retry loop relies on to
  // merge it with the next download.
  const std::uint64_t revision = PDX_TRY(client.api_upload_vault(container, public_key_of(vault)));
  container.server_revision = revision;
  UploadedVault out;
  out.container = std::move(container);
  out.vault = std::move(vault);
  return out;
}

}  // namespace

bool is_sync_conflict_error(const Error& e) { return e.kind() == ErrorKind::sync_conflict; }

// Decrypts the ciphertext with the account key and drops the plaintext, so a container that
// doesn't decrypt is caught before it is used. The salt, wrapped key and wrap nonce are tested for
// presence only.
Result<void> check_container_opens(const model::EncryptedVaultContainer& container, const crypto::AccountKey& key) {
  if (!has_key_material(container))
    return fail("Refusing a vault container without its key material (salt, wrapped key and wrap nonce)",
                ErrorKind::invalid_input);
  PDX_TRY_VOID(crypto::check_kdf_params(container.kdf_params));
  PDX_TRY_VOID(crypto::decrypt_vault_bytes(container.ciphertext, container.nonce, key));
  return {};
}

Result<model::EncryptedVaultContainer> reencrypt_container(const model::Vault& vault,
                                                           const model::EncryptedVaultContainer& container,
                                                           const crypto::AccountKey& key, const SyncContext& ctx) {
  crypto::EncryptedPayload payload = PDX_TRY(storage::encrypt_vault(vault, key, ctx.random, ctx.clock));
  // All but nonce and ciphertext comes from the given container, including its revision. Those two
  // are replaced together, as a ciphertext opens only with the nonce it was made with.
  model::EncryptedVaultContainer out = container;
  out.nonce = std::move(payload.nonce);
  out.ciphertext = std::move(payload.ciphertext);
  return out;
}

Result<model::EncryptedVaultContainer> reencrypt_container_prefer_remote(const model::Vault& vault,
                                                                         const model::EncryptedVaultContainer& local,
                                                                         const model::EncryptedVaultContainer& remote,
                                                                         const crypto::AccountKey& key,
                                                                         const SyncContext& ctx) {
  crypto::EncryptedPayload payload = PDX_TRY(storage::encrypt_vault(vault, key, ctx.random, ctx.clock));
  model::EncryptedVaultContainer out;
  out.account_id = remote.account_id.empty() ? local.account_id : remote.account_id;
  // The key material only works as a set: mixing a wrapped key from one side
  // with a nonce or salt from the other gives a container nobody can open.
  const model::EncryptedVaultContainer& keys = has_key_material(remote) ? remote : local;
  out.muk_salt = keys.muk_salt;
  out.wrapped_account_key = keys.wrapped_account_key;
  out.wrap_nonce = keys.wrap_nonce;
  out.kdf_params = keys.kdf_params;
  out.nonce = std::move(payload.nonce);
  out.ciphertext = std::move(payload.ciphertext);
  // The vault includes what was merged from this download, so the container takes the download's
  // revision and not that of the older local one.
  out.server_revision = remote.server_revision;
  return out;
}

Result<model::Vault> decrypt_and_merge_remote(model::Vault local, const model::EncryptedVaultContainer& remote,
                                              const crypto::AccountKey& key, const SyncContext& ctx,
                                              storage::MergeReport* report, std::optional<model::Vault>* server_copy) {
  // With no ciphertext there is nothing to merge: the local vault is only normalized, and neither
  // report nor server_copy is touched.
  if (remote.ciphertext.empty()) return storage::normalize_vault(std::move(local), ctx.clock);
  model::Vault decrypted = PDX_TRY(storage::decrypt_vault(remote.ciphertext, remote.nonce, key, ctx.clock));
  const storage::MergeOptions options{ctx.base, ctx.replica_id, report};
  if (server_copy == nullptr)
    return storage::normalize_vault(storage::merge_vaults(std::move(local), std::move(decrypted), options, ctx.clock),
                                    ctx.clock);
  // Unlike above, the decrypted vault is passed without std::move, because it is still needed as
  // server_copy.
  model::Vault merged =
      storage::normalize_vault(storage::merge_vaults(std::move(local), decrypted, options, ctx.clock), ctx.clock);
  if (*server_copy) model::wipe_record(**server_copy);
  *server_copy = std::move(decrypted);
  return merged;
}

PulledVault pulled_from_upload(UploadedVault up) {
  PulledVault out;
  out.container = std::move(up.container);
  // After a successful upload the server holds this same vault. The copy has to be taken before
  // the next line moves the vault away.
  out.server_copy = up.vault;
  out.vault = std::move(up.vault);
  out.merged = std::move(up.merged);
  model::wipe_record(up.vault);  // what moving left behind
  return out;
}

Result<UploadedVault> push_vault_with_conflict_retry(ApiClient& client, const model::Vault& local,
                                                     const model::EncryptedVaultContainer& local_container,
                                                     const crypto::AccountKey& key, const SyncContext& ctx) {
  model::Vault vault = storage::normalize_vault(local, ctx.clock);
  // Locals are destroyed in reverse order, so a guard declared after its vault runs while the
  // vault still exists.
  const model::WipeOnExit wipe_vault(vault);
  model::EncryptedVaultContainer container = PDX_TRY(reencrypt_container(vault, local_container, key, ctx));
  PDX_TRY_VOID(check_container_opens(container, key));
  storage::MergeReport merged;
  // The server's copy each retry merged with: the base of the next one.
  std::optional<model::Vault> downloaded;
  const model::WipeOnExit wipe_downloaded(downloaded);
  for (int attempt = 1;; ++attempt) {
    auto uploaded = upload(client, container, vault);
    if (uploaded) uploaded->merged = std::move(merged);
    // Ends on success, on an error other than a conflict, or on a conflict at the last permitted
    // attempt, where another merge would have no upload to serve.
    if (uploaded || attempt == kMaxVaultUploads || !is_sync_conflict_error(uploaded.error())) return uploaded;
    // Each retry merges into the previous merge and takes its fallback key
    // material from the caller's container.
    const model::EncryptedVaultContainer remote = PDX_TRY(client.api_download_vault_fwd());
    // On the first retry downloaded is empty, so the merge uses ctx.base and leaves the server's
    // copy R1 in downloaded. On the second, R1 moves into base and the newer copy R2 is merged
    // against it. By then the vault already contains R1's changes, which an older base would show
    // as local edits.
    std::optional<model::Vault> base = std::move(downloaded);
    const model::WipeOnExit wipe_base(base);
    SyncContext step = ctx;
    if (base) step.base = &*base;
    vault = PDX_TRY(decrypt_and_merge_remote(std::move(vault), remote, key, step, &merged, &downloaded));
    container = PDX_TRY(reencrypt_container_prefer_remote(vault, local_container, remote, key, ctx));
    PDX_TRY_VOID(check_container_opens(container, key));
  }
}

Result<PulledVault> pull_and_merge_remote_vault(ApiClient& client, model::Vault local,
                                                const model::EncryptedVaultContainer& local_container,
                                                const crypto::AccountKey& key, const SyncContext& ctx) {
  model::Vault normalized_local = storage::normalize_vault(std::move(local), ctx.clock);
  const model::WipeOnExit wipe_local(normalized_local);
  const model::EncryptedVaultContainer remote = PDX_TRY(client.api_download_vault_fwd());

  PulledVault out;
  std::optional<model::Vault> remote_vault;
  const model::WipeOnExit wipe_remote(remote_vault);
  if (!remote.ciphertext.empty()) {
    remote_vault = PDX_TRY(storage::decrypt_vault(remote.ciphertext, remote.nonce, key, ctx.clock));
    // Both vaults are passed to the merge as lvalues, because the comparison below needs them as
    // they were before it.
    const storage::MergeOptions options{ctx.base, ctx.replica_id, &out.merged};
    out.vault =
        storage::normalize_vault(storage::merge_vaults(normalized_local, *remote_vault, options, ctx.clock), ctx.clock);
  } else {
    out.vault = normalized_local;
  }
  // The result is encrypted even if no upload turns out to be needed, so the returned container
  // matches the returned vault.
  out.container = PDX_TRY(reencrypt_container_prefer_remote(out.vault, local_container, remote, key, ctx));
  PDX_TRY_VOID(check_container_opens(out.container, key));
  // Without a server vault the local one has to be uploaded. The comparison must run before
  // *remote_vault is moved into server_copy.
  out.needs_upload = !remote_vault || merge_keeps_local_changes(normalized_local, *remote_vault, out.vault);
  if (remote_vault) out.server_copy = std::move(*remote_vault);
  return out;
}

Result<bool> remote_revision_changed(ApiClient& client, std::uint64_t local_revision) {
  const std::uint64_t revision = PDX_TRY(client.api_get_vault_revision());
  // Tests for a difference, not for growth: local 7 against server 5 counts as changed too.
  return revision != local_revision;
}

// A failed check gives false, so an error isn't taken for an up-to-date vault.
bool remote_unchanged_flag(bool force, const Result<bool>& changed) { return !force && changed && !*changed; }

// 0 means unchanged, 1 changed, and 2 that force was set or the check failed. The result is 0 in
// just the cases where remote_unchanged_flag is true.
int remote_changed_tristate(bool force, const Result<bool>& changed) {
  if (force || !changed) return 2;
  return *changed ? 1 : 0;
}

// a is the local vault, b the server's and c their merge. The first sign that c holds something
// the server lacks because of the local side ends the search with true; a pull then asks for an
// upload.
bool merge_keeps_local_changes(const model::Vault& a, const model::Vault& b, const model::Vault& c) {
  if (keeps_local_record(a.entries, b.entries, c.entries)) return true;
  if (holds_made_record(a.entries, b.entries, c.entries) || holds_made_record(a.vaults, b.vaults, c.vaults) ||
      holds_made_record(a.stored_passkeys, b.stored_passkeys, c.stored_passkeys) ||
      holds_made_record(a.attachment_refs, b.attachment_refs, c.attachment_refs) ||
      holds_made_record(a.environments, b.environments, c.environments) ||
      holds_made_record(a.security_findings, b.security_findings, c.security_findings))
    return true;
  // The personal vault is left out here but not in the check above: a record made from both sides'
  // forms counts for it, a kept local form alone does not.
  if (keeps_local_record(non_personal(a.vaults), non_personal(b.vaults), non_personal(c.vaults))) return true;
  if (keeps_local_record(a.stored_passkeys, b.stored_passkeys, c.stored_passkeys)) return true;
  if (keeps_local_record(a.attachment_refs, b.attachment_refs, c.attachment_refs)) return true;
  if (keeps_local_record(a.environments, b.environments, c.environments)) return true;
  // Skipped when the local or merged vault has no key pair. Otherwise the local side's current
  // pair is tried first, then its alternate keys.
  if (a.sharing_keypair && c.sharing_keypair) {
    const model::UserKeyPair& pair = *a.sharing_keypair;
    if (matches_key_pair(*c.sharing_keypair, b.sharing_keypair, pair.public_key, pair.private_key)) return true;
    for (const model::RetiredShareKey& k : pair.alternate_keys)
      if (matches_key_pair(*c.sharing_keypair, b.sharing_keypair, k.public_key, k.private_key)) return true;
  }
  if (keeps_local_value(a.recipient_key_pins, b.recipient_key_pins, c.recipient_key_pins)) return true;
  // Findings were compared by id above to detect records made from both sides; this catches whole
  // local findings that the merge kept and the server lacks.
  return keeps_local_value(a.security_findings, b.security_findings, c.security_findings);
}

}  // namespace pemberdax::cloud
