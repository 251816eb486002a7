/*
 * Tests the chain that guards a vault: credentials and salt go through Argon2id to a master unlock
 * key, that key unwraps the account key, and the account key decrypts the vault bytes. Limits on
 * cost, salt and ciphertext size are tried at their boundaries, and tables of bad inputs fix which
 * fault is reported first. Keys are derived at low Argon2 cost or drawn at random, which keeps the
 * tests quick. The Unlock fixture at the end joins the steps through a stored container.
 */
#include "pemberdax/crypto/vault_keys.hpp"

#include <gtest/gtest.h>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/argon2.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::bytes_of;
using testing::error_of;
using testing::hex;
using testing::kFastKdf;

using testing::kSecretKey;
// What kSecretKey becomes once normalised: the dashes are gone, and eight groups of five leave 40
// characters.
constexpr std::string_view kSecretKeyNormal = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGH";
const Bytes kSalt = bytes_of("0123456789abcdef");

// Gives 64 hex digits on success and the error text on failure, so one string comparison covers
// both outcomes.
std::string muk_hex(std::string_view email, std::string_view password, std::string_view secret_key,
                    const Bytes& salt = kSalt, model::KdfParams params = kFastKdf) {
  auto muk = derive_master_unlock_key(email, password, secret_key, salt, params);
  return muk ? hex(muk->span()) : "error: " + muk.error().message();
}

// Runs Argon2id straight on the text, without normalising or joining, at the default salt and cost
// of muk_hex. Equal results therefore show exactly which bytes the master unlock key is derived
// from.
std::string argon_hex(std::string_view input, const Bytes& salt = kSalt) {
  Key32 out;
  auto r = argon2id_derive(bytes_of(input), salt, kFastKdf, out.span());
  return r ? hex(out.span()) : "error: " + r.error().message();
}

