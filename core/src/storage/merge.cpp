#include "pemberdax/storage/merge.hpp"

#include <map>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"
#include "pemberdax/storage/records.hpp"

namespace pemberdax::storage {

model::Vault merge_vaults(model::Vault local, model::Vault remote, const Clock& clock) {
  local = normalize_vault(std::move(local), clock);
  remote = normalize_vault(std::move(remote), clock);
  model::Vault merged;
  merged.environments = merge_records_by_id(std::move(local.environments), std::move(remote.environments));
  merged.vaults = merge_records_by_id(std::move(local.vaults), std::move(remote.vaults));
  merged.entries = merge_records_by_id(std::move(local.entries), std::move(remote.entries));
  merged.stored_passkeys = merge_records_by_id(std::move(local.stored_passkeys), std::move(remote.stored_passkeys));
  merged.attachment_refs = merge_records_by_id(std::move(local.attachment_refs), std::move(remote.attachment_refs));
  merged.recipient_key_pins =
      sharing::merge_recipient_key_pins(std::move(local.recipient_key_pins), std::move(remote.recipient_key_pins));
  merged.security_findings =
      merge_records_by_id(std::move(local.security_findings), std::move(remote.security_findings));
  merged.sharing_keypair = merge_sharing_keypairs(std::move(local.sharing_keypair), std::move(remote.sharing_keypair));
  // What moving left in the two sides.
  model::wipe_record(local);
  model::wipe_record(remote);
  // Strips the secrets of tombstones that won.
  return normalize_vault(std::move(merged), clock);
}

std::optional<model::UserKeyPair> merge_sharing_keypairs(std::optional<model::UserKeyPair> local,
                                                         std::optional<model::UserKeyPair> remote) {
  // Ordered by public key bytes (std::string compares as unsigned chars).
  std::map<std::string, model::RetiredShareKey> keys;
  auto put = [&](std::string public_key, std::string private_key, bool derived) {
    model::RetiredShareKey& k = keys[public_key];
    k.public_key = std::move(public_key);
    k.private_key = std::move(private_key);  // a replaced key's buffer comes back here
    zeroize_string(private_key);
    k.derived_from_account_key = derived;
  };
  for (std::optional<model::UserKeyPair>* side : {&local, &remote}) {
    if (!side->has_value()) continue;
    model::UserKeyPair& pair = **side;
    for (model::RetiredShareKey& alt : pair.alternate_keys) {
      put(std::move(alt.public_key), std::move(alt.private_key), alt.derived_from_account_key);
    }
    put(std::move(pair.public_key), std::move(pair.private_key), pair.derived_from_account_key);
  }
  if (keys.empty()) return std::nullopt;

  auto chosen = keys.begin();
  for (auto it = std::next(keys.begin()); it != keys.end(); ++it) {
    if (it->second.derived_from_account_key && !chosen->second.derived_from_account_key) chosen = it;
  }
  model::UserKeyPair out;
  out.public_key = chosen->second.public_key;
  out.private_key = std::move(chosen->second.private_key);
  out.derived_from_account_key = chosen->second.derived_from_account_key;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it != chosen) out.alternate_keys.push_back(std::move(it->second));
  }
  for (auto& entry : keys) model::wipe_record(entry.second);
  model::wipe_record(local);
  model::wipe_record(remote);
  return out;
}

}  // namespace pemberdax::storage
