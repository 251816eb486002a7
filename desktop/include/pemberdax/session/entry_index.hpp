#pragma once

// The session's vault slot with a version, and an index of the vault's
// entries by a key of their address that is rebuilt when the version moves.
// The bridge files logins under their registrable domain here, so that a
// page's logins are found without walking the whole vault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pemberdax/model/records.hpp"

namespace pemberdax::session {

// The session's decrypted vault: a std::optional whose every assignment and
// emplace raises its version, so that what is derived from the vault (the
// entry index) knows it is stale. A vault is only ever made present that
// way; dropping it needs no new version, as nothing is looked up in an
// absent vault. Entries are changed by replacing the vault (the commit),
// never in place.
class HeldVault : public std::optional<model::Vault> {
  using Base = std::optional<model::Vault>;

 public:
  HeldVault() = default;
  HeldVault(const HeldVault&) = delete;
  HeldVault& operator=(const HeldVault&) = delete;

  template <class... Args>
  model::Vault& emplace(Args&&... args) {
    ++version_;
    return Base::emplace(std::forward<Args>(args)...);
  }
  template <class U>
  HeldVault& operator=(U&& value) {
    ++version_;
    Base::operator=(std::forward<U>(value));
    return *this;
  }
  std::uint64_t version() const noexcept { return version_; }

 private:
  std::uint64_t version_ = 0;
};

// Positions in a vault's `entries`, in their order, filed by a key of each
// entry's url. Entries without a url, or whose url has no key, are under no
// key.
class EntryIndex {
 public:
  using KeyOf = std::optional<std::string> (*)(std::string_view url);

  std::span<const std::size_t> find(std::string_view key) const;
  // Forgets everything (the lock: the keys tell which sites the vault knows).
  void clear() noexcept;

  // The index of `vault` by `key_of`, rebuilt only when the vault changed
  // since, or another key is asked for. The caller holds the session mutex.
  const EntryIndex& of(const HeldVault& vault, KeyOf key_of);

  // The TOTP code of the entry at `position`, whose secret is `secret`, for
  // the 30-second step holding `unix_seconds`; none for a secret that gives
  // no code. Each code is made once a step and kept until the step passes or
  // the vault changes: the extension asks for a page's logins many times a
  // step, and the codes were most of what a look-up cost. The caller holds
  // the session mutex.
  std::optional<std::array<char, 6>> totp_code(std::size_t position, std::string_view secret,
                                               std::uint64_t unix_seconds) const;

 private:
  // A code with the step it is for; step 0 is an empty slot.
  struct KeptCode {
    std::uint64_t step_after = 0;  // the step's number plus one
    std::array<char, 6> digits{};
    bool valid = false;
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> by_key_;
  KeyOf key_of_ = nullptr;
  std::uint64_t version_ = 0;
  std::size_t entry_count_ = 0;
  bool built_ = false;
  mutable std::vector<KeptCode> codes_;
};

}  // namespace pemberdax::session
