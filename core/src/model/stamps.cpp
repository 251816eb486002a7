/*
 * Advances causal stamps and builds the keys by which changed records are compared. A key rests on
 * the record's stamp if it has one, and otherwise on its update time and JSON text. Attachment
 * refs can also be indexed by id and stamped against a previous list.
 */
#include "pemberdax/model/stamps.hpp"

#include <algorithm>
#include <limits>

#include "pemberdax/model/json.hpp"

namespace pemberdax::model {

std::uint64_t bump_causal_stamp(CausalStamp& stamp, std::string_view replica_id, DateTime now) {
  stamp.replica_id.assign(replica_id);
  const std::int64_t ms = unix_millis(now);
  // A time before the epoch counts as 0; cast directly, it would turn into a huge counter.
  const std::uint64_t clock = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  const std::uint64_t base = std::max(clock, stamp.counter);
  // Steps past both the clock and the old counter: clock 1000 with counter 1500 gives 1501, and
  // with counter 900 gives 1001. At the maximum it stays put instead of wrapping to 0.
  stamp.counter = base == std::numeric_limits<std::uint64_t>::max() ? base : base + 1;
  return stamp.counter;
}

namespace {

template <class R>
RecordChangeKey key_of(const R& r, bool deleted) {
  RecordChangeKey k;
  k.deleted = deleted;
  if (has_causal_stamp(r.version)) {
    k.has_stamp = true;
    k.counter = r.version.counter;
    k.replica_id = r.version.replica_id;
    return k;
  }
  // The time is kept in whole seconds, so two unstamped edits within one second differ only
  // through their JSON text.
  k.updated_at_secs = unix_seconds(r.updated_at);
  k.record_json.reserve(128);
  write_json(r, k.record_json);
  return k;
}

}  // namespace

RecordChangeKey entry_change_key(const VaultEntry& r) { return key_of(r, r.deleted_at.has_value()); }
RecordChangeKey environment_change_key(const Environment& r) { return key_of(r, r.deleted_at.has_value()); }
RecordChangeKey attachment_ref_change_key(const AttachmentRef& r) { return key_of(r, r.deleted_at.has_value()); }
RecordChangeKey stored_passkey_change_key(const StoredPasskey& r) { return key_of(r, r.deleted_at.has_value()); }
// A finding is never deleted; dismissal shows only in its text.
RecordChangeKey security_finding_change_key(const SecurityFinding& r) { return key_of(r, false); }
RecordChangeKey vault_info_change_key(const VaultInfo& r) { return key_of(r, r.deleted_at.has_value()); }

std::unordered_map<std::string_view, const AttachmentRef*> index_attachment_refs_by_id(
    std::span<const AttachmentRef> refs) {
  std::unordered_map<std::string_view, const AttachmentRef*> index;
  // On a repeated id the last ref wins. Keys and pointers refer into refs, which must outlive the
  // index.
  for (const AttachmentRef& r : refs) index.insert_or_assign(std::string_view(r.id), &r);
  return index;
}

void stamp_changed_attachment_refs(std::vector<AttachmentRef>& current, const std::vector<AttachmentRef>* previous,
                                   std::string_view replica_id, const Clock& clock) {
  stamp_changed_records(current, previous, replica_id, clock);
}

}  // namespace pemberdax::model
