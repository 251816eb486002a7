/*
 * Compares the project's ChaCha20-Poly1305 with OpenSSL's and checks how it refuses altered or
 * short input. Sealing and opening work in place on one buffer: sealing appends the tag, opening
 * takes it off again. openssl_seal builds the same layout on its own, ciphertext then tag, so its
 * result can be compared byte for byte or given to aead_verify_and_peek. Fixed seeds keep the
 * random data the same from run to run.
 */
#include "pemberdax/crypto/aead.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "pemberdax/crypto/random.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

// OpenSSL's own one-call AEAD, as a second opinion on our composition of
// ChaCha20 and Poly1305.
Bytes openssl_seal(const Bytes& key, const Nonce& nonce, const Bytes& aad, const Bytes& plain) {
  // Associated data has to go in before the plaintext, and the null output pointer marks it as
  // such. The tag exists only after the final call, which adds no bytes for this cipher, so it
  // goes right behind the ciphertext. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  int len = 0;
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  Bytes out(plain.size() + kTagSize);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()), 1);
  return out;
}

TEST(Aead, AgreesWithOpenSslAcrossBlockBoundaries) {
  SeededRandom rng(1);
  // ChaCha20 works in 64-byte blocks and Poly1305 in 16-byte ones, so lengths lie on and next to
  // multiples of both.
  for (std::size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 4097, 70000}) {
    // 16 needs no Poly1305 padding; 21, the length attachment chunks use, is padded to 32.
    for (std::size_t aad_len : {0, 1, 16, 21}) {
      const Bytes key = random_bytes(rng, 32), aad = random_bytes(rng, aad_len), plain = random_bytes(rng, n);
      const Nonce nonce = random_array<12>(rng);
      SecretBytes buf(plain.begin(), plain.end());
      const AeadCipher cipher = aead_cipher_init(std::span<const std::uint8_t, 32>(key.data(), 32));
      ASSERT_TRUE(aead_seal(cipher, nonce, aad, buf));
      EXPECT_EQ(testing::to_bytes(buf), openssl_seal(key, nonce, aad, plain)) << n << " bytes, aad " << aad_len;
      ASSERT_TRUE(aead_open(cipher, nonce, aad, buf));
      EXPECT_EQ(testing::to_bytes(buf), plain);
    }
  }
}

TEST(Aead, AnyChangedByteFailsAndLeavesTheBufferAlone) {
  SeededRandom rng(2);
  const Key32 key = random_block<Key32>(rng);
  const Nonce nonce = random_array<12>(rng);
  const Bytes aad{1, 2, 3};
  SecretBytes sealed{'s', 'e', 'c', 'r', 'e', 't', '!'};
  const AeadCipher cipher = aead_cipher_init(key.span());
  ASSERT_TRUE(aead_seal(cipher, nonce, aad, sealed));
  // The buffer has grown by the tag, so the loop alters ciphertext and tag bytes alike.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SecretBytes changed = sealed;
    changed[i] ^= 0x80;
    // Copied after the change: a failed open must hand the buffer back neither deciphered nor
    // shortened.
    const SecretBytes before = changed;
    auto r = aead_open(cipher, nonce, aad, changed);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message(), kAeadFailureText);
    EXPECT_EQ(changed, before);
  }
}

// Checking without deciphering: OpenSSL's message passes and shows its
// first bytes; any changed byte fails with nothing shown.
TEST(Aead, VerifyAndPeekSeesOnlyTheHeadOfAnAuthenticMessage) {
  SeededRandom rng(3);
  const Bytes key = random_bytes(rng, 32), aad = random_bytes(rng, 5), plain = random_bytes(rng, 1000);
  const Nonce nonce = random_array<12>(rng);
  const AeadCipher cipher = aead_cipher_init(std::span<const std::uint8_t, 32>(key.data(), 32));
  Bytes sealed = openssl_seal(key, nonce, aad, plain);
  const auto split = [&](const Bytes& s) {
    return std::pair(std::span<const std::uint8_t>(s).first(plain.size()),
                     std::span<const std::uint8_t, kTagSize>(s.data() + plain.size(), kTagSize));
  };
  for (std::size_t head_len : {0, 1, 64, 65, 1000}) {
    Bytes head(head_len, 0);
    const auto [body, tag] = split(sealed);
    ASSERT_TRUE(aead_verify_and_peek(cipher, nonce, aad, body, tag, head)) << head_len;
    EXPECT_EQ(head, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(head_len)));
  }
  // With 1000 plaintext bytes the step of 37 visits 0, 37 and so on up to 999, the last ciphertext
  // byte.
  for (std::size_t i = 0; i < sealed.size(); i += 37) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    Bytes head(64, 0);
    const auto [body, tag] = split(changed);
    EXPECT_FALSE(aead_verify_and_peek(cipher, nonce, aad, body, tag, head)) << "byte " << i;
    EXPECT_EQ(head, Bytes(64, 0));
  }
}

TEST(Aead, RefusesWhatCannotCarryATag) {
  const Key32 key;
  const Nonce nonce{};
  const AeadCipher cipher = aead_cipher_init(key.span());
  // For these sizes an unsigned length minus kTagSize would wrap around, so the refusal has to
  // come before that subtraction.
  for (std::size_t n = 0; n < kTagSize; ++n) {
    SecretBytes b(n, 0);
    EXPECT_FALSE(aead_open(cipher, nonce, {}, b)) << n;
  }
}

}  // namespace
}  // namespace pemberdax::crypto
