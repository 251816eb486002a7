#pragma once

// Byte strings and fixed-size secrets shared by every crypto operation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::crypto {

using Bytes = std::vector<std::uint8_t>;
// A byte buffer whose whole capacity is zeroed whenever it is released or
// regrows: decrypted data, decoded keys, KDF inputs.
using SecretBytes = std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Tag = std::array<std::uint8_t, kTagSize>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// N secret bytes held inline and zeroed when the value dies or is moved
// from. `Tag` only keeps keys of different roles apart at compile time.
template <class KeyTag, std::size_t N>
class SecretBlock {
 public:
  static constexpr std::size_t size_bytes = N;

  SecretBlock() noexcept = default;
  explicit SecretBlock(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBlock(const SecretBlock&) noexcept = default;
  SecretBlock& operator=(const SecretBlock&) noexcept = default;
  SecretBlock(SecretBlock&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBlock& operator=(SecretBlock&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBlock() { wipe(); }

  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }

  friend bool operator==(const SecretBlock& a, const SecretBlock& b) noexcept {
    return constant_time_equal(as_text(a.span()), as_text(b.span()));
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

struct GenericKeyTag;
// A 32-byte key without a more specific role (wrap keys, shared secrets).
using Key32 = SecretBlock<GenericKeyTag, kKeySize>;

}  // namespace pemberdax::crypto
