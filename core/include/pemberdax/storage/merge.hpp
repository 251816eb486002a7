#pragma once

// The merge of two versions of one vault (the local copy first, the server
// copy second). Where the copy both started from is known (the base), a
// record changed on one side only takes that side, and one changed on both
// is merged field by field: a field changed on one side takes that side's
// value; one changed on both takes the version that wins by change key, and
// for an entry the value it replaced is kept in the entry's history. An
// entry deleted on one side and edited on the other stays with the edit.
// Without a base, record by record, the last writer wins by change key,
// but an entry's losing version that the winner lacks is kept in its
// history. A record made here is stamped for `replica_id`, so every copy
// takes it. Tombstones compete like edits, and nothing present on only one
// side is lost.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/record_fields.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::storage {

// The replica of records a merge makes when its caller names none.
inline constexpr std::string_view kMergeReplica = "local-replica";

using model::MergedEntry;
using model::MergeReport;

struct MergeOptions {
  // The copy both sides started from (the last one both held); none: not
  // known.
  const model::Vault* base = nullptr;
  std::string_view replica_id = kMergeReplica;
  MergeReport* report = nullptr;
};

// Both sides are normalised before and the result after; `clock` times a
// default vault record that normalisation may have to add and the stamps of
// records the merge makes.
model::Vault merge_vaults(model::Vault local, model::Vault remote, const MergeOptions& options,
                          const Clock& clock = system_clock());
inline model::Vault merge_vaults(model::Vault local, model::Vault remote, const Clock& clock = system_clock()) {
  return merge_vaults(std::move(local), std::move(remote), MergeOptions{}, clock);
}

// Whether `challenger` beats `holder` for one id: the greater change key,
// and on equal keys the strictly greater compact JSON text.
template <class R>
bool record_wins(const R& challenger, const R& holder) {
  const model::RecordChangeKey c = model::change_key(challenger);
  const model::RecordChangeKey h = model::change_key(holder);
  if (c != h) return c > h;
  // The texts hold the records' secrets; they are zeroed when released.
  WipedText c_text, h_text;
  model::write_json(challenger, c_text);
  model::write_json(holder, h_text);
  return c_text > h_text;
}

// One record per id. Output order: ids in the order they were first met
// (local list, then the remote-only ones). Losers and what moving the
// winners leaves behind are wiped before they are freed. `base` is the
// base's list of the same collection. Defined for the six collections
// merged by id.
template <class R>
std::vector<R> merge_records_by_id(std::vector<R> local, std::vector<R> remote, const std::vector<R>* base = nullptr,
                                   const MergeOptions& options = {}, const Clock& clock = system_clock());

// Every key of both pairs, the remote one winning for equal public keys;
// the current key is the smallest public key derived from the account key,
// else the smallest of all; the rest become sorted alternates.
std::optional<model::UserKeyPair> merge_sharing_keypairs(std::optional<model::UserKeyPair> local,
                                                         std::optional<model::UserKeyPair> remote);

}  // namespace pemberdax::storage
