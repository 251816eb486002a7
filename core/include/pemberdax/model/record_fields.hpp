#pragma once

// The fields of a synchronised record one by one, from its one declaration:
// what a merge takes field by field and what the page's copies keep a
// digest of. The id and the stamp (updated_at, version) are not among them,
// since a merge sets the stamp itself; the unknown keys a passkey or an
// attachment reference keeps count as one more field.
//
// Beside them, an entry's history as the merges keep it: newest first, one
// copy of each version, at most kHistoryMaxLength versions.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pemberdax/json/record.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::model {

inline constexpr std::size_t kHistoryMaxLength = 200;

constexpr bool is_stamp_field(std::string_view key) noexcept {
  return key == "id" || key == "updated_at" || key == "version";
}

// The key the unknown keys of a record go by in the field walk.
inline constexpr std::string_view kExtraFieldsKey = "<extra>";

// Calls fn(slot, key, member pointer) for every merged field in declaration
// order; slots count from 0 without gaps.
template <class R, class Fn>
void for_each_merged_field(Fn&& fn) {
  std::size_t slot = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!is_stamp_field(f.key)) fn(slot++, f.key, f.member);
            }(),
            ...);
      },
      json::RecordTraits<R>::fields);
  if constexpr (json::detail::HasExtraFields<R>) fn(slot++, kExtraFieldsKey, json::RecordTraits<R>::extra);
}

template <class R>
constexpr std::size_t merged_field_count() {
  std::size_t n = std::apply([](const auto&... f) { return (std::size_t{0} + ... + (is_stamp_field(f.key) ? 0 : 1)); },
                             json::RecordTraits<R>::fields);
  if constexpr (json::detail::HasExtraFields<R>) ++n;
  return n;
}

// A field that holds what the person wrote, for the rule on an edit made
// while another copy deleted the record: a star or a move alone does not
// keep a record the other side deleted, an edit of any other field does.
constexpr bool holds_data(std::string_view key) noexcept {
  return key != "deleted_at" && key != "history" && key != "favorite" && key != "vault_id";
}

// Whether `r` differs from `base` in a field that holds data.
template <class R>
bool data_changed(const R& r, const R& base) {
  bool changed = false;
  for_each_merged_field<R>([&](std::size_t, std::string_view key, auto member) {
    if (holds_data(key) && !(r.*member == base.*member)) changed = true;
  });
  return changed;
}

// Equal in every merged field: the same version of the record, whatever its
// stamp says.
template <class R>
bool same_content(const R& a, const R& b) {
  bool same = true;
  for_each_merged_field<R>([&](std::size_t, std::string_view, auto member) { same = same && a.*member == b.*member; });
  return same;
}

// The entry's current fields as a history version, dated by its updated_at.
EntrySnapshot snapshot_of(const VaultEntry& entry);
// A version that holds the same fields, whatever its date.
bool same_version(const EntrySnapshot& a, const EntrySnapshot& b);
bool same_version(const EntrySnapshot& a, const VaultEntry& b);
// Whether the entry holds `version` as its current fields or in its history.
bool holds_version(const VaultEntry& entry, const EntrySnapshot& version);

// Newest first (by time, then by text for a stable order on every
// device), exact repeats dropped, cut to kHistoryMaxLength.
void order_history(std::vector<EntrySnapshot>& history);

// Puts `version` into the entry's history unless the entry holds it
// already (then wipes it); returns whether it did.
bool keep_in_history(VaultEntry& entry, EntrySnapshot version);

// The versions two histories kept since `base` (none: every version of
// either): kept on both, or new on either; one that a side dropped since
// the base stays dropped. Ordered as order_history does.
std::vector<EntrySnapshot> merge_histories(const std::vector<EntrySnapshot>& a, const std::vector<EntrySnapshot>& b,
                                           const std::vector<EntrySnapshot>* base);

struct MergedEntry {
  std::string id;
  std::string name;
  friend bool operator==(const MergedEntry&, const MergedEntry&) = default;
};

// The entries changed in two places at once: by both sides since the copy
// they started from or, with no such copy, whose losing version was kept
// in the winner's history.
struct MergeReport {
  std::vector<MergedEntry> entries;
  // Adds one (once per id).
  void note(const VaultEntry& entry);
  void add(const MergeReport& other);
};

}  // namespace pemberdax::model
