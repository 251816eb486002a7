/*
 * Finds vault entries by a key derived from their URL and keeps a current one-time code per entry.
 * of() has to run first: it rebuilds the map when the vault version, the entry count or the key
 * function has changed, and otherwise returns the index as it is. find() and totp_code() then work
 * with entry positions in that same vault.
 */
#include "pemberdax/session/entry_index.hpp"

#include <algorithm>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/totp.hpp"

namespace pemberdax::session {

std::span<const std::size_t> EntryIndex::find(std::string_view key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return {};
  // The span points into the map, so it is good only until the next rebuild or clear().
  return it->second;
}

void EntryIndex::clear() noexcept {
  by_key_.clear();
  // Wiped first, as clearing the vector leaves the digits in its buffer.
  if (!codes_.empty()) secure_wipe(codes_.data(), codes_.size() * sizeof(KeptCode));
  codes_.clear();
  built_ = false;
}

std::optional<std::array<char, 6>> EntryIndex::totp_code(std::size_t position, std::string_view secret,
                                                         std::uint64_t unix_seconds) const {
  // The plus one keeps a real step above 0, the value of a zeroed slot. With a period of 30,
  // seconds 60 to 89 all give 3, so one code serves them.
  const std::uint64_t step_after = unix_seconds / crypto::kTotpPeriod + 1;
  if (codes_.size() != entry_count_) codes_.assign(entry_count_, KeptCode{});
  KeptCode* kept = position < codes_.size() ? &codes_[position] : nullptr;
  if (kept == nullptr || kept->step_after != step_after) {
    KeptCode made{step_after, {}, false};
    if (auto code = crypto::generate_totp_code(secret, unix_seconds); code && code->code.size() == made.digits.size()) {
      std::copy(code->code.begin(), code->code.end(), made.digits.begin());
      made.valid = true;
      zeroize_string(code->code);
    }
    if (kept == nullptr)
      kept = &made;
    else
      *kept = made;
  }
  if (!kept->valid) return std::nullopt;
  return kept->digits;
}

const EntryIndex& EntryIndex::of(const HeldVault& vault, KeyOf key_of) {
  const std::size_t count = vault ? vault->entries.size() : 0;
  if (built_ && key_of_ == key_of && version_ == vault.version() && entry_count_ == count) return *this;
  clear();
  if (vault) {
    const std::vector<model::VaultEntry>& entries = vault->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].url) continue;
      if (std::optional<std::string> key = key_of(*entries[i].url)) by_key_[std::move(*key)].push_back(i);
    }
  }
  key_of_ = key_of;
  version_ = vault.version();
  entry_count_ = count;
  // Set last, so a build cut short by an exception is done again.
  built_ = true;
  return *this;
}

}  // namespace pemberdax::session
