/*
 * Shared fixtures for the storage tests: a controllable clock, an account that can encrypt vaults,
 * and small helpers for opening vaults and reading file modes. TestAccount::make runs the real key
 * derivation and wrapping once and keeps the result in shell; seal then encrypts any number of
 * vaults under that one key. Setup failures throw, because these helpers return values and so
 * cannot use the fatal gtest assertions.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::storage::testing {

namespace fs = std::filesystem;

using pemberdax::testing::FixedClock;
using pemberdax::testing::TempDir;

// Each reading is one millisecond after the one before.
class SteppingClock final : public Clock {
 public:
  // The first reading returns start itself; only later ones are advanced.
  explicit SteppingClock(DateTime start) : t_(start) {}
  DateTime now() const override {
    const DateTime t = t_;
    t_.nanos += 1'000'000;
    // Carries into the seconds: 999'000'000 + 1'000'000 ns becomes 0 ns and one second more. One
    // subtraction is enough while start has nanos below a second.
    if (t_.nanos >= 1'000'000'000) t_.nanos -= 1'000'000'000, ++t_.seconds;
    return t;
  }

 private:
  // Mutable because now() is const yet advances the time. Access is not synchronised, so keep one
  // clock to one thread.
  mutable DateTime t_;
};

inline DateTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTime{seconds, nanos}; }

// One account with tiny Argon2 costs, so unlocking in a test is quick.
struct TestAccount {
  static constexpr std::string_view email = "owner@example.com";
  static constexpr std::string_view password = "correct horse battery staple";
  static constexpr std::string_view secret_key = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";
  // Memory 8, time 1, parallelism 1. Argon2 needs at least 8 KiB for each lane, so the memory cost
  // cannot go lower.
  static constexpr model::KdfParams kdf{8, 1, 1};

  crypto::AccountKey key;
  model::EncryptedVaultContainer shell;  // everything but nonce and ciphertext

  static TestAccount make(RandomSource& rng) {
    TestAccount a;
    a.key = crypto::generate_account_key(rng);
    a.shell.account_id = "acct-1";
    a.shell.kdf_params = kdf;
    const crypto::Bytes salt = crypto::generate_random_salt(rng);
    a.shell.muk_salt = crypto::base64_encode(salt);
    // Derived from the raw salt, while shell stores its base64 text. Salt and costs must be those
    // recorded in shell, or the password could not unlock the container again.
    auto muk = crypto::derive_master_unlock_key(email, password, secret_key, salt, kdf);
    if (!muk) throw std::runtime_error(muk.error().message());
    auto wrapped = crypto::wrap_account_key(a.key, *muk, rng);
    if (!wrapped) throw std::runtime_error(wrapped.error().message());
    a.shell.wrapped_account_key = wrapped->wrapped_account_key;
    a.shell.wrap_nonce = wrapped->wrap_nonce;
    return a;
  }

  model::EncryptedVaultContainer seal(const model::Vault& vault, RandomSource& rng,
                                      std::uint64_t server_revision = 0) const {
    auto payload = encrypt_vault(vault, key, rng);
    if (!payload) throw std::runtime_error(payload.error().message());
    // Copies the account's part and replaces only what belongs to this payload. Nonce and
    // ciphertext come from the same encryption and must stay together.
    model::EncryptedVaultContainer c = shell;
    c.nonce = payload->nonce;
    c.ciphertext = payload->ciphertext;
    c.server_revision = server_revision;
    return c;
  }
};

// A small vault whose one entry's name tells versions apart.
inline model::Vault vault_named(std::string name) {
  // Clock and seed are the same in each call, so two vaults from here differ only in the entry's
  // name, and even the entry ids match.
  FixedClock clock(at(1'700'000'000));
  SeededRandom rng(7);
  model::Vault v = new_empty_vault(clock);
  model::VaultEntry e =
      new_vault_entry(std::move(name), "user", "pw", std::nullopt, std::nullopt, "Login", RecordContext{clock, rng});
  v.entries.push_back(std::move(e));
  return v;
}

// The vault a container holds, read the way the unlock path reads it.
inline Result<model::Vault> open_vault(const model::EncryptedVaultContainer& c, const crypto::AccountKey& key) {
  return decrypt_vault(c, key);
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st;
  // Uses lstat, so a link reports its own mode, not its target's. Failure gives 0, which cannot be
  // mistaken for an expected mode such as 0600.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

}  // namespace pemberdax::storage::testing
