#include "sealed.hpp"

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"

namespace pemberdax::crypto::detail {

namespace {
std::unexpected<Error> aead_error(std::string_view prefix, ErrorKind kind = ErrorKind::crypto) {
  std::string m(prefix);
  m.append(kAeadFailureText);
  return std::unexpected(Error(std::move(m), kind));
}
}  // namespace

Result<DecodedSealed> decode_sealed(std::string_view ciphertext, std::string_view nonce, const SealedTexts& texts) {
  // A nonce text of more than 64 characters can never be a 12-byte nonce's
  // (16) and is not decoded: its length is reported where the nonce rule
  // stands, after the ciphertext checks. Shorter ones are decoded, so that
  // their faults are told exactly.
  const bool nonce_too_long = nonce.size() > 4 * base64_encoded_size(kNonceSize);
  Result<SecretBytes> nonce_bytes = nonce_too_long ? SecretBytes() : base64_decode(nonce);
  if (!nonce_bytes) return std::unexpected(nonce_bytes.error().prefixed(texts.nonce_prefix));
  // A text too long to decode within the limit is refused before decoding.
  if (ciphertext.size() / 4 * 3 > kMaxCiphertextSize + 2)
    return std::unexpected(check_ciphertext_size(texts.size_label, kMaxCiphertextSize + 1, kMaxCiphertextSize).error());
  auto sealed = base64_decode(ciphertext);
  if (!sealed) return std::unexpected(sealed.error().prefixed(texts.ciphertext_prefix));
  PDX_TRY_VOID(check_ciphertext_size(texts.size_label, sealed->size(), kMaxCiphertextSize));
  if (nonce_too_long) return std::unexpected(nonce_length_failure(base64_decoded_size(nonce)));
  const Nonce n = PDX_TRY(nonce_length_error(*nonce_bytes));
  return DecodedSealed{n, std::move(*sealed)};
}

Result<void> open_sealed(std::span<const std::uint8_t, kKeySize> key, DecodedSealed& message,
                         std::string_view failure_prefix, ErrorKind kind) {
  if (!aead_open(aead_cipher_init(key), message.nonce, {}, message.sealed)) return aead_error(failure_prefix, kind);
  return {};
}

Result<EncryptedPayload> seal_to_texts(std::span<const std::uint8_t, kKeySize> key,
                                       std::span<const std::uint8_t> plaintext, RandomSource& rng,
                                       std::string_view failure_prefix) {
  const Nonce nonce = random_array<kNonceSize>(rng);
  auto sealed = vault_aead_encrypt(key, nonce, plaintext);
  if (!sealed) return aead_error(failure_prefix);
  return EncryptedPayload{base64_encode(nonce), base64_encode(*sealed)};
}

Result<EncryptedPayload> seal_in_place_to_texts(std::span<const std::uint8_t, kKeySize> key, WipedText& buffer,
                                                RandomSource& rng, std::string_view failure_prefix) {
  const Nonce nonce = random_array<kNonceSize>(rng);
  buffer.reserve(buffer.size() + kTagSize);  // the tag must not move the ciphertext
  const auto body = std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
  auto tag = aead_encrypt_in_place(aead_cipher_init(key), nonce, {}, body);
  if (!tag) return aead_error(failure_prefix);
  buffer.append(reinterpret_cast<const char*>(tag->data()), tag->size());
  return EncryptedPayload{base64_encode(nonce), base64_encode(std::string_view(buffer.data(), buffer.size()))};
}

}  // namespace pemberdax::crypto::detail
