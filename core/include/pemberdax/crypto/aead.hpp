#pragma once

// ChaCha20-Poly1305 exactly as RFC 8439 has it: 32-byte key, 12-byte nonce,
// 16-byte tag. Decryption checks the tag in constant time before a single
// byte is deciphered.

#include <cstdint>
#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

// Messages of this many bytes or more would run the 32-bit block counter
// past its end and are refused.
inline constexpr std::uint64_t kAeadMessageLimit = (std::uint64_t{1} << 38) - 64;

// The one description of every AEAD failure: a wrong key, a changed
// ciphertext and a refused length all read the same.
inline constexpr std::string_view kAeadFailureText = "AEAD operation failed";

// A key ready for use; the copy it holds is wiped when it dies.
class AeadCipher {
 public:
  explicit AeadCipher(std::span<const std::uint8_t, kKeySize> key) noexcept : key_(key) {}
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  std::span<const std::uint8_t, kKeySize> key() const noexcept { return key_.span(); }

 private:
  Key32 key_;
};

inline AeadCipher aead_cipher_init(std::span<const std::uint8_t, kKeySize> key) noexcept { return AeadCipher(key); }

// Encrypts `data` in place and returns the tag over `aad` and the ciphertext.
Result<Tag> aead_encrypt_in_place(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data);

// Verifies `tag` over `aad` and `data`, then decrypts `data` in place. A
// tag that does not match leaves `data` as it was.
Result<void> aead_decrypt_in_place(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                   std::span<const std::uint8_t, kTagSize> tag);

// Verifies `tag` over `aad` and `data` without deciphering them, then
// deciphers only the first `head.size()` bytes of `data` into `head` (at
// most the whole of it). Nothing lands in `head` when the tag is wrong.
Result<void> aead_verify_and_peek(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data,
                                  std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> head);

// The forms with the tag at the end of the buffer: `seal` appends it, `open`
// checks and strips it (a buffer shorter than a tag fails).
Result<void> aead_seal(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                       std::span<const std::uint8_t> aad, SecretBytes& buffer);
Result<void> aead_open(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                       std::span<const std::uint8_t> aad, SecretBytes& buffer);

}  // namespace pemberdax::crypto