TEST(Argon2Params, ChecksRunInOrderBeforeAnyWork) {
  // Argon2 needs 8 KiB per lane, so 4 lanes accept 32 and refuse 31. Where a row breaks several
  // rules, the expected text shows the order: minimum memory, then minimum passes, then lanes,
  // then the ceilings. The work budget is memory times passes: 65536 x 48 equals 1 GiB (1048576
  // KiB) x 3, or 3145728. One lane gets a quarter, 786432, which is 65536 x 12; a 13th pass goes
  // over.
  struct Case {
    model::KdfParams params;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {{8, 1, 1}, ""},
      {{65536, 3, 4}, ""},
      {{7, 1, 1}, "memory cost is too small"},
      {{31, 1, 4}, "memory cost is too small"},
      {{32, 1, 4}, ""},
      {{0, 0, 0}, "memory cost is too small"},
      {{8, 0, 1}, "time cost is too small"},
      {{8, 0, 0}, "time cost is too small"},
      {{8, 1, 0}, "not enough threads"},
      // 2^24 lanes would need 128 GiB: refused by the lane rule, not tried.
      {{1u << 27, 1, 1u << 24}, "too many threads"},
      // Our ceilings for costs that come from files and the server.
      {{kKdfMaxMemoryKiB, 1, 4}, ""},
      {{kKdfMaxMemoryKiB + 1, 1, 4}, "memory cost is too large"},
      // Work: 1 GiB for 3 passes on 4 lanes is the most; fewer lanes get
      // proportionally less, since they run on fewer cores.
      {{kKdfMaxMemoryKiB, 3, 4}, ""},
      {{kKdfMaxMemoryKiB, 4, 4}, "time cost is too large"},
      {{kKdfMaxMemoryKiB, 1, 1}, "time cost is too large"},
      {{65536, 48, 16}, ""},
      {{65536, 12, 1}, ""},
      {{65536, 13, 1}, "time cost is too large"},
      {{0xFFFFFFFF, 1, 1}, "memory cost is too large"},
      {{8, kKdfMaxTimeCost + 1, 1}, "time cost is too large"},
      {{8, 0xFFFFFFFF, 1}, "time cost is too large"},
      {{8 * 65, 1, kKdfMaxLanes + 1}, "too many threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.params.m_cost, c.params.t_cost, c.params.p_cost)));
    auto r = check_kdf_params(c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_EQ(error_of(r), "Failed to create KDF parameters: " + std::string(c.error));
    }
  }
}

TEST(Argon2Params, ParameterErrorsReachTheDerivation) {
  // The parameter error arrives without a further prefix, unlike the salt error in the next test,
  // which is reported as a failed derivation.
  EXPECT_EQ(muk_hex("a@b.c", "pw", kSecretKey, kSalt, {31, 1, 4}),
            "error: Failed to create KDF parameters: memory cost is too small");
  EXPECT_EQ(muk_hex("a@b.c", "pw", kSecretKey, kSalt, {8, 0, 1}),
            "error: Failed to create KDF parameters: time cost is too small");
  EXPECT_EQ(muk_hex("a@b.c", "pw", kSecretKey, kSalt, {8, 1, 0}),
            "error: Failed to create KDF parameters: not enough threads");
}

TEST(Argon2, SaltOfSevenBytesIsRefusedEightWork) {
  EXPECT_EQ(muk_hex("a@b.c", "pw", kSecretKey, bytes_of("1234567")), "error: Failed to derive key: salt is too short");
  EXPECT_EQ(muk_hex("a@b.c", "pw", kSecretKey, bytes_of("12345678")).size(), 64u);
}

TEST(Argon2, LanesChangeTheKey) {
  Key32 one, four;
  // 64 KiB satisfies the 8 KiB per lane rule in both calls, so the lane count is the sole
  // difference. It must therefore be kept with the salt and the other costs to derive the same key
  // again.
  ASSERT_TRUE(argon2id_derive(bytes_of("pw"), kSalt, {64, 1, 1}, one.span()));
  ASSERT_TRUE(argon2id_derive(bytes_of("pw"), kSalt, {64, 1, 4}, four.span()));
  EXPECT_NE(hex(one.span()), hex(four.span()));
}

TEST(MasterUnlockKey, InputIsEmailPasswordAndSecretKeyJoinedByColons) {
  // The password holds a colon of its own, which goes in unescaped.
  EXPECT_EQ(muk_hex("alice@example.com", "pass:word", kSecretKey),
            argon_hex("alice@example.com:pass:word:" + std::string(kSecretKeyNormal)));
}

TEST(MasterUnlockKey, NormalisesEmailAndSecretKeyButNeverThePassword) {
  const std::string base = muk_hex("alice@example.com", "Correct Horse 1!", kSecretKey);
  // E-mail: Unicode white space trimmed, ASCII capitals lowered.
  EXPECT_EQ(muk_hex(" \t Alice@EXAMPLE.com\n", "Correct Horse 1!", kSecretKey), base);
  // U+3000 leads and U+00A0 trails. The literal is split because a hex escape runs on over hex
  // digits: the 'a' of alice would otherwise become part of the escape before it.
  EXPECT_EQ(muk_hex("\xE3\x80\x80"
                    "alice@example.com\xC2\xA0",
                    "Correct Horse 1!", kSecretKey),
            base);
  // A non-ASCII capital stays as it is.
  EXPECT_NE(muk_hex("\xC3\x89lise@example.com", "pw", kSecretKey),
            muk_hex("\xC3\xA9lise@example.com", "pw", kSecretKey));
  // Differing keys alone would not show that the capital is untouched; comparing with Argon2 over
  // the raw bytes C3 89 does.
  EXPECT_EQ(muk_hex("\xC3\x89lise@example.com", "pw", kSecretKey),
            argon_hex("\xC3\x89lise@example.com:pw:" + std::string(kSecretKeyNormal)));
  // Secret Key: any typed form gives the same key.
  EXPECT_EQ(muk_hex("alice@example.com", "Correct Horse 1!", "abcde fghjk-lmnpq\nrstuv wxyz2 34567 89abc defgh"), base);
  EXPECT_EQ(muk_hex("alice@example.com", "Correct Horse 1!", kSecretKeyNormal), base);
  // Password: exactly as typed.
  EXPECT_NE(muk_hex("alice@example.com", "Correct Horse 1! ", kSecretKey), base);
  EXPECT_NE(muk_hex("alice@example.com", "correct Horse 1!", kSecretKey), base);
}

class AccountKeyWrap : public ::testing::Test {
 protected:
  // Must be declared first: the two keys below are drawn from it in declaration order. The master
  // unlock key is random here, which spares each test an Argon2 run.
  SeededRandom rng{42};
  AccountKey account_key = generate_account_key(rng);
  MasterUnlockKey muk = random_block<MasterUnlockKey>(rng);

  // A wrapped key sealed by hand, for cases the wrapper would never write.
  std::string seal_b64(std::span<const std::uint8_t> plain, const Nonce& nonce) {
    // Seals under the fixture's own muk, so the result passes the tag check whatever the plaintext
    // length.
    auto sealed = vault_aead_encrypt(muk.span(), nonce, plain);
    return base64_encode(*sealed);
  }
};

TEST_F(AccountKeyWrap, RoundTripsWithTextsOfTheStoredLengths) {
  auto wrapped = wrap_account_key(account_key, muk, rng);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->wrap_nonce.size(), 16u);
  EXPECT_EQ(wrapped->wrapped_account_key.size(), 64u);
  auto back = unwrap_account_key(wrapped->wrapped_account_key, wrapped->wrap_nonce, muk);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == account_key);
  // Repeating a nonce under one key would break what the AEAD promises, so a second wrap of the
  // same key must draw a new one.
  auto again = wrap_account_key(account_key, muk, rng);
  EXPECT_NE(again->wrap_nonce, wrapped->wrap_nonce);
  EXPECT_NE(again->wrapped_account_key, wrapped->wrapped_account_key);
}

