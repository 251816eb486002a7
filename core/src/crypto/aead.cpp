/*
 * Builds ChaCha20-Poly1305 from OpenSSL's raw ChaCha20 cipher and its Poly1305 MAC. Keystream
 * block 0 supplies the one-time MAC key and the data starts at block 1, so the two never share
 * keystream. Encrypting XORs first and then tags the ciphertext; the reading functions recompute
 * the tag over the ciphertext and compare it before they decrypt anything. The seal and open pair
 * wraps the in-place pair for buffers that carry the tag behind the ciphertext. Every failure
 * gives the same error, so a caller cannot tell a bad tag from a size or library failure.
 */
#include "pemberdax/crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/openssl.hpp"

namespace pemberdax::crypto {
namespace {

std::unexpected<Error> aead_failure() {
  return std::unexpected(Error(std::string(kAeadFailureText), ErrorKind::crypto));
}

// Raw ChaCha20 keystream XOR, starting at block `counter`. OpenSSL takes the
// 16-byte IV as the little-endian counter followed by the nonce.
bool chacha20_xor(std::span<const std::uint8_t, kKeySize> key, std::uint32_t counter,
                  std::span<const std::uint8_t, kNonceSize> nonce, std::span<std::uint8_t> data) {
  std::array<std::uint8_t, 16> iv{};
  // Counter 1 becomes the bytes 01 00 00 00, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) return false;
  while (!data.empty()) {
    // EVP_EncryptUpdate takes its length as an int, so long data goes through in pieces of at most
    // 1 GiB. The context keeps the keystream position between pieces.
    const std::size_t n = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), data.data(), &out_len, data.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_len) != n)
      return false;
    data = data.subspan(n);
  }
  return true;  // the context is cleansed when freed
}

// Poly1305 over aad || pad16 || ciphertext || pad16 || le64(|aad|) || le64(|ct|),
// keyed with the first 32 bytes of keystream block 0.
bool compute_tag(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext, Tag& tag) {
  // The XOR leaves bare keystream only over zeros, so this relies on a new Key32 being
  // zero-filled.
  Key32 poly_key;
  if (!chacha20_xor(key, 0, nonce, poly_key.span())) return false;

  openssl::Mac mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  if (!mac) return false;
  openssl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx || EVP_MAC_init(ctx.get(), poly_key.data(), poly_key.size(), nullptr) != 1) return false;

  static constexpr std::array<std::uint8_t, 16> kZeros{};
  std::array<std::uint8_t, 16> lengths{};
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(aad.size()) >> (8 * i));
    lengths[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ciphertext.size()) >> (8 * i));
  }
  // 20 bytes need 12 of padding; for 32 the inner part gives 16 and the outer remainder turns that
  // into 0, so no extra block is added.
  const auto pad = [](std::size_t n) { return (16 - n % 16) % 16; };
  std::size_t out_len = 0;
  return EVP_MAC_update(ctx.get(), aad.data(), aad.size()) == 1 &&
         EVP_MAC_update(ctx.get(), kZeros.data(), pad(aad.size())) == 1 &&
         EVP_MAC_update(ctx.get(), ciphertext.data(), ciphertext.size()) == 1 &&
         EVP_MAC_update(ctx.get(), kZeros.data(), pad(ciphertext.size())) == 1 &&
         EVP_MAC_update(ctx.get(), lengths.data(), lengths.size()) == 1 &&
         EVP_MAC_final(ctx.get(), tag.data(), &out_len, tag.size()) == 1 && out_len == tag.size();
}

}  // namespace

Result<Tag> aead_encrypt_in_place(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data) {
  if (data.size() >= kAeadMessageLimit) return aead_failure();
  if (!chacha20_xor(cipher.key(), 1, nonce, data)) return aead_failure();
  Tag tag{};
  // The tag covers the ciphertext, so this must follow the XOR. If it fails, the buffer has
  // already been encrypted and no longer holds the plaintext.
  if (!compute_tag(cipher.key(), nonce, aad, data, tag)) return aead_failure();
  return tag;
}

Result<void> aead_decrypt_in_place(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                   std::span<const std::uint8_t, kTagSize> tag) {
  if (data.size() >= kAeadMessageLimit) return aead_failure();
  Tag expected{};
  if (!compute_tag(cipher.key(), nonce, aad, data, expected)) return aead_failure();
  // The comparison takes the same time wherever the tags differ, so timing does not show how many
  // leading bytes were right. On a mismatch the data is still untouched ciphertext.
  if (!constant_time_equal(as_text(expected), as_text(tag))) return aead_failure();
  if (!chacha20_xor(cipher.key(), 1, nonce, data)) {
    // Half a keystream must not leave here as plaintext.
    secure_wipe(data.data(), data.size());
    return aead_failure();
  }
  return {};
}

Result<void> aead_verify_and_peek(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data,
                                  std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> head) {
  // The whole ciphertext is authenticated but only its first head.size() bytes are decrypted, into
  // a separate span. With 1 MiB of data and a 16-byte head, the full MiB goes through Poly1305 and
  // 16 bytes through ChaCha20. A head longer than the data is refused, as the copy below would
  // read past the end.
  if (data.size() >= kAeadMessageLimit || head.size() > data.size()) return aead_failure();
  Tag expected{};
  if (!compute_tag(cipher.key(), nonce, aad, data, expected)) return aead_failure();
  if (!constant_time_equal(as_text(expected), as_text(tag))) return aead_failure();
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head.size()), head.begin());
  if (!chacha20_xor(cipher.key(), 1, nonce, head)) {
    secure_wipe(head.data(), head.size());
    return aead_failure();
  }
  return {};
}

Result<void> aead_seal(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                       std::span<const std::uint8_t> aad, SecretBytes& buffer) {
  const Tag tag = PDX_TRY(aead_encrypt_in_place(cipher, nonce, aad, buffer));
  // The buffer grows by kTagSize; a caller that reserves this room beforehand avoids a
  // reallocation here.
  buffer.insert(buffer.end(), tag.begin(), tag.end());
  return {};
}

Result<void> aead_open(const AeadCipher& cipher, std::span<const std::uint8_t, kNonceSize> nonce,
                       std::span<const std::uint8_t> aad, SecretBytes& buffer) {
  // A buffer of exactly kTagSize bytes is valid and opens to an empty text. With a 16-byte tag, 20
  // bytes split into 4 of ciphertext and the tag. The buffer is shortened only after success, so a
  // failed tag check leaves its size and contents as they were.
  if (buffer.size() < kTagSize) return aead_failure();
  const std::size_t body = buffer.size() - kTagSize;
  Tag tag{};
  std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(body), buffer.end(), tag.begin());
  PDX_TRY_VOID(aead_decrypt_in_place(cipher, nonce, aad, std::span(buffer).first(body), tag));
  buffer.resize(body);
  return {};
}

}  // namespace pemberdax::crypto
