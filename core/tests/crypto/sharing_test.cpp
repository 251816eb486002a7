/*
 * Tests key sharing end to end: an account key gives an X25519 pair, a share key is wrapped for
 * the recipient's public key, and the share key then seals an item payload. The fixture holds two
 * users and one share key, drawn from a seeded generator so that runs repeat. Wrapping is checked
 * by round trip and against a version written out by hand, which pins how the wrap key is hashed.
 * The refusal tests compare exact error texts, and so fix which fault is reported when.
 */
#include "pemberdax/crypto/sharing.hpp"

#include <gtest/gtest.h>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/x25519.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::bytes_of;
using testing::error_of;

constexpr std::string_view kUnwrapFailed = "Share key unwrap failed: AEAD operation failed";
constexpr std::string_view kNonContributory = "Invalid X25519 shared secret: non-contributory public key";

// Dereferences the decoded result unchecked, so pass it text that is known to be valid base64.
Bytes decode(std::string_view text) { return testing::to_bytes(*base64_decode(text)); }

class Sharing : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared and share this generator: it must come
  // first, and moving a key or the share changes the values drawn after it.
  SeededRandom rng{3};
  AccountKey alice_key = generate_account_key(rng);
  AccountKey bob_key = generate_account_key(rng);
  SharingKeyPair alice = derive_sharing_keypair(alice_key);
  SharingKeyPair bob = derive_sharing_keypair(bob_key);
  ShareKey share = generate_share_key(rng);
  // Valid base64 of the right length, so it passes the format checks and is refused for the
  // all-zero shared secret it gives.
  std::string zeros32 = base64_encode(Bytes(32, 0));
};

TEST_F(Sharing, PairIsDeterministicClampedAndMatchesItsPublicKey) {
  const SharingKeyPair again = derive_sharing_keypair(alice_key);
  EXPECT_EQ(again.private_key.view(), alice.private_key.view());
  EXPECT_EQ(again.public_key, alice.public_key);
  EXPECT_EQ(alice.private_key.size(), 44u);
  const Bytes priv = decode(alice.private_key.view());
  ASSERT_EQ(priv.size(), 32u);
  // Clamping clears the low three bits of the first byte, and in the last byte clears bit 7 and
  // sets bit 6, which leaves 0x40 to 0x7F.
  EXPECT_EQ(priv[0] % 8, 0);
  EXPECT_GE(priv[31], 0x40);
  EXPECT_LE(priv[31], 0x7F);
  // One HMAC-SHA-256 of the label under the account key, then clamped.
  auto expected = hmac_sha256(alice_key.span(), bytes_of(kSharingKeyLabel));
  x25519_clamp(expected);
  EXPECT_EQ(priv, testing::to_bytes(expected));
  EXPECT_EQ(decode(alice.public_key), testing::to_bytes(x25519_public_key(expected)));
  EXPECT_NE(bob.public_key, alice.public_key);

  const model::UserKeyPair record = derive_user_key_pair(alice_key);
  EXPECT_EQ(record.public_key, alice.public_key);
  EXPECT_EQ(record.private_key, alice.private_key.view());
  EXPECT_TRUE(record.derived_from_account_key);
  EXPECT_TRUE(record.alternate_keys.empty());
}

TEST_F(Sharing, WrapForBobOpensOnlyWithBobsKey) {
  auto wrapped = wrap_share_key(bob.public_key, share, rng);
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  // The 32-byte share key plus the 16-byte AEAD tag.
  EXPECT_EQ(decode(wrapped->wrapped_key).size(), 48u);
  EXPECT_EQ(decode(wrapped->wrapped_key_nonce).size(), 12u);
  auto opened = unwrap_share_key(bob.private_key.view(), wrapped->ephemeral_pub, wrapped->wrapped_key,
                                 wrapped->wrapped_key_nonce);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(*opened == share);
  // Alice's private key gives another shared secret and so another wrap key; the tag then fails to
  // verify.
  EXPECT_EQ(error_of(unwrap_share_key(alice.private_key.view(), wrapped->ephemeral_pub, wrapped->wrapped_key,
                                      wrapped->wrapped_key_nonce)),
            kUnwrapFailed);

  auto second = wrap_share_key(bob.public_key, share, rng);
  EXPECT_NE(second->ephemeral_pub, wrapped->ephemeral_pub);
  EXPECT_NE(second->wrapped_key, wrapped->wrapped_key);
  EXPECT_NE(second->wrapped_key_nonce, wrapped->wrapped_key_nonce);
}

