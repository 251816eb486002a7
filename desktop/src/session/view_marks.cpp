#include "pemberdax/session/view_marks.hpp"

#include <algorithm>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/model/json_forms.hpp"

namespace pemberdax::session {

namespace {

template <class R>
bool same_as(const std::unordered_map<std::string, RecordDigest>& copy, const R& record, const RecordDigest& digest) {
  const auto it = copy.find(record.id);
  return it != copy.end() && it->second == digest;
}

void wipe_digests(std::unordered_map<std::string, RecordDigest>& digests) noexcept {
  for (auto& [id, d] : digests) secure_wipe(d.data(), d.size());
  digests.clear();
}

}  // namespace

template <class R>
RecordDigest ViewMarks::digest(const R& record) const {
  // The record's own text, as the view writes it, in the one buffer every
  // digest reuses; its bytes are zeroed as soon as they are hashed.
  scratch_.clear();
  json::Codec<R>::write(scratch_, record);
  const RecordDigest out =
      crypto::hmac_sha256(key_, crypto::as_bytes(std::string_view(scratch_.data(), scratch_.size())));
  secure_wipe(scratch_.data(), scratch_.size());
  return out;
}

CopyDigests ViewMarks::digests_of(const std::vector<model::VaultInfo>& vaults,
                                  const std::vector<model::VaultEntry>& entries,
                                  const std::vector<model::StoredPasskey>& passkeys, RandomSource& random) {
  if (!has_key_) {
    random.fill(key_);
    has_key_ = true;
  }
  CopyDigests out;
  auto put = [&](auto& map, const auto& records) {
    map.reserve(records.size());
    for (const auto& r : records) map.insert_or_assign(r.id, digest(r));
  };
  put(out.vaults, vaults);
  put(out.entries, entries);
  put(out.stored_passkeys, passkeys);
  return out;
}

std::string ViewMarks::add(CopyDigests copy, RandomSource& random) {
  std::array<std::uint8_t, 12> bytes{};
  random.fill(bytes);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string mark;
  for (const std::uint8_t b : bytes) {
    mark += kHex[b >> 4];
    mark += kHex[b & 0xF];
  }
  while (copies_.size() >= kKeptViewMarks) {
    copies_.front().wipe();
    copies_.pop_front();
  }
  copies_.emplace_back(*this, mark, std::move(copy));
  return mark;
}

const forms::PageCopy* ViewMarks::find(std::string_view mark) const {
  if (!has_key_ || mark.empty()) return nullptr;
  const auto it = std::find_if(copies_.begin(), copies_.end(), [&](const Copy& c) { return c.mark() == mark; });
  return it == copies_.end() ? nullptr : &*it;
}

void ViewMarks::clear() noexcept {
  for (Copy& c : copies_) c.wipe();
  copies_.clear();
  WipedText().swap(scratch_);
  secure_wipe(key_.data(), key_.size());
  has_key_ = false;
}

bool ViewMarks::Copy::unchanged(const model::VaultInfo& record) const {
  return same_as(digests_.vaults, record, owner_->digest(record));
}
bool ViewMarks::Copy::unchanged(const model::VaultEntry& record) const {
  return same_as(digests_.entries, record, owner_->digest(record));
}
bool ViewMarks::Copy::unchanged(const model::StoredPasskey& record) const {
  return same_as(digests_.stored_passkeys, record, owner_->digest(record));
}

void ViewMarks::Copy::wipe() noexcept {
  wipe_digests(digests_.vaults);
  wipe_digests(digests_.entries);
  wipe_digests(digests_.stored_passkeys);
}

}  // namespace pemberdax::session
