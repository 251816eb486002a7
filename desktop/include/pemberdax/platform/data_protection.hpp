#pragma once

// Sealing small secrets for the current user. Linux has no per-user sealing
// service, so the real implementation encrypts with ChaCha20-Poly1305 under
// a random key kept in its own file (0600, folders 0700). A sealed blob is
// therefore only as strong as that file's permissions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform {

inline constexpr std::string_view kSealFailedText = "CryptProtectData failed";
inline constexpr std::string_view kUnsealFailedText = "CryptUnprotectData failed";

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // `entropy` is bound to the blob: the same text must be given to unseal.
  virtual Result<crypto::Bytes> seal(std::span<const std::uint8_t> plain, std::string_view entropy) = 0;
  virtual Result<crypto::SecretBytes> unseal(std::span<const std::uint8_t> blob, std::string_view entropy) = 0;
};

// Blob: version byte 1, 12-byte random nonce, ciphertext, 16-byte tag; the
// entropy text is the associated data. The key file is created on the first
// seal (never overwritten once there); a key file that is not a regular
// file of ours, or that others may read, is refused. Failures are
// kSealFailedText / kUnsealFailedText.
class KeyFileDataProtection final : public DataProtection {
 public:
  // `key_path` is asked on every call, so the environment is read afresh.
  explicit KeyFileDataProtection(std::function<std::filesystem::path()> key_path,
                                 RandomSource& random = system_random(),
                                 storage::FileLayer& files = storage::posix_file_layer());

  Result<crypto::Bytes> seal(std::span<const std::uint8_t> plain, std::string_view entropy) override;
  Result<crypto::SecretBytes> unseal(std::span<const std::uint8_t> blob, std::string_view entropy) override;

 private:
  std::function<std::filesystem::path()> key_path_;
  RandomSource& random_;
  storage::FileLayer& files_;
};

// For tests: a reversible mark instead of encryption, and switches that
// make sealing or unsealing fail.
class FakeDataProtection final : public DataProtection {
 public:
  Result<crypto::Bytes> seal(std::span<const std::uint8_t> plain, std::string_view entropy) override;
  Result<crypto::SecretBytes> unseal(std::span<const std::uint8_t> blob, std::string_view entropy) override;

  bool fail_seal = false;
  bool fail_unseal = false;
};

}  // namespace pemberdax::platform
