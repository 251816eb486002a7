/*
 * Derives the keys of a vault and encrypts its contents under them. Argon2id turns e-mail, master
 * password and Secret Key into an unlock key, which wraps a random account key; the account key
 * encrypts the vault. Unlocking checks the Secret Key, decodes the salt, derives the unlock key
 * again and unwraps. The size and nonce checks here also serve decode_sealed. Unwrapping and vault
 * decryption report a failed tag as wrong credentials, since a wrong key and damaged data look the
 * same.
 */
#include "pemberdax/crypto/vault_keys.hpp"

#include <fmt/format.h>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/argon2.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "sealed.hpp"

namespace pemberdax::crypto {
namespace {

constexpr std::string_view kVaultCiphertextLabel = "Vault ciphertext";
constexpr std::string_view kWrappedKeyLabel = "Wrapped account key";

}  // namespace

SecretString normalize_account_email(std::string_view email) {
  SecretString out(trim_unicode(email));
  ascii_lower_in_place(std::span(out.data(), out.size()));
  return out;
}

Result<MasterUnlockKey> derive_master_unlock_key(std::string_view email, std::string_view master_password,
                                                 std::string_view secret_key, std::span<const std::uint8_t> salt,
                                                 const model::KdfParams& params) {
  const SecretString normalized_key = normalize_secret_key(secret_key);
  SecretString input = normalize_account_email(email);
  input.append(":");
  input.append(master_password);
  input.append(":");
  input.append(normalized_key.view());

  MasterUnlockKey muk;
  PDX_TRY_VOID(argon2id_derive(as_bytes(input.view()), salt, params, muk.span()));
  return muk;  // `input` is wiped over its whole capacity here
}

std::string generate_muk_salt(RandomSource& rng) { return base64_encode(generate_random_salt(rng)); }

Bytes generate_random_salt(RandomSource& rng) { return random_bytes(rng, kMukSaltSize); }

// Random, not derived from the password: a new password needs only this key wrapped again, not the
// vault encrypted again.
AccountKey generate_account_key(RandomSource& rng) { return random_block<AccountKey>(rng); }

Result<WrappedAccountKey> wrap_account_key(const AccountKey& account_key, const MasterUnlockKey& muk,
                                           RandomSource& rng) {
  EncryptedPayload p =
      PDX_TRY(detail::seal_to_texts(muk.span(), account_key.span(), rng, "Failed to wrap account key: "));
  return WrappedAccountKey{std::move(p.nonce), std::move(p.ciphertext)};
}

Result<AccountKey> unwrap_account_key(std::string_view wrapped_account_key, std::string_view wrap_nonce,
                                      const MasterUnlockKey& muk) {
  detail::DecodedSealed m = PDX_TRY(detail::decode_sealed(
      wrapped_account_key, wrap_nonce, {"Invalid wrap nonce: ", "Invalid wrapped key: ", kWrappedKeyLabel}));
  PDX_TRY_VOID(detail::open_sealed(muk.span(), m,
                                   "Failed to unwrap account key (wrong password?): ", ErrorKind::wrong_credentials));
  // The tag has been removed by now. The fixed-size span below needs exactly kKeySize bytes and
  // does not test for them.
  if (m.sealed.size() != kKeySize) return fail("Invalid unwrapped key length", ErrorKind::crypto);
  return AccountKey(std::span<const std::uint8_t, kKeySize>(m.sealed.data(), kKeySize));
}

Result<AccountKey> unlock_account_key(std::string_view email, std::string_view master_password,
                                      std::string_view secret_key, const model::EncryptedVaultContainer& container) {
  // Comes before the slow derivation, so a malformed key gets its own message instead of a
  // wrong-credentials failure.
  PDX_TRY_VOID(validate_secret_key(secret_key));
  // The text's length first, so that a huge one is never decoded.
  constexpr std::string_view kSaltTooLong = "Failed to derive key: salt is too long";
  if (container.muk_salt.size() > base64_encoded_size(kMaxMukSaltSize))
    return fail(std::string(kSaltTooLong), ErrorKind::invalid_input);
  const SecretBytes salt = PDX_TRY(decode_b64_field(container.muk_salt, "muk_salt"));
  // Still needed after the test on the text, because padded base64 rounds up: 64, 65 and 66 bytes
  // all take 88 characters.
  if (salt.size() > kMaxMukSaltSize) return fail(std::string(kSaltTooLong), ErrorKind::invalid_input);
  // Uses the container's own parameters, not the defaults: other parameters would derive a key
  // that does not unwrap.
  const MasterUnlockKey muk =
      PDX_TRY(derive_master_unlock_key(email, master_password, secret_key, salt, container.kdf_params));
  return unwrap_account_key(container.wrapped_account_key, container.wrap_nonce, muk);
}

std::optional<SecretBytes> vault_aead_encrypt(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() >= kAeadMessageLimit) return std::nullopt;
  SecretBytes buffer;
  // Makes room for the tag up front; growing later would move the buffer and copy its contents.
  buffer.reserve(plaintext.size() + kTagSize);
  buffer.assign(plaintext.begin(), plaintext.end());
  const AeadCipher cipher = aead_cipher_init(key);
  if (!aead_seal(cipher, nonce, {}, buffer)) return std::nullopt;
  return buffer;
}

