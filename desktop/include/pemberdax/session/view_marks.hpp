#pragma once

// The copies of the vault the page holds. Every view the page receives, and
// every save it makes, names the copy it now holds with a mark; a save says
// which copy its change was made from, so that only the fields the page
// changed in that copy are taken and everything else keeps the held
// version. Each copy is kept as one keyed digest per field of each record
// (SipHash-2-4 under a random key of the session, never plain hashes: the
// records hold passwords), for the last kKeptViewMarks copies and, beside
// them, the last copy of each of kKeptHolders holders (a page that names
// itself), so that other windows' views and saves never make a window's own
// copy unknown. A lock drops and wipes them with the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pemberdax/base/random.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::session {

inline constexpr std::size_t kKeptViewMarks = 8;
inline constexpr std::size_t kKeptHolders = 8;
// A holder's name is the page's own random text; longer ones are refused.
inline constexpr std::size_t kMaxHolderLength = 64;

using FieldDigest = std::uint64_t;

// One collection of a copy: each record's field digests, by id.
struct RecordDigests {
  std::unordered_map<std::string, std::size_t> at;  // id -> first digest
  std::vector<FieldDigest> fields;
};

// One copy's records, for the three collections the page saves.
struct CopyDigests {
  RecordDigests vaults;
  RecordDigests entries;
  RecordDigests stored_passkeys;
};

class ViewMarks {
 public:
  ViewMarks() = default;
  ViewMarks(const ViewMarks&) = delete;
  ViewMarks& operator=(const ViewMarks&) = delete;
  ~ViewMarks() { clear(); }

  // The digests of the records as the page holds them (key material blank
  // where the view blanks it). Makes the session's key on first use.
  CopyDigests digests_of(const std::vector<model::VaultInfo>& vaults, const std::vector<model::VaultEntry>& entries,
                         const std::vector<model::StoredPasskey>& passkeys, RandomSource& random);
  // Names the copy; the oldest beyond kKeptViewMarks is forgotten unless it
  // is a holder's last. With `holder` the copy is that holder's last (the
  // least recent holder beyond kKeptHolders is forgotten).
  std::string add(CopyDigests copy, RandomSource& random, std::optional<std::string_view> holder = std::nullopt);
  // The copy a mark names; null when unknown or forgotten.
  const forms::PageCopy* find(std::string_view mark) const;
  // Forgets every copy and wipes the key.
  void clear() noexcept;

 private:
  class Copy final : public forms::PageCopy {
   public:
    Copy(const ViewMarks& owner, std::string mark, CopyDigests digests)
        : owner_(&owner), mark_(std::move(mark)), digests_(std::move(digests)) {}
    ~Copy() override { wipe(); }
    std::optional<forms::FieldSet> changed_fields(const model::VaultInfo& record) const override;
    std::optional<forms::FieldSet> changed_fields(const model::VaultEntry& record) const override;
    std::optional<forms::FieldSet> changed_fields(const model::StoredPasskey& record) const override;
    const std::string& mark() const noexcept { return mark_; }
    void wipe() noexcept;

   private:
    template <class R>
    std::optional<forms::FieldSet> changed(const RecordDigests& copy, const R& record) const;
    const ViewMarks* owner_;
    std::string mark_;
    CopyDigests digests_;
  };

  template <class R>
  void put_digests(std::vector<FieldDigest>& out, const R& record) const;
  template <class R>
  RecordDigests digests(const std::vector<R>& records) const;

  std::array<std::uint8_t, 16> key_{};
  bool has_key_ = false;
  std::deque<std::shared_ptr<Copy>> recent_;
  // Each holder's last copy, least recently named first.
  std::deque<std::pair<std::string, std::shared_ptr<Copy>>> holders_;
};

}  // namespace pemberdax::session
