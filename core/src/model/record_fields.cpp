/*
 * Takes snapshots of vault entries, decides whether two hold the same version, and keeps, merges
 * and reports on entry histories. Both keep_in_history and merge_histories end in order_history,
 * so the lists they build are newest first, free of exact repeats and at most kHistoryMaxLength
 * long. Snapshots dropped on the way are wiped, as they carry passwords.
 */
#include "pemberdax/model/record_fields.hpp"

#include <algorithm>

#include "pemberdax/model/json.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::model {

// The entry's updated_at becomes the snapshot's timestamp, and the entry's own history is not
// carried along.
EntrySnapshot snapshot_of(const VaultEntry& e) {
  EntrySnapshot s;
  s.timestamp = e.updated_at;
  s.name = e.name;
  s.username = e.username;
  s.password = e.password;
  s.secret_key = e.secret_key;
  s.totp_secret = e.totp_secret;
  s.url = e.url;
  s.notes = e.notes;
  s.category = e.category;
  s.favorite = e.favorite;
  s.identity = e.identity;
  return s;
}

namespace {

// Timestamps are left out on purpose of the comparison: equal contents saved at two times are one
// version. A field added to the snapshot must be added here and in snapshot_of, or a change to it
// goes unnoticed.
template <class A, class B>
bool same_fields(const A& a, const B& b) {
  return a.name == b.name && a.username == b.username && a.password == b.password && a.secret_key == b.secret_key &&
         a.totp_secret == b.totp_secret && a.url == b.url && a.notes == b.notes && a.category == b.category &&
         a.favorite == b.favorite && a.identity == b.identity;
}

}  // namespace

bool same_version(const EntrySnapshot& a, const EntrySnapshot& b) { return same_fields(a, b); }
bool same_version(const EntrySnapshot& a, const VaultEntry& b) { return same_fields(a, b); }

bool holds_version(const VaultEntry& entry, const EntrySnapshot& version) {
  if (same_version(version, entry)) return true;
  return std::any_of(entry.history.begin(), entry.history.end(),
                     [&](const EntrySnapshot& s) { return same_version(s, version); });
}

void order_history(std::vector<EntrySnapshot>& history) {
  // The texts hold passwords: zeroed when released.
  std::vector<WipedText> texts(history.size());
  std::vector<std::size_t> order(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    write_json(history[i], texts[i]);
    order[i] = i;
  }
  // Sorts indices, so each text is built once and the snapshots stay put. Equal timestamps fall
  // back to the greater text, which makes the result independent of the input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (history[x].timestamp != history[y].timestamp) return history[x].timestamp > history[y].timestamp;
    return texts[x] > texts[y];
  });
  std::vector<EntrySnapshot> out;
  out.reserve(std::min(history.size(), kHistoryMaxLength));
  const std::size_t* last = nullptr;
  for (const std::size_t& i : order) {
    // Repeats with one timestamp sort next to each other, so comparing with the last one kept is
    // enough. The texts are used because that snapshot has already been moved out.
    if (last != nullptr && texts[*last] == texts[i]) continue;  // an exact repeat
    if (out.size() == kHistoryMaxLength) break;
    out.push_back(std::move(history[i]));
    last = &i;
  }
  // Repeats and snapshots beyond the cap are still in the old vector and are wiped before it is
  // replaced.
  wipe_record(history);
  history = std::move(out);
}

bool keep_in_history(VaultEntry& entry, EntrySnapshot version) {
  // A version equal to the entry itself or to a stored snapshot is wiped and the entry is left
  // unchanged.
  if (holds_version(entry, version)) {
    wipe_record(version);
    return false;
  }
  push_back_wiped(entry.history, std::move(version));
  order_history(entry.history);
  return true;
}

std::vector<EntrySnapshot> merge_histories(const std::vector<EntrySnapshot>& a, const std::vector<EntrySnapshot>& b,
                                           const std::vector<EntrySnapshot>* base) {
  auto in = [](const std::vector<EntrySnapshot>& list, const EntrySnapshot& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  // A snapshot on both sides stays; one on a single side stays only if the base lacks it, since
  // otherwise the other side removed it. With base {x}, a {x, y} and b empty, the result is {y}.
  // Without a base the result is the union.
  std::vector<EntrySnapshot> out;
  out.reserve(a.size() + b.size());
  for (const EntrySnapshot& s : a)
    if (in(b, s) || base == nullptr || !in(*base, s)) out.push_back(s);
  for (const EntrySnapshot& s : b)
    if (!in(a, s) && (base == nullptr || !in(*base, s))) out.push_back(s);
  order_history(out);
  return out;
}

void MergeReport::note(const VaultEntry& entry) {
  // The first note for an id wins, so a later call with a changed name does not replace it.
  for (const MergedEntry& e : entries)
    if (e.id == entry.id) return;
  entries.push_back({entry.id, entry.name});
}

void MergeReport::add(const MergeReport& other) {
  for (const MergedEntry& e : other.entries) {
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const MergedEntry& m) { return m.id == e.id; });
    if (!known) entries.push_back(e);
  }
}

}  // namespace pemberdax::model
