#pragma once

// The X25519 sharing key pair of an account and the wrapping of per-share
// keys for a recipient's public key.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::crypto {

// HMAC message that turns an account key into its sharing private key.
inline constexpr std::string_view kSharingKeyLabel = "Pemberdax sharing X25519 private key v1";
// Appended to the X25519 secret before hashing it into a wrap key.
inline constexpr std::string_view kShareWrapLabel = "quarn-share-v1";

struct ShareKeyTag;
using ShareKey = SecretBlock<ShareKeyTag, kKeySize>;

struct SharingKeyPair {
  SecretString private_key;  // base64 of the clamped 32-byte scalar
  std::string public_key;    // base64 of X25519(private, 9)
};

// The wrapped form of a share key, as the inbox record carries it.
struct WrappedShareKey {
  std::string ephemeral_pub;
  std::string wrapped_key;
  std::string wrapped_key_nonce;
  friend bool operator==(const WrappedShareKey&, const WrappedShareKey&) = default;
};

// Deterministic: the same account key always gives the same pair.
SharingKeyPair derive_sharing_keypair(const AccountKey& account_key);
// The pair as the vault stores it: derived from the account key, no retired keys.
model::UserKeyPair derive_user_key_pair(const AccountKey& account_key);

ShareKey generate_share_key(RandomSource& rng = system_random());

Result<WrappedShareKey> wrap_share_key(std::string_view recipient_public_key, const ShareKey& share_key,
                                       RandomSource& rng = system_random());
Result<ShareKey> unwrap_share_key(std::string_view private_key, std::string_view ephemeral_pub,
                                  std::string_view wrapped_key, std::string_view wrapped_key_nonce);

// Fails with "Invalid X25519 shared secret: non-contributory public key"
// when all 32 bytes are zero.
Result<void> x25519_shared_secret_checked(std::span<const std::uint8_t, 32> shared_secret);
void sha256_update_share_label(Sha256& sha);
// Wipes the wrap key and builds "Share key unwrap failed: {aead failure}".
Error share_key_unwrap_error(Key32& wrap_key, const Error& aead_failure);

Result<EncryptedPayload> encrypt_share_payload(std::span<const std::uint8_t> payload, const ShareKey& share_key,
                                               RandomSource& rng = system_random());
Result<SecretBytes> decrypt_share_payload(std::string_view ciphertext, std::string_view nonce,
                                          const ShareKey& share_key);

}  // namespace pemberdax::crypto
