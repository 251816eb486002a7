/*
 * Checks that a vault document survives being turned into JSON, encrypted and read back, and that
 * a newly created container opens with the credentials it was made from. The first tests use a
 * bare account key; the last goes the whole way from e-mail, password and Secret Key through
 * unlock_account_key to the decrypted document. Seeded generators make the random values
 * repeatable.
 */
#include "pemberdax/crypto/vault_encryption.hpp"

#include <gtest/gtest.h>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::bytes_of;
using testing::error_of;

using testing::kSecretKey;

model::Vault sample_vault() {
  model::Vault v;
  v.vaults.push_back(model::default_vault_info());
  model::VaultEntry e;
  e.id = "e1";
  e.vault_id = "personal";
  e.name = "Bank";
  e.password = "hunter2";
  e.category = "Login";
  v.entries.push_back(e);
  return v;
}

TEST(VaultDocument, RoundTripsAndNeverRepeatsANonce) {
  SeededRandom rng(31);
  const AccountKey key = generate_account_key(rng);
  const model::Vault vault = sample_vault();
  auto a = encrypt_vault_document(vault, key, rng);
  auto b = encrypt_vault_document(vault, key, rng);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  auto back = decrypt_vault_document(a->ciphertext, a->nonce, key);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, vault);
  // The plaintext is exactly the compact JSON of the document.
  auto plain = decrypt_vault_bytes(a->ciphertext, a->nonce, key);
  EXPECT_EQ(as_text(*plain), model::to_json_text(vault));
}

TEST(VaultDocument, AnAuthenticPlaintextThatIsNoVaultFailsToParse) {
  SeededRandom rng(32);
  const AccountKey key = generate_account_key(rng);
  for (std::string_view text : {"", "[1,2", "{\"vaults\": 5}"}) {
    // Sealed under the right key, so the tag verifies and the failure comes from the parser:
    // "[1,2" is cut short, and in the third text "vaults" is a number.
    auto sealed = encrypt_vault_bytes(bytes_of(text), key, rng);
    const std::string err = error_of(decrypt_vault_document(sealed->ciphertext, sealed->nonce, key));
    // rfind at position 0 tests for the prefix, which leaves the parser's own wording free.
    EXPECT_EQ(err.rfind("Failed to parse decrypted vault data: ", 0), 0u) << err;
  }
  auto sealed = encrypt_vault_bytes(bytes_of("{}"), key, rng);
  EXPECT_EQ(error_of(decrypt_vault_document(sealed->ciphertext, sealed->nonce, AccountKey())),
            "Decryption failed (likely incorrect credentials): AEAD operation failed");
}

TEST(VaultContainer, NewContainerUnlocksWithItsCredentials) {
  SeededRandom rng(33);
  const model::Vault doc = sample_vault();
  auto made = create_vault_container("Carol@Example.com", "Sup3r secret pw!", kSecretKey, doc, rng);
  ASSERT_TRUE(made) << made.error().message();
  const auto& c = made->container;
  EXPECT_EQ(c.account_id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the version digit.
  EXPECT_EQ(c.account_id[14], '4');
  EXPECT_EQ(c.muk_salt.size(), 24u);
  // 64 base64 characters hold 48 bytes: the 32-byte account key and its 16-byte tag.
  EXPECT_EQ(c.wrapped_account_key.size(), 64u);
  EXPECT_EQ(c.wrap_nonce.size(), 16u);
  EXPECT_EQ(c.nonce.size(), 16u);
  EXPECT_EQ(c.kdf_params, (model::KdfParams{65536, 3, 4}));
  EXPECT_EQ(c.server_revision, 0u);
  EXPECT_EQ(made->vault, doc);

  // Different capitals and a trailing space still unlock, since the e-mail is normalised on both
  // sides.
  auto key = unlock_account_key("carol@example.com ", "Sup3r secret pw!", kSecretKey, c);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(*key == made->account_key);
  auto vault = decrypt_vault_document(c.ciphertext, c.nonce, *key);
  ASSERT_TRUE(vault);
  EXPECT_EQ(*vault, doc);

  EXPECT_EQ(error_of(create_vault_container("a@b.c", "pw", "ABC", doc, rng)),
            "Secret Key deve ter 40 caracteres (8 grupos de 5)");
}

}  // namespace
}  // namespace pemberdax::crypto
