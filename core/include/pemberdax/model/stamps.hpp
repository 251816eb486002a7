#pragma once

// Causal stamps and change keys: how saves tell which records changed and
// how the merge orders two versions of a record.

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::model {

// A stamp counts only with both a counter and a replica id.
inline bool has_causal_stamp(const CausalStamp& s) { return s.counter != 0 && !s.replica_id.empty(); }

// Raises the counter above both its old value and `now` in milliseconds
// (times before 1970 count as 0), saturating at the top; takes the replica
// id. Returns the new counter.
std::uint64_t bump_causal_stamp(CausalStamp& stamp, std::string_view replica_id, DateTime now);

RecordChangeKey entry_change_key(const VaultEntry& r);
RecordChangeKey environment_change_key(const Environment& r);
RecordChangeKey attachment_ref_change_key(const AttachmentRef& r);
RecordChangeKey stored_passkey_change_key(const StoredPasskey& r);
RecordChangeKey security_finding_change_key(const SecurityFinding& r);
RecordChangeKey vault_info_change_key(const VaultInfo& r);

// The change key of any synchronised record, chosen by type.
inline RecordChangeKey change_key(const VaultEntry& r) { return entry_change_key(r); }
inline RecordChangeKey change_key(const Environment& r) { return environment_change_key(r); }
inline RecordChangeKey change_key(const AttachmentRef& r) { return attachment_ref_change_key(r); }
inline RecordChangeKey change_key(const StoredPasskey& r) { return stored_passkey_change_key(r); }
inline RecordChangeKey change_key(const SecurityFinding& r) { return security_finding_change_key(r); }
inline RecordChangeKey change_key(const VaultInfo& r) { return vault_info_change_key(r); }

// Map from id to record, the last of several with one id winning.
std::unordered_map<std::string_view, const AttachmentRef*> index_attachment_refs_by_id(
    std::span<const AttachmentRef> refs);

// Stamps every reference that is new without a stamp, or whose content
// differs from its previously saved version.
void stamp_changed_attachment_refs(std::vector<AttachmentRef>& current, const std::vector<AttachmentRef>* previous,
                                   std::string_view replica_id, const Clock& clock = system_clock());

// The same rule for any collection of synchronised records; the one place
// the stamping pattern lives, so every collection gets the same rule. A
// record is changed when any of its fields differs from the saved one, its
// `updated_at` whatever it is: an edit that kept its time, or carries an
// older one (a clock set back), is still the newest version and must win the
// merge. The baseline is compared as it is, so both sides should be in the
// same (normalised) form.
template <class R>
void stamp_changed_records(std::vector<R>& current, const std::vector<R>* previous, std::string_view replica_id,
                           const Clock& clock) {
  std::unordered_map<std::string_view, const R*> index;
  if (previous != nullptr) {
    index.reserve(previous->size());
    for (const R& p : *previous) index.insert_or_assign(std::string_view(p.id), &p);
  }
  for (R& rec : current) {
    const auto it = index.find(rec.id);
    const bool stamp = it != index.end() ? !(rec == *it->second) : !has_causal_stamp(rec.version);
    if (stamp) {
      const DateTime now = clock.now();
      rec.updated_at = now;
      bump_causal_stamp(rec.version, replica_id, now);
    }
  }
}

}  // namespace pemberdax::model