TEST_F(AccountKeyWrap, UnwrapFailuresInOrder) {
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string good_nonce = base64_encode(nonce);
  const std::string good_key = seal_b64(account_key.span(), nonce);
  // 16 bytes and a tag make 32 bytes of ciphertext, which authenticate; the length is refused
  // after decryption.
  const std::string short_key = seal_b64(std::span(account_key.span()).first(16), nonce);
  // Two rows carry two faults to show the order: with both texts bad the nonce text is reported,
  // and with 15 bytes of key and a 16-byte nonce the size comes first. The 12-byte zero nonce has
  // the right length, so that row gets as far as the tag.
  struct Case {
    std::string wrapped, nonce, error;
  } cases[] = {
      {"!!!!", "!!!!", "Invalid wrap nonce: Invalid byte 33, offset 0."},
      {"!!!!", good_nonce, "Invalid wrapped key: Invalid byte 33, offset 0."},
      {"", good_nonce, "Wrapped account key is empty"},
      {base64_encode(Bytes(15, 1)), base64_encode(Bytes(16, 0)),
       "Wrapped account key is truncated (got 15 bytes, need at least 16 for AEAD tag)"},
      {good_key, base64_encode(Bytes(16, 0)), "Invalid nonce length: expected 12, got 16"},
      {good_key, base64_encode(Bytes(12, 0)), "Failed to unwrap account key (wrong password?): AEAD operation failed"},
      {short_key, good_nonce, "Invalid unwrapped key length"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(unwrap_account_key(c.wrapped, c.nonce, muk)), c.error);
  // The control: the good key and nonce do open together, so the rows above fail for the fault
  // they name.
  EXPECT_TRUE(unwrap_account_key(good_key, good_nonce, muk));
  const MasterUnlockKey other;
  EXPECT_EQ(error_of(unwrap_account_key(good_key, good_nonce, other)),
            "Failed to unwrap account key (wrong password?): AEAD operation failed");
}

TEST(CiphertextSizeRule, BoundsAreInclusive) {
  // Zero length has its own message, apart from truncation. The smallest accepted size is 16
  // bytes, a bare tag, and the largest is kMaxCiphertextSize, 16 x 1024 x 1024 = 16777216.
  struct Case {
    std::size_t length;
    std::string_view error;
  } cases[] = {
      {0, "Vault ciphertext is empty"},
      {1, "Vault ciphertext is truncated (got 1 bytes, need at least 16 for AEAD tag)"},
      {15, "Vault ciphertext is truncated (got 15 bytes, need at least 16 for AEAD tag)"},
      {16, ""},
      {kMaxCiphertextSize, ""},
      {kMaxCiphertextSize + 1, "Vault ciphertext exceeds maximum size of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto r = check_ciphertext_size("Vault ciphertext", c.length, kMaxCiphertextSize);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.length;
  }
}

class VaultBytes : public ::testing::Test {
 protected:
  SeededRandom rng{5};
  AccountKey key = generate_account_key(rng);
};

TEST_F(VaultBytes, FreshNonceEveryTime) {
  const Bytes json = bytes_of(R"({"vaults":[]})");
  auto a = encrypt_vault_bytes(json, key, rng);
  auto b = encrypt_vault_bytes(json, key, rng);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->nonce.size(), 16u);
  auto back = decrypt_vault_bytes(a->ciphertext, a->nonce, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::to_bytes(*back), json);
}

TEST_F(VaultBytes, DecryptionChecksInOrder) {
  auto good = encrypt_vault_bytes(bytes_of("{}"), key, rng);
  const std::string nonce16 = base64_encode(Bytes(16, 7));
  struct Case {
    std::string ciphertext, nonce, error;
  } cases[] = {
      // The nonce text is decoded before the ciphertext text.
      {"%%%%", "A", "Invalid nonce encoding: Encoded text cannot have a 6-bit remainder."},
      {"%%%%", good->nonce, "Invalid ciphertext encoding: Invalid byte 37, offset 0."},
      {"", good->nonce, "Vault ciphertext is empty"},
      // A bad size is reported before a bad nonce length.
      {base64_encode(Bytes(15, 0)), nonce16,
       "Vault ciphertext is truncated (got 15 bytes, need at least 16 for AEAD tag)"},
      {good->ciphertext, nonce16, "Invalid nonce length: expected 12, got 16"},
      {good->ciphertext, base64_encode(Bytes(12, 0)),
       "Decryption failed (likely incorrect credentials): AEAD operation failed"},
  };
  // Must iterate by reference: the kind check compares the address of c with that of the last
  // element. The row with the failing tag has to stay last for the same reason.
  for (const auto& c : cases) {
    auto r = decrypt_vault_bytes(c.ciphertext, c.nonce, key);
    EXPECT_EQ(error_of(r), c.error);
    // Only the tag that does not check out says the credentials are wrong.
    EXPECT_EQ(!r && r.error().kind() == ErrorKind::wrong_credentials, &c == &cases[std::size(cases) - 1]) << c.error;
  }
}

TEST_F(VaultBytes, SixteenMebibytesPassTheSizeRuleOneMoreByteDoesNot) {
  // A nonce of the right length, so that size alone decides: at the limit the error moves on to
  // the tag check. The 24 MiB text would decode to 18 MiB, and its '%' would be reported as an
  // invalid byte if decoding were tried.
  const std::string nonce = base64_encode(Bytes(12, 0));
  EXPECT_EQ(error_of(decrypt_vault_bytes(base64_encode(Bytes(kMaxCiphertextSize + 1, 0)), nonce, key)),
            "Vault ciphertext exceeds maximum size of 16777216 bytes");
  EXPECT_EQ(error_of(decrypt_vault_bytes(base64_encode(Bytes(kMaxCiphertextSize, 0)), nonce, key)),
            "Decryption failed (likely incorrect credentials): AEAD operation failed");
  // A text too long for the limit is refused by its length, before decoding.
  EXPECT_EQ(error_of(decrypt_vault_bytes(std::string(24 * 1024 * 1024, '%'), nonce, key)),
            "Vault ciphertext exceeds maximum size of 16777216 bytes");
}

TEST_F(VaultBytes, APlaintextTooLargeToReadBackIsNotEncrypted) {
  SeededRandom rng(3);
  // The tag adds 16 bytes, so this gives exactly 16777216 bytes of ciphertext, the most
  // decrypt_vault_bytes accepts. One more byte of plaintext is refused at encryption, before a
  // vault is stored that could not be opened again.
  const Bytes largest(kMaxCiphertextSize - kTagSize, 'a');
  EXPECT_TRUE(encrypt_vault_bytes(largest, key, rng));
  const Bytes over(kMaxCiphertextSize - kTagSize + 1, 'a');
  const auto r = encrypt_vault_bytes(over, key, rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Vault is too large to store: 16777217 bytes of ciphertext, at most 16777216 bytes");
  EXPECT_EQ(r.error().kind(), ErrorKind::too_large);
}

TEST_F(VaultBytes, RawAeadGivesNothingOnFailure) {
  const Nonce nonce{};
  EXPECT_FALSE(vault_aead_decrypt(key.span(), nonce, Bytes(15, 0)));
  auto sealed = vault_aead_encrypt(key.span(), nonce, Bytes{});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u);
  auto plain = vault_aead_decrypt(key.span(), nonce, *sealed);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  (*sealed)[0] ^= 1;
  // With no plaintext the sealed bytes are just the tag, and one flipped bit in it is enough to
  // fail.
  EXPECT_FALSE(vault_aead_decrypt(key.span(), nonce, *sealed));
}

class Unlock : public ::testing::Test {
 protected:
  SeededRandom rng{9};
  AccountKey account_key = generate_account_key(rng);
  model::EncryptedVaultContainer container;

  // Fills in the salt, the cost and the wrapped key with its nonce, which is enough to unlock. The
  // salt is stored as base64 text but derived from as bytes, and the stored cost must be the one
  // used here, or unlocking would derive another key.
  void SetUp() override {
    container.muk_salt = generate_muk_salt(rng);
    container.kdf_params = kFastKdf;
    auto salt = base64_decode(container.muk_salt);
    auto muk = derive_master_unlock_key("bob@example.com", "Tr0ub4dor&3xyz", kSecretKey, *salt, kFastKdf);
    auto wrapped = wrap_account_key(account_key, *muk, rng);
    container.wrap_nonce = wrapped->wrap_nonce;
    container.wrapped_account_key = wrapped->wrapped_account_key;
  }
};

TEST_F(Unlock, RightCredentialsInAnyTypedFormGiveTheKey) {
  for (auto [email, sk] : {std::pair<std::string_view, std::string_view>{"bob@example.com", kSecretKey},
                           {"  BOB@example.COM ", "abcdefghjklmnpqrstuvwxyz23456789abcdefgh"}}) {
    auto key = unlock_account_key(email, "Tr0ub4dor&3xyz", sk, container);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(*key == account_key);
  }
}

TEST_F(Unlock, WrongCredentialsAllFailInTheUnwrap) {
  const std::string unwrap_error = "Failed to unwrap account key (wrong password?): AEAD operation failed";
  // One credential is wrong at a time but still well formed, so no earlier check notices. It
  // yields a different master unlock key, and the unwrap fails with one text that does not tell
  // which was wrong.
  EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "Tr0ub4dor&3xy", kSecretKey, container)), unwrap_error);
  EXPECT_EQ(error_of(unlock_account_key("rob@example.com", "Tr0ub4dor&3xyz", kSecretKey, container)), unwrap_error);
  EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "Tr0ub4dor&3xyz",
                                        "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGJ", container)),
            unwrap_error);
}

