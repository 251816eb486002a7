#pragma once

// The key hierarchy of an account: e-mail + master password + Secret Key
// give the master unlock key (Argon2id), which only wraps the random account
// key; the account key encrypts the vault (ChaCha20-Poly1305).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::crypto {

struct MasterUnlockKeyTag;
struct AccountKeyTag;
// Lives only between a derivation and the wrap or unwrap that follows.
using MasterUnlockKey = SecretBlock<MasterUnlockKeyTag, kKeySize>;
// Made once per account or local vault; the caller keeps it while the vault
// is unlocked. Wiped when it dies.
using AccountKey = SecretBlock<AccountKeyTag, kKeySize>;

// Upper bound of every decoded ciphertext read back (vault, wrapped keys,
// share payloads): 16 MiB.
inline constexpr std::size_t kMaxCiphertextSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMukSaltSize = 16;
// The longest salt a container may carry (new ones carry 16 bytes): a
// longer `muk_salt` text is refused by its length, before it is decoded or
// reaches the derivation, as "Failed to derive key: salt is too long".
inline constexpr std::size_t kMaxMukSaltSize = 64;

// Costs of every new container: 64 MiB, 3 passes, 4 lanes.
inline constexpr model::KdfParams kDefaultKdfParams{65536, 3, 4};

// The costs create_vault_container gives a new container: kDefaultKdfParams.
// It is defined in a file of its own, never merged into a unity unit, so that
// a test binary whose subject is not the derivation's cost can link the
// cheapest costs in its place (pemberdax_fast_vault_kdf); the program never
// links that one.
model::KdfParams new_vault_kdf_params();

// Two base64 texts: a fresh nonce and the ciphertext with its tag.
struct EncryptedPayload {
  std::string nonce;
  std::string ciphertext;
  friend bool operator==(const EncryptedPayload&, const EncryptedPayload&) = default;
};

struct WrappedAccountKey {
  std::string wrap_nonce;           // base64 of 12 bytes
  std::string wrapped_account_key;  // base64 of 48 bytes
};

// The e-mail form that enters key derivation and SRP: Unicode white space
// trimmed at both ends, ASCII "A"-"Z" lower-cased, everything else kept.
SecretString normalize_account_email(std::string_view email);

// Argon2id over "email:password:secret_key" with the e-mail normalised as
// above, the password as typed and the Secret
// Key normalised (not validated).
Result<MasterUnlockKey> derive_master_unlock_key(std::string_view email, std::string_view master_password,
                                                 std::string_view secret_key, std::span<const std::uint8_t> salt,
                                                 const model::KdfParams& params);

// Base64 of 16 new random bytes.
std::string generate_muk_salt(RandomSource& rng = system_random());
// 16 new random bytes (the SRP salt, for one).
Bytes generate_random_salt(RandomSource& rng = system_random());
AccountKey generate_account_key(RandomSource& rng = system_random());

Result<WrappedAccountKey> wrap_account_key(const AccountKey& account_key, const MasterUnlockKey& muk,
                                           RandomSource& rng = system_random());
Result<AccountKey> unwrap_account_key(std::string_view wrapped_account_key, std::string_view wrap_nonce,
                                      const MasterUnlockKey& muk);

// Validates the Secret Key, derives the master unlock key from the
// container's salt and costs, unwraps. A wrong password, e-mail or Secret
// Key all fail in the unwrap.
Result<AccountKey> unlock_account_key(std::string_view email, std::string_view master_password,
                                      std::string_view secret_key, const model::EncryptedVaultContainer& container);

// Raw AEAD without associated data; nothing on any failure.
std::optional<SecretBytes> vault_aead_encrypt(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::span<const std::uint8_t> plaintext);
std::optional<SecretBytes> vault_aead_decrypt(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::span<const std::uint8_t> ciphertext);

// "Invalid {field} encoding: {decoder's description}".
Result<SecretBytes> decode_b64_field(std::string_view text, std::string_view field);
// The 12 bytes, or "Invalid nonce length: expected 12, got {}".
Result<Nonce> nonce_length_error(std::span<const std::uint8_t> decoded);
// That error for a nonce of `length` bytes.
Error nonce_length_failure(std::size_t length);
// "{label} is empty", "{label} is truncated (got {} bytes, need at least 16
// for AEAD tag)", "{label} exceeds maximum size of {max} bytes"; `max` is
// inclusive.
Result<void> check_ciphertext_size(std::string_view label, std::size_t length, std::size_t max);

// The byte level of vault encryption: a fresh nonce per call, the plaintext
// is the vault's compact JSON. Errors "Encryption failed: {}".
Result<EncryptedPayload> encrypt_vault_bytes(std::span<const std::uint8_t> plaintext, const AccountKey& key,
                                             RandomSource& rng = system_random());
// The same for a document the caller hands over: it is sealed where it
// lies (the buffer holds ciphertext and tag afterwards), so no second copy
// of the whole document is made.
Result<EncryptedPayload> encrypt_vault_text_in_place(WipedText& plaintext, const AccountKey& key,
                                                     RandomSource& rng = system_random());
// Decodes, checks sizes, decrypts. Errors "Invalid nonce encoding: {}",
// "Invalid ciphertext encoding: {}", the size rule for "Vault ciphertext",
// the nonce rule, "Decryption failed (likely incorrect credentials): {}".
Result<SecretBytes> decrypt_vault_bytes(std::string_view ciphertext, std::string_view nonce, const AccountKey& key);

}  // namespace pemberdax::crypto
