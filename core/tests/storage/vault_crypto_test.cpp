// What a save encrypts is the normalised vault, whether or not the vault
// handed over still needed a repair (one that needs none is encrypted
// without a copy).

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace pemberdax::storage {
namespace {

using namespace testing;

// Each case damages a sound vault in one way, encrypts it, decrypts the payload and expects
// exactly what normalize_vault gives for the same input. The first case changes nothing and covers
// the path without a copy.
TEST(EncryptVault, StoresTheNormalisedVaultWhateverRepairItNeeds) {
  SeededRandom rng(3);
  const FixedClock clock(at(1'700'000'900));
  const crypto::AccountKey key = crypto::generate_account_key(rng);
  // Needs no repair as built: it has the personal record, every vault id is set and nothing is
  // deleted. A case therefore triggers just the one repair it names, and the secrets are there to
  // be stripped once a deletion time is set.
  const auto base = [] {
    model::Vault v = vault_named("base");
    model::StoredPasskey p;
    p.id = "p1";
    p.vault_id = "personal";
    p.private_key_material = "pk";
    v.stored_passkeys.push_back(p);
    model::AttachmentRef a;
    a.id = "a1";
    a.vault_id = "personal";
    a.encryption_key_material = "key";
    v.attachment_refs.push_back(a);
    model::Environment env;
    env.id = "env1";
    env.variables.push_back({"TOKEN", model::EnvironmentValue{SecretString("s3cret")}, true});
    v.environments.push_back(env);
    return v;
  };
  const std::pair<const char*, std::function<void(model::Vault&)>> cases[] = {
      {"nothing to repair", [](model::Vault&) {}},
      {"no personal vault record", [](model::Vault& v) { v.vaults.clear(); }},
      {"entry without vault id", [](model::Vault& v) { v.entries[0].vault_id.reset(); }},
      {"entry with empty vault id", [](model::Vault& v) { v.entries[0].vault_id = ""; }},
      {"passkey without vault id", [](model::Vault& v) { v.stored_passkeys[0].vault_id.reset(); }},
      {"deleted passkey with its key", [](model::Vault& v) { v.stored_passkeys[0].deleted_at = at(5); }},
      {"attachment with empty vault id", [](model::Vault& v) { v.attachment_refs[0].vault_id = ""; }},
      {"deleted attachment with its key", [](model::Vault& v) { v.attachment_refs[0].deleted_at = at(5); }},
      {"deleted environment with variables", [](model::Vault& v) { v.environments[0].deleted_at = at(5); }},
      {"legacy recipient pin",
       [](model::Vault& v) {
         // The pin has no trust decisions and an untrimmed, mixed-case email, so both must be
         // brought into merged form.
         model::RecipientKeyPin pin;
         pin.user_id = 3;
         pin.email = " Bob@Example.COM ";
         pin.public_key = "k";
         pin.fingerprint = "f";
         v.recipient_key_pins.push_back(pin);
       }},
  };
  for (const auto& [name, change] : cases) {
    model::Vault v = base();
    change(v);
    // Kept because it serves twice: to show that encrypting leaves the caller's vault alone, and
    // as the input for the expected result.
    const model::Vault before = v;
    auto payload = encrypt_vault(v, key, rng, clock);
    ASSERT_TRUE(payload) << name;
    EXPECT_EQ(v, before) << name << ": the caller's vault changed";
    auto stored = crypto::decrypt_vault_document(payload->ciphertext, payload->nonce, key);
    ASSERT_TRUE(stored) << name;
    // Must use the clock given to encrypt_vault: where the personal record is missing, the added
    // one takes its updated_at from the clock, and another reading would make the two vaults
    // differ.
    EXPECT_EQ(*stored, normalize_vault(before, clock)) << name;
  }
}

}  // namespace
}  // namespace pemberdax::storage