TEST_F(Unlock, WrongCredentialsAreTheirOwnKindAndContainerFaultsAreNot) {
  auto wrong = unlock_account_key("bob@example.com", "Tr0ub4dor&3xy", kSecretKey, container);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_credentials);
  auto bad_salt = container;
  bad_salt.muk_salt = "not base64";
  auto fault = unlock_account_key("bob@example.com", "Tr0ub4dor&3xyz", kSecretKey, bad_salt);
  ASSERT_FALSE(fault);
  EXPECT_NE(fault.error().kind(), ErrorKind::wrong_credentials);
}

TEST_F(Unlock, ContainerFaultsAreReportedBeforeAnyWork) {
  // The password is wrong throughout this test, so had the unwrap been reached, the error would be
  // the wrong-password one.
  EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "pw", "ABCDE", container)),
            "Secret Key deve ter 40 caracteres (8 grupos de 5)");
  auto bad_salt = container;
  bad_salt.muk_salt = "not base64";
  EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "pw", kSecretKey, bad_salt)),
            "Invalid muk_salt encoding: Invalid byte 32, offset 3.");
  // A hostile container asking for 4 GiB or a thousand passes is refused
  // before Argon2 allocates or runs.
  auto greedy = container;
  greedy.kdf_params = {0xFFFFFFFF, 3, 4};
  EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "pw", kSecretKey, greedy)),
            "Failed to create KDF parameters: memory cost is too large");
  // 65536 is an accepted memory cost, so this case reaches the limit on passes.
  greedy.kdf_params = {65536, 1000, 4};
  EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "pw", kSecretKey, greedy)),
            "Failed to create KDF parameters: time cost is too large");
}

