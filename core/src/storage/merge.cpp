#include "pemberdax/storage/merge.hpp"

#include <algorithm>
#include <map>
#include <type_traits>
#include <unordered_map>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/record_fields.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/sharing/recipient_pins.hpp"
#include "pemberdax/storage/records.hpp"

namespace pemberdax::storage {

// Templates instantiated below for the six collections: a named namespace,
// so their instances may refer to it.
namespace by_field {

template <class R>
constexpr bool kHasDeletion = requires(const R& r) {
  r.deleted_at;
};

// What one collection's merge needs besides the two lists.
struct RecordMerge {
  std::string_view replica_id;
  MergeReport* report;
  const Clock& clock;
};

// Both sides changed the record since the base: field by field, a field
// changed on one side takes that side's value, one changed on both the
// winner's. Returns the merged fields on a copy of the winner.
template <class R>
R merge_fields(const R& a, const R& b, const R& base, bool b_wins, MergeReport* report) {
  const R& winner = b_wins ? b : a;
  const R& loser = b_wins ? a : b;
  if constexpr (kHasDeletion<R>) {
    const bool a_deleted = a.deleted_at && !base.deleted_at;
    const bool b_deleted = b.deleted_at && !base.deleted_at;
    if (a_deleted != b_deleted) {
      // A deletion elsewhere never erases what the person wrote here.
      const R& live = a_deleted ? b : a;
      const R& gone = a_deleted ? a : b;
      if constexpr (std::is_same_v<R, model::VaultEntry>) {
        if (report != nullptr && model::data_changed(live, base)) report->note(live);
      }
      return model::data_changed(live, base) ? live : gone;
    }
  }
  R out = winner;
  bool conflict = false;
  model::for_each_merged_field<R>([&](std::size_t, std::string_view key, auto member) {
    if constexpr (std::is_same_v<R, model::VaultEntry>) {
      if (key == "history") return;
    }
    const auto& av = a.*member;
    const auto& bv = b.*member;
    if (av == base.*member) {
      model::assign_wiped(out.*member, bv);
    } else if (bv == base.*member || av == bv) {
      model::assign_wiped(out.*member, av);
    } else {
      conflict = true;  // the winner's value stays
    }
  });
  if constexpr (std::is_same_v<R, model::VaultEntry>) {
    if (out.deleted_at) {
      // A tombstone keeps no earlier versions: they hold its secrets.
      const R& deleting = (a.deleted_at && b.deleted_at) ? winner : (a.deleted_at ? a : b);
      model::assign_wiped(out.history, deleting.history);
    } else {
      model::assign_wiped(out.history, model::merge_histories(a.history, b.history, &base.history));
      if (conflict) model::keep_in_history(out, model::snapshot_of(loser));
    }
    if (report != nullptr) report->note(out);
  }
  (void)loser;
  return out;
}

// No base for the record: the winner whole, but for an entry the losing
// version, when the winner lacks it, goes into the winner's history.
// Nothing: the winner as it is.
template <class R>
std::optional<R> keep_loser(const R& winner, const R& loser, MergeReport* report) {
  if constexpr (std::is_same_v<R, model::VaultEntry>) {
    // A tombstone keeps no earlier versions, and a deleted loser holds none.
    if (winner.deleted_at || loser.deleted_at) return std::nullopt;
    model::EntrySnapshot lost = model::snapshot_of(loser);
    const model::WipeOnExit wipe_lost(lost);
    const bool lacks_version = !model::holds_version(winner, lost);
    const bool lacks_history =
        std::any_of(loser.history.begin(), loser.history.end(), [&](const model::EntrySnapshot& s) {
          return std::find(winner.history.begin(), winner.history.end(), s) == winner.history.end();
        });
    if (!lacks_version && !lacks_history) return std::nullopt;
    R out = winner;
    model::assign_wiped(out.history, model::merge_histories(winner.history, loser.history, nullptr));
    if (model::keep_in_history(out, lost) && report != nullptr) report->note(out);
    return out;
  } else {
    (void)winner;
    (void)loser;
    (void)report;
    return std::nullopt;
  }
}

// A version made of two records with one id against their base, `b` the
// one that wins by change key, carrying its stamp; nothing when `b` as it
// is serves.
template <class R>
std::optional<R> combine(const R& a, const R& b, const R* base, const RecordMerge& m) {
  if (model::same_content(a, b)) return std::nullopt;
  std::optional<R> out;
  const bool a_changed = !model::same_content(a, *base);
  const bool b_changed = !model::same_content(b, *base);
  if (a_changed && b_changed) {
    out = merge_fields(a, b, *base, true, m.report);
  } else if (a_changed) {
    // Only the older one moved from the base: it cannot descend from it
    // (each change stamps above the version it was made from). As with no
    // base: the winner, keeping what the other holds.
    return keep_loser(b, a, m.report);
  }
  if (out && model::same_content(*out, b)) {
    model::wipe_record(*out);
    out.reset();
  }
  if (out) out->version = b.version;
  return out;
}

// The versions of one id, reduced to one: taken from the least to the
// greatest by change key, so the outcome is the same whichever side held
// which. A version that none of them held is stamped here, above them all,
// so that every copy takes it.
template <class R>
R reduce(std::vector<R>& versions, const R* base, const RecordMerge& m) {
  std::sort(versions.begin(), versions.end(), [](const R& x, const R& y) { return record_wins(y, x); });
  const model::CausalStamp top = versions.back().version;
  R kept;
  bool made = false;
  if (base == nullptr) {
    // The greatest whole, and every version the others held that it lacks.
    kept = std::move(versions.back());
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
      if (std::optional<R> both = keep_loser(kept, versions[i], m.report)) {
        std::swap(kept, *both);
        model::wipe_record(*both);
        made = true;
      }
    }
  } else {
    kept = std::move(versions.front());
    for (std::size_t i = 1; i < versions.size(); ++i) {
      std::optional<R> both = combine(kept, versions[i], base, m);
      if (both) {
        std::swap(kept, *both);
        model::wipe_record(*both);
      } else {
        std::swap(kept, versions[i]);
      }
      made = both.has_value();
    }
  }
  for (R& v : versions) model::wipe_record(v);
  if (made) {
    const DateTime now = m.clock.now();
    kept.version = top;
    kept.updated_at = now;
    model::bump_causal_stamp(kept.version, m.replica_id, now);
  }
  return kept;
}

}  // namespace by_field

