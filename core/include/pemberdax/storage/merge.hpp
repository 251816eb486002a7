#pragma once

// The merge of two versions of one vault (the local copy first, the server
// copy second). Record by record, last writer wins by change key; records
// never mix fields, tombstones compete like edits, and nothing present on
// only one side is lost.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::storage {

// Both sides are normalised before and the result after; `clock` only times
// a default vault record that normalisation may have to add.
model::Vault merge_vaults(model::Vault local, model::Vault remote, const Clock& clock = system_clock());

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

// One record per id, the winner whole. Output order: ids in the order they
// were first met (local list, then the remote-only ones). Losers and what
// moving the winners leaves behind are wiped before they are freed.
template <class R>
std::vector<R> merge_records_by_id(std::vector<R> local, std::vector<R> remote) {
  std::vector<R> merged;
  merged.reserve(local.size() + remote.size());
  std::unordered_map<std::string, std::size_t> slot;
  slot.reserve(local.size() + remote.size());
  auto take = [&](R&& rec) {
    auto [it, fresh] = slot.try_emplace(rec.id, merged.size());
    if (fresh) {
      merged.push_back(std::move(rec));
    } else if (record_wins(rec, merged[it->second])) {
      std::swap(merged[it->second], rec);
    }
    model::wipe_record(rec);
  };
  for (R& r : local) take(std::move(r));
  for (R& r : remote) take(std::move(r));
  return merged;
}

// Every key of both pairs, the remote one winning for equal public keys;
// the current key is the smallest public key derived from the account key,
// else the smallest of all; the rest become sorted alternates.
std::optional<model::UserKeyPair> merge_sharing_keypairs(std::optional<model::UserKeyPair> local,
                                                         std::optional<model::UserKeyPair> remote);

}  // namespace pemberdax::storage
