#pragma once

// The copies of the vault the page holds. Every view the page receives, and
// every save it makes, names the copy it now holds with a mark; a save says
// which copy its change was made from, so that only what the page changed
// in that copy is taken and everything else keeps the held version. Each
// copy is kept as one keyed digest per record (HMAC-SHA-256 under a random
// key of the session, never plain hashes: the records hold passwords), for
// the last kKeptViewMarks copies; a lock drops and wipes them with the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::session {

inline constexpr std::size_t kKeptViewMarks = 8;

using RecordDigest = std::array<std::uint8_t, 32>;

// One copy's records by id, for the three collections the page saves.
struct CopyDigests {
  std::unordered_map<std::string, RecordDigest> vaults;
  std::unordered_map<std::string, RecordDigest> entries;
  std::unordered_map<std::string, RecordDigest> stored_passkeys;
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
  // Names the copy; the oldest beyond kKeptViewMarks is forgotten.
  std::string add(CopyDigests copy, RandomSource& random);
  // The copy a mark names; null when unknown or forgotten.
  const forms::PageCopy* find(std::string_view mark) const;
  // Forgets every copy and wipes the key.
  void clear() noexcept;

 private:
  class Copy final : public forms::PageCopy {
   public:
    Copy(const ViewMarks& owner, std::string mark, CopyDigests digests)
        : owner_(&owner), mark_(std::move(mark)), digests_(std::move(digests)) {}
    bool unchanged(const model::VaultInfo& record) const override;
    bool unchanged(const model::VaultEntry& record) const override;
    bool unchanged(const model::StoredPasskey& record) const override;
    const std::string& mark() const noexcept { return mark_; }
    void wipe() noexcept;

   private:
    const ViewMarks* owner_;
    std::string mark_;
    CopyDigests digests_;
  };

  template <class R>
  RecordDigest digest(const R& record) const;

  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
  // Where each record's text is written to be digested (under the session
  // mutex, like everything here).
  mutable WipedText scratch_;
  std::deque<Copy> copies_;
};

}  // namespace pemberdax::session