// Wraps `plain` for `recipient_pub` by hand: what a sender that does not use
// our wrapper could put in an inbox item.
WrappedShareKey wrap_by_hand(std::string_view recipient_pub, std::span<const std::uint8_t> plain, RandomSource& rng) {
  Key32 eph = random_block<Key32>(rng);
  const Bytes peer = decode(recipient_pub);
  // The span takes 32 bytes without looking at the decoded size, so recipient_pub must hold a
  // full-length key.
  auto shared = x25519(eph.span(), std::span<const std::uint8_t, 32>(peer.data(), 32));
  Sha256 sha;
  sha.update(shared->span());
  // The label is hashed after the secret; the other order would give a different wrap key, and
  // unwrap_share_key would refuse the result.
  sha256_update_share_label(sha);
  const Key32 wrap_key(sha.finish());
  const Nonce nonce = random_array<12>(rng);
  auto sealed = vault_aead_encrypt(wrap_key.span(), nonce, plain);
  return {base64_encode(x25519_public_key(eph.span())), base64_encode(*sealed), base64_encode(nonce)};
}

TEST_F(Sharing, WrapKeyIsSha256OfTheSecretAndTheLabel) {
  // A round trip alone would still pass if wrap and unwrap changed their hashing together; this
  // hand-made item would then no longer open.
  auto w = wrap_by_hand(bob.public_key, share.span(), rng);
  auto opened = unwrap_share_key(bob.private_key.view(), w.ephemeral_pub, w.wrapped_key, w.wrapped_key_nonce);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(*opened == share);

  // Sealed under the right wrap key, so the 32 bytes of ciphertext pass the size and tag checks,
  // and the fault shows once the plaintext is found to be 16 bytes long.
  const Bytes sixteen(16, 0x5A);
  auto w16 = wrap_by_hand(bob.public_key, sixteen, rng);
  EXPECT_EQ(
      error_of(unwrap_share_key(bob.private_key.view(), w16.ephemeral_pub, w16.wrapped_key, w16.wrapped_key_nonce)),
      "Invalid unwrapped share key length");
}

TEST(ShareSecretCheck, OnlyAllZeroIsNonContributory) {
  std::array<std::uint8_t, 32> s{};
  EXPECT_EQ(error_of(x25519_shared_secret_checked(s)), kNonContributory);
  // One bit in the last byte is enough, so the check has to look at the whole array.
  s[31] = 1;
  EXPECT_TRUE(x25519_shared_secret_checked(s));
}

TEST(ShareUnwrapError, WipesTheWrapKey) {
  Key32 k(std::array<std::uint8_t, 32>{1, 2, 3});
  // This call changes k itself, so a caller cannot go on using its wrap key after building the
  // error.
  const Error e = share_key_unwrap_error(k, Error(std::string(kAeadFailureText)));
  EXPECT_EQ(e.message(), kUnwrapFailed);
  EXPECT_TRUE(k == Key32());
}

TEST_F(Sharing, WrapRefusals) {
  EXPECT_EQ(error_of(wrap_share_key("@@@@", share, rng)), "Invalid recipient public key: Invalid byte 64, offset 0.");
  EXPECT_EQ(error_of(wrap_share_key(base64_encode(Bytes(31, 9)), share, rng)), "Invalid public key length");
  EXPECT_EQ(error_of(wrap_share_key(zeros32, share, rng)), kNonContributory);
}

