/*
 * Passes a share key to another account over X25519 and encrypts payloads under it. The sender
 * makes a one-time key pair, hashes the secret it shares with the recipient's public key into a
 * wrap key, and seals the share key with that. The recipient reaches the same wrap key from the
 * private key and the ephemeral public key that travels along. Texts are decoded and their lengths
 * checked before the curve arithmetic.
 */
#include "pemberdax/crypto/sharing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/x25519.hpp"
#include "sealed.hpp"

namespace pemberdax::crypto {
namespace {

constexpr std::string_view kShareKeyLabel = "Share key ciphertext";
constexpr std::string_view kSharePayloadLabel = "Share payload ciphertext";

// Hashes the secret, then the label. Wrapping and unwrapping both come through here; another order
// or label would leave keys already wrapped impossible to open.
Key32 wrap_key_from(const Key32& shared_secret) {
  Sha256 sha;
  sha.update(shared_secret.span());
  sha256_update_share_label(sha);
  auto digest = sha.finish();
  Key32 key(digest);
  secure_wipe(digest.data(), digest.size());
  return key;
}

// b must hold at least N bytes, which is not tested here, so callers compare sizes first. The span
// points into b and is valid only as long as its buffer.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const SecretBytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

}  // namespace

SharingKeyPair derive_sharing_keypair(const AccountKey& account_key) {
  // No randomness goes in: the same account key gives the same pair each time, and another label
  // would give another pair.
  auto scalar = hmac_sha256(account_key.span(), as_bytes(kSharingKeyLabel));
  x25519_clamp(scalar);
  const X25519Key pub = x25519_public_key(scalar);
  SharingKeyPair pair{SecretString(base64_encode(scalar)), base64_encode(pub)};
  secure_wipe(scalar.data(), scalar.size());
  return pair;
}

model::UserKeyPair derive_user_key_pair(const AccountKey& account_key) {
  SharingKeyPair pair = derive_sharing_keypair(account_key);
  // The public key comes first here but second in SharingKeyPair; both are strings here, so a swap
  // would compile.
  return model::UserKeyPair{std::move(pair.public_key), std::string(pair.private_key.view()), true, {}};
}

ShareKey generate_share_key(RandomSource& rng) { return random_block<ShareKey>(rng); }

// ORs the bytes without stopping early, so the loop's length does not depend on the secret. The
// result is zero only for an all-zero secret, which X25519 gives for a peer key of low order.
Result<void> x25519_shared_secret_checked(std::span<const std::uint8_t, 32> shared_secret) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : shared_secret) acc |= b;
  if (acc == 0) return fail(std::string(kNonContributoryText), ErrorKind::crypto);
  return {};
}

void sha256_update_share_label(Sha256& sha) { sha.update(kShareWrapLabel); }

Error share_key_unwrap_error(Key32& wrap_key, const Error& aead_failure) {
  wrap_key.wipe();
  return Error(fmt::format("Share key unwrap failed: {}", aead_failure.message()), ErrorKind::crypto);
}

Result<WrappedShareKey> wrap_share_key(std::string_view recipient_public_key, const ShareKey& share_key,
                                       RandomSource& rng) {
  auto recipient = base64_decode(recipient_public_key);
  if (!recipient) return fail_prefixed(recipient.error(), "Invalid recipient public key: ");
  if (recipient->size() != 32) return fail("Invalid public key length", ErrorKind::invalid_input);

  Key32 ephemeral = random_block<Key32>(rng);
  x25519_clamp(ephemeral.span());
  const X25519Key ephemeral_pub = x25519_public_key(ephemeral.span());
  auto shared = x25519(ephemeral.span(), fixed<32>(*recipient));
  // Wiped after its last use but before the result is tested, so a failed exchange clears the
  // private scalar too.
  ephemeral.wipe();
  if (!shared) return std::unexpected(shared.error());
  PDX_TRY_VOID(x25519_shared_secret_checked(shared->span()));
  Key32 wrap_key = wrap_key_from(*shared);
  shared->wipe();

  EncryptedPayload sealed =
      PDX_TRY(detail::seal_to_texts(wrap_key.span(), share_key.span(), rng, "Share key wrap failed: "));
  return WrappedShareKey{base64_encode(ephemeral_pub), std::move(sealed.ciphertext), std::move(sealed.nonce)};
}

Result<ShareKey> unwrap_share_key(std::string_view private_key, std::string_view ephemeral_pub,
                                  std::string_view wrapped_key, std::string_view wrapped_key_nonce) {
  auto own = base64_decode(private_key);
  if (!own) return fail_prefixed(own.error(), "Invalid private key: ");
  if (own->size() != 32) return fail("Invalid private key length", ErrorKind::invalid_input);
  auto peer = base64_decode(ephemeral_pub);
  if (!peer) return fail_prefixed(peer.error(), "Invalid ephemeral pub: ");
  if (peer->size() != 32) return fail("Invalid ephemeral pub length", ErrorKind::invalid_input);
  detail::DecodedSealed m = PDX_TRY(detail::decode_sealed(wrapped_key, wrapped_key_nonce,
                                                          {"Invalid nonce: ", "Invalid ciphertext: ", kShareKeyLabel}));

  auto shared = x25519(fixed<32>(*own), fixed<32>(*peer));
  // Covers the whole capacity, since the buffer may be larger than the 32 bytes in use.
  secure_wipe(own->data(), own->capacity());
  if (!shared) return std::unexpected(shared.error());
  PDX_TRY_VOID(x25519_shared_secret_checked(shared->span()));
  Key32 wrap_key = wrap_key_from(*shared);
  shared->wipe();

  // Opened directly rather than through open_sealed, so that the failure path also wipes wrap_key.
  if (auto opened = aead_open(aead_cipher_init(wrap_key.span()), m.nonce, {}, m.sealed); !opened)
    return std::unexpected(share_key_unwrap_error(wrap_key, opened.error()));
  // m.sealed is now plaintext without its tag; fixed does not test the length, so a wrong one must
  // stop here.
  if (m.sealed.size() != kKeySize) return fail("Invalid unwrapped share key length", ErrorKind::crypto);
  return ShareKey(fixed<kKeySize>(m.sealed));
}

Result<EncryptedPayload> encrypt_share_payload(std::span<const std::uint8_t> payload, const ShareKey& share_key,
                                               RandomSource& rng) {
  return detail::seal_to_texts(share_key.span(), payload, rng, "Share payload encrypt failed: ");
}

Result<SecretBytes> decrypt_share_payload(std::string_view ciphertext, std::string_view nonce,
                                          const ShareKey& share_key) {
  detail::DecodedSealed m = PDX_TRY(
      detail::decode_sealed(ciphertext, nonce, {"Invalid nonce: ", "Invalid ciphertext: ", kSharePayloadLabel}));
  PDX_TRY_VOID(detail::open_sealed(share_key.span(), m, "Share payload decrypt failed: "));
  // A member of a local is not moved on return by itself; without std::move the plaintext would be
  // copied.
  return std::move(m.sealed);
}

}  // namespace pemberdax::crypto