// Fields too long for what they hold are refused by their text's length,
// before they are decoded: a 40 MiB salt never reaches the derivation (where
// it would end as "wrong password?"), a 40 MiB nonce text is never decoded.
TEST_F(Unlock, OverlongSaltAndNonceTextsAreRefusedByTheirLength) {
  // 40 MiB is 41943040 characters, which would decode to three quarters of that, 31457280 bytes:
  // the length in the nonce error is worked out from the text. In the same way 68 characters give
  // 51. At 64 characters the text is decoded, so the bad last byte is reported instead.
  const std::string huge(40u << 20, 'A');
  const std::string not_base64(40u << 20, '%');
  // An allowed length but not the salt the container was made with, so it passes the limit, is
  // derived from, and fails in the unwrap.
  const std::string largest_salt = base64_encode(Bytes(kMaxMukSaltSize, 1));
  struct Case {
    std::string_view what;
    std::string salt, wrap_nonce, error;
  } cases[] = {
      {"40 MiB salt", huge, container.wrap_nonce, "Failed to derive key: salt is too long"},
      {"one byte past the largest salt", base64_encode(Bytes(kMaxMukSaltSize + 1, 1)), container.wrap_nonce,
       "Failed to derive key: salt is too long"},
      {"the largest salt", largest_salt, container.wrap_nonce,
       "Failed to unwrap account key (wrong password?): AEAD operation failed"},
      {"40 MiB nonce", container.muk_salt, huge, "Invalid nonce length: expected 12, got 31457280"},
      {"40 MiB of no base64", container.muk_salt, not_base64, "Invalid nonce length: expected 12, got 31457280"},
      {"68 characters", container.muk_salt, std::string(68, 'A'), "Invalid nonce length: expected 12, got 51"},
      {"64 characters, decoded", container.muk_salt, std::string(63, 'A') + "%",
       "Invalid wrap nonce: Invalid byte 37, offset 63."},
  };
  for (const Case& c : cases) {
    auto hostile = container;
    hostile.muk_salt = c.salt;
    hostile.wrap_nonce = c.wrap_nonce;
    EXPECT_EQ(error_of(unlock_account_key("bob@example.com", "Tr0ub4dor&3xyz", kSecretKey, hostile)), c.error)
        << c.what;
  }
}

}  // namespace
}  // namespace pemberdax::crypto