TEST_F(Sharing, UnwrapChecksInOrder) {
  auto w = *wrap_share_key(bob.public_key, share, rng);
  const std::string priv(bob.private_key.view());
  const std::string nonce16 = base64_encode(Bytes(16, 0));
  Bytes short_wrapped = decode(w.wrapped_key);
  // Leaves 47 of 48 bytes: still above the 16-byte minimum, so the tag check finds the fault and
  // not the size check.
  short_wrapped.pop_back();
  // Five characters carry 30 bits, which is three bytes and 6 bits over. In "AB==" the 'B' (byte
  // 66, value 1) sets a bit beyond the single byte encoded, so it is refused as a last symbol. The
  // 10-byte ciphertext comes with a 16-byte nonce to show that truncation is reported before a bad
  // nonce length.
  struct Case {
    std::string priv, eph, wrapped, nonce, error;
  } cases[] = {
      {"AAAAA", w.ephemeral_pub, w.wrapped_key, w.wrapped_key_nonce,
       "Invalid private key: Encoded text cannot have a 6-bit remainder."},
      {base64_encode(Bytes(31, 1)), w.ephemeral_pub, w.wrapped_key, w.wrapped_key_nonce, "Invalid private key length"},
      {priv, "AB==", w.wrapped_key, w.wrapped_key_nonce, "Invalid ephemeral pub: Invalid last symbol 66, offset 1."},
      {priv, base64_encode(Bytes(33, 1)), w.wrapped_key, w.wrapped_key_nonce, "Invalid ephemeral pub length"},
      {priv, w.ephemeral_pub, w.wrapped_key, "AA=", "Invalid nonce: Invalid padding"},
      {priv, w.ephemeral_pub, "AA=", w.wrapped_key_nonce, "Invalid ciphertext: Invalid padding"},
      {priv, w.ephemeral_pub, base64_encode(Bytes(10, 0)), nonce16,
       "Share key ciphertext is truncated (got 10 bytes, need at least 16 for AEAD tag)"},
      {priv, w.ephemeral_pub, w.wrapped_key, nonce16, "Invalid nonce length: expected 12, got 16"},
      // An all-zero ephemeral key is caught after every format check.
      {priv, zeros32, w.wrapped_key, w.wrapped_key_nonce, std::string(kNonContributory)},
      {priv, w.ephemeral_pub, base64_encode(short_wrapped), w.wrapped_key_nonce, std::string(kUnwrapFailed)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(unwrap_share_key(c.priv, c.eph, c.wrapped, c.nonce)), c.error);
}

TEST_F(Sharing, PayloadRoundTripsAndEmptyIsJustATag) {
  for (std::string_view text : {"", "x", R"({"name":"Bank","password":"hunter2"})"}) {
    auto sealed = encrypt_share_payload(bytes_of(text), share, rng);
    ASSERT_TRUE(sealed);
    // The AEAD adds a 16-byte tag and no padding: "x" becomes 17 bytes.
    EXPECT_EQ(decode(sealed->ciphertext).size(), text.size() + 16);
    auto back = decrypt_share_payload(sealed->ciphertext, sealed->nonce, share);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(testing::to_bytes(*back), bytes_of(text));
  }
}

TEST_F(Sharing, PayloadDecryptionChecksInOrder) {
  auto p = *encrypt_share_payload(bytes_of("item"), share, rng);
  // Another well-formed key, so the last check below fails in the tag and not on a format rule.
  const ShareKey other = generate_share_key(rng);
  EXPECT_EQ(error_of(decrypt_share_payload(p.ciphertext, "AAAAA", share)),
            "Invalid nonce: Encoded text cannot have a 6-bit remainder.");
  EXPECT_EQ(error_of(decrypt_share_payload("AAAAA", p.nonce, share)),
            "Invalid ciphertext: Encoded text cannot have a 6-bit remainder.");
  EXPECT_EQ(error_of(decrypt_share_payload("", p.nonce, share)), "Share payload ciphertext is empty");
  EXPECT_EQ(error_of(decrypt_share_payload(p.ciphertext, base64_encode(Bytes(8, 0)), share)),
            "Invalid nonce length: expected 12, got 8");
  EXPECT_EQ(error_of(decrypt_share_payload(p.ciphertext, p.nonce, other)),
            "Share payload decrypt failed: AEAD operation failed");
}

}  // namespace
}  // namespace pemberdax::crypto