template <class R>
std::vector<R> merge_records_by_id(std::vector<R> local, std::vector<R> remote, const std::vector<R>* base,
                                   const MergeOptions& options, const Clock& clock) {
  std::vector<R> merged;
  merged.reserve(local.size() + remote.size());
  std::unordered_map<std::string, std::size_t> slot;
  slot.reserve(local.size() + remote.size());
  std::unordered_map<std::string_view, const R*> base_by_id;
  if (base != nullptr) {
    base_by_id.reserve(base->size());
    for (const R& r : *base) base_by_id.insert_or_assign(std::string_view(r.id), &r);
  }
  const by_field::RecordMerge m{options.replica_id, options.report, clock};
  // The later versions of an id met more than once, by its slot.
  std::unordered_map<std::size_t, std::vector<R>> more;
  auto take = [&](R&& rec) {
    auto [it, fresh] = slot.try_emplace(rec.id, merged.size());
    if (fresh) {
      merged.push_back(std::move(rec));
    } else {
      model::push_back_wiped(more[it->second], std::move(rec));
    }
    model::wipe_record(rec);
  };
  for (R& r : local) take(std::move(r));
  for (R& r : remote) take(std::move(r));
  for (auto& [at, versions] : more) {
    model::push_back_wiped(versions, std::move(merged[at]));
    const auto b = base_by_id.find(versions.back().id);
    R kept = by_field::reduce(versions, b == base_by_id.end() ? nullptr : b->second, m);
    std::swap(merged[at], kept);
    model::wipe_record(kept);
    model::wipe_record(versions);
  }
  return merged;
}

template std::vector<model::VaultInfo> merge_records_by_id(std::vector<model::VaultInfo>, std::vector<model::VaultInfo>,
                                                           const std::vector<model::VaultInfo>*, const MergeOptions&,
                                                           const Clock&);
template std::vector<model::VaultEntry> merge_records_by_id(std::vector<model::VaultEntry>,
                                                            std::vector<model::VaultEntry>,
                                                            const std::vector<model::VaultEntry>*, const MergeOptions&,
                                                            const Clock&);
template std::vector<model::StoredPasskey> merge_records_by_id(std::vector<model::StoredPasskey>,
                                                               std::vector<model::StoredPasskey>,
                                                               const std::vector<model::StoredPasskey>*,
                                                               const MergeOptions&, const Clock&);
template std::vector<model::AttachmentRef> merge_records_by_id(std::vector<model::AttachmentRef>,
                                                               std::vector<model::AttachmentRef>,
                                                               const std::vector<model::AttachmentRef>*,
                                                               const MergeOptions&, const Clock&);
template std::vector<model::SecurityFinding> merge_records_by_id(std::vector<model::SecurityFinding>,
                                                                 std::vector<model::SecurityFinding>,
                                                                 const std::vector<model::SecurityFinding>*,
                                                                 const MergeOptions&, const Clock&);
template std::vector<model::Environment> merge_records_by_id(std::vector<model::Environment>,
                                                             std::vector<model::Environment>,
                                                             const std::vector<model::Environment>*,
                                                             const MergeOptions&, const Clock&);

model::Vault merge_vaults(model::Vault local, model::Vault remote, const MergeOptions& options, const Clock& clock) {
  local = normalize_vault(std::move(local), clock);
  remote = normalize_vault(std::move(remote), clock);
  const model::Vault* b = options.base;
  auto base_of = [&](auto member) { return b != nullptr ? &(b->*member) : nullptr; };
  using model::Vault;
  model::Vault merged;
  merged.environments = merge_records_by_id(std::move(local.environments), std::move(remote.environments),
                                            base_of(&Vault::environments), options, clock);
  merged.vaults =
      merge_records_by_id(std::move(local.vaults), std::move(remote.vaults), base_of(&Vault::vaults), options, clock);
  merged.entries = merge_records_by_id(std::move(local.entries), std::move(remote.entries), base_of(&Vault::entries),
                                       options, clock);
  merged.stored_passkeys = merge_records_by_id(std::move(local.stored_passkeys), std::move(remote.stored_passkeys),
                                               base_of(&Vault::stored_passkeys), options, clock);
  merged.attachment_refs = merge_records_by_id(std::move(local.attachment_refs), std::move(remote.attachment_refs),
                                               base_of(&Vault::attachment_refs), options, clock);
  merged.recipient_key_pins =
      sharing::merge_recipient_key_pins(std::move(local.recipient_key_pins), std::move(remote.recipient_key_pins));
  merged.security_findings =
      merge_records_by_id(std::move(local.security_findings), std::move(remote.security_findings),
                          base_of(&Vault::security_findings), options, clock);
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
