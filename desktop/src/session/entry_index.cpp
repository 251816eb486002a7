#include "pemberdax/session/entry_index.hpp"

namespace pemberdax::session {

std::span<const std::size_t> EntryIndex::find(std::string_view key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return {};
  return it->second;
}

void EntryIndex::clear() noexcept {
  by_key_.clear();
  built_ = false;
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
  built_ = true;
  return *this;
}

}  // namespace pemberdax::session