std::optional<SecretBytes> vault_aead_decrypt(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::span<const std::uint8_t> ciphertext) {
  // A length of exactly kTagSize passes and stands for an empty plaintext.
  if (ciphertext.size() < kTagSize) return std::nullopt;
  SecretBytes buffer(ciphertext.begin(), ciphertext.end());
  const AeadCipher cipher = aead_cipher_init(key);
  if (!aead_open(cipher, nonce, {}, buffer)) return std::nullopt;
  return buffer;
}

Result<SecretBytes> decode_b64_field(std::string_view text, std::string_view field) {
  auto decoded = base64_decode(text);
  if (!decoded)
    return std::unexpected(
        Error(fmt::format("Invalid {} encoding: {}", field, decoded.error().message()), ErrorKind::invalid_input));
  return decoded;
}

Error nonce_length_failure(std::size_t length) {
  return Error(fmt::format("Invalid nonce length: expected {}, got {}", kNonceSize, length), ErrorKind::invalid_input);
}

// The length is tested before the copy, which would otherwise overrun n or leave part of it zero.
Result<Nonce> nonce_length_error(std::span<const std::uint8_t> decoded) {
  if (decoded.size() != kNonceSize) return std::unexpected(nonce_length_failure(decoded.size()));
  Nonce n{};
  std::copy(decoded.begin(), decoded.end(), n.begin());
  return n;
}

// Both ends are allowed: kTagSize bytes is an empty message, and max itself passes. Code that
// splits off the tag after decode_sealed relies on the lower bound, as subtracting kTagSize from a
// shorter length would wrap around.
Result<void> check_ciphertext_size(std::string_view label, std::size_t length, std::size_t max) {
  if (length == 0) return fail(fmt::format("{} is empty", label), ErrorKind::invalid_input);
  if (length < kTagSize)
    return fail(fmt::format("{} is truncated (got {} bytes, need at least {} for AEAD tag)", label, length, kTagSize),
                ErrorKind::invalid_input);
  if (length > max)
    return fail(fmt::format("{} exceeds maximum size of {} bytes", label, max), ErrorKind::invalid_input);
  return {};
}

namespace {
// Refused before any work: a larger ciphertext could never be read back.
Result<void> check_plaintext_size(std::size_t size) {
  // Counts the tag too, so the largest plaintext is kMaxCiphertextSize minus kTagSize.
  if (size + kTagSize > kMaxCiphertextSize)
    return fail(fmt::format("Vault is too large to store: {} bytes of ciphertext, at most {} bytes", size + kTagSize,
                            kMaxCiphertextSize),
                ErrorKind::too_large);
  return {};
}
}  // namespace

Result<EncryptedPayload> encrypt_vault_bytes(std::span<const std::uint8_t> plaintext, const AccountKey& key,
                                             RandomSource& rng) {
  PDX_TRY_VOID(check_plaintext_size(plaintext.size()));
  return detail::seal_to_texts(key.span(), plaintext, rng, "Encryption failed: ");
}

// On success plaintext holds the ciphertext and its tag, so the caller can no longer read the
// document from it; a refused size leaves it unchanged.
Result<EncryptedPayload> encrypt_vault_text_in_place(WipedText& plaintext, const AccountKey& key, RandomSource& rng) {
  PDX_TRY_VOID(check_plaintext_size(plaintext.size()));
  return detail::seal_in_place_to_texts(key.span(), plaintext, rng, "Encryption failed: ");
}

Result<SecretBytes> decrypt_vault_bytes(std::string_view ciphertext, std::string_view nonce, const AccountKey& key) {
  detail::DecodedSealed m = PDX_TRY(detail::decode_sealed(
      ciphertext, nonce, {"Invalid nonce encoding: ", "Invalid ciphertext encoding: ", kVaultCiphertextLabel}));
  PDX_TRY_VOID(detail::open_sealed(key.span(), m,
                                   "Decryption failed (likely incorrect credentials): ", ErrorKind::wrong_credentials));
  // The buffer was decrypted in place, so this hands over the plaintext without a copy.
  return std::move(m.sealed);
}

}  // namespace pemberdax::crypto
