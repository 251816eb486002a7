// Opening the vault file, end to end and piece by piece, against what each
// step cannot avoid, as ratios from the same run:
// - unlock (read the file, derive, unwrap, decrypt, read the document,
//   normalise) of 1,000 and 10,000 entries and of the largest vault the
//   ciphertext limit admits, against the key derivation alone, each pair
//   timed back to back (the vault read is freed outside the timing: the
//   session keeps it);
// - reading the 10,000-entry container (mostly two long base64 texts)
//   against one memchr pass over the same bytes;
// - strict base64 decoding of its ciphertext against OpenSSL's
//   EVP_DecodeBlock on the same text.
// Vaults are the realistic kind: history, passkeys, attachments,
// environments.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "documents.hpp"
#include "paired.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace pemberdax;
namespace fs = std::filesystem;

constexpr std::string_view kEmail = "bench@example.com";
constexpr std::string_view kPassword = "Bench-Password-42!";
constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";

const bench::FixedClock g_clock;

// One account with its vault file on disk.
struct Account {
  bench::ScratchDir dir;
  fs::path path = dir.path() / "vault.db";
  crypto::NewVaultMaterial made;
  std::string file_bytes;
  std::size_t plaintext_bytes = 0;
  bool ok = false;

  explicit Account(model::Vault v) {
    v = storage::normalize_vault(std::move(v), g_clock);
    WipedText text;
    model::write_vault_json(v, text);
    plaintext_bytes = text.size();
    auto m = crypto::create_vault_container(kEmail, kPassword, kSecretKey, std::move(v));
    if (!m || dir.path().empty()) return;
    made = std::move(*m);
    ok = static_cast<bool>(storage::write_vault_file_atomic(path, made.container));
    if (auto bytes = storage::read_vault_file_bytes(path)) file_bytes = std::move(*bytes);
  }
};

// The most entries whose document stays within the ciphertext limit.
model::Vault largest_admitted_vault() {
  model::Vault v = bench::LoginVaultMaker(51).full_vault(24'000);
  for (;;) {
    v = storage::normalize_vault(std::move(v), g_clock);
    WipedText text;
    model::write_vault_json(v, text);
    if (text.size() + crypto::kTagSize <= crypto::kMaxCiphertextSize) return v;
    // Trim about as many entries as the excess holds, at least one.
    const std::size_t excess = text.size() + crypto::kTagSize - crypto::kMaxCiphertextSize;
    const std::size_t per_entry = text.size() / v.entries.size();
    const std::size_t drop = std::min(v.entries.size() - 1, excess / per_entry + 1);
    v.entries.resize(v.entries.size() - drop);
  }
}

Account& account(std::size_t entries) {
  static Account small(bench::LoginVaultMaker(41).full_vault(1'000));
  static Account medium(bench::LoginVaultMaker(42).full_vault(10'000));
  static Account largest(largest_admitted_vault());
  return entries == 1'000 ? small : entries == 10'000 ? medium : largest;
}

void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// Read the file, get the account key from it, decrypt and read the vault:
// one unlock per round. The unlocked vault stays with the session, so
// freeing it is no part of the timing.
template <class KeyOf>
void unlock_rounds(benchmark::State& state, const Account& a, KeyOf key_of) {
  for (auto _ : state) {
    auto c = storage::read_vault_file(a.path);
    if (!c) return state.SkipWithError(c.error().message().c_str());
    auto key = key_of(*c);
    if (!key) return state.SkipWithError(key.error().message().c_str());
    auto v = storage::decrypt_vault(*c, *key, g_clock);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v->entries.data());
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
}

void ours_unlock(benchmark::State& state) {
  Account& a = account(static_cast<std::size_t>(state.range(0)));
  if (!a.ok) return state.SkipWithError("no vault");
  unlock_rounds(state, a, [](const model::EncryptedVaultContainer& c) {
    return crypto::unlock_account_key(kEmail, kPassword, kSecretKey, c);
  });
  state.counters["entries"] = static_cast<double>(a.made.vault.entries.size());
  state.counters["plaintext_bytes"] = static_cast<double>(a.plaintext_bytes);
}

// The unlock's own work beyond the derivation (the key derived once,
// before the timing): where its ratio to the derivation comes from.
void ours_unlock_after_kdf(benchmark::State& state) {
  Account& a = account(static_cast<std::size_t>(state.range(0)));
  const auto salt = crypto::decode_b64_field(a.made.container.muk_salt, "muk_salt");
  if (!a.ok || !salt) return state.SkipWithError("no vault");
  const auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, *salt, a.made.container.kdf_params);
  if (!muk) return state.SkipWithError("no key");
  unlock_rounds(state, a, [&](const model::EncryptedVaultContainer& c) {
    return crypto::unwrap_account_key(c.wrapped_account_key, c.wrap_nonce, *muk);
  });
}

void floor_derive_key(benchmark::State& state) {
  const Account& a = account(10'000);
  const auto salt = crypto::decode_b64_field(a.made.container.muk_salt, "muk_salt");
  if (!a.ok || !salt) return state.SkipWithError("no vault");
  for (auto _ : state) {
    auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, *salt, a.made.container.kdf_params);
    benchmark::DoNotOptimize(muk->data());
  }
}

// Unlock and key derivation timed back to back in one loop, their order
// swapped every pair, so a change in the machine's load falls on both
// sides of each ratio; the median of the per-pair ratios is the figure
// (medians taken at different moments can swing below 1).
void pair_unlock_over_derivation(benchmark::State& state) {
  Account& a = account(static_cast<std::size_t>(state.range(0)));
  const auto salt = crypto::decode_b64_field(a.made.container.muk_salt, "muk_salt");
  if (!a.ok || !salt) return state.SkipWithError("no vault");
  using clock = std::chrono::steady_clock;
  auto derive = [&] {
    const auto start = clock::now();
    auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, *salt, a.made.container.kdf_params);
    benchmark::DoNotOptimize(muk->data());
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  auto unlock = [&]() -> double {
    const auto start = clock::now();
    auto c = storage::read_vault_file(a.path);
    if (!c) return -1;
    auto key = crypto::unlock_account_key(kEmail, kPassword, kSecretKey, *c);
    if (!key) return -1;
    auto v = storage::decrypt_vault(*c, *key, g_clock);
    if (!v) return -1;
    benchmark::DoNotOptimize(v->entries.data());
    const double took = std::chrono::duration<double>(clock::now() - start).count();
    v = {};  // the session keeps it: freeing is no part of the unlock
    return took;
  };
  std::vector<double> ratios, derivations;
  for (auto _ : state) {
    const bool unlock_first = ratios.size() % 2 == 1;
    const double u1 = unlock_first ? unlock() : 0;
    const double d = derive();
    const double u = unlock_first ? u1 : unlock();
    if (u < 0) return state.SkipWithError("unlock failed");
    ratios.push_back(u / d);
    derivations.push_back(d);
  }
  const bench::Spread r = bench::spread_of(ratios);
  const bench::Spread d = bench::spread_of(derivations);
  state.counters["ratio"] = r.median;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_max"] = r.max;
  // The derivation's own time, so a busy run can be told apart.
  state.counters["derive_ms"] = d.median * 1000;
  state.counters["derive_min_ms"] = d.min * 1000;
  state.counters["pairs"] = static_cast<double>(ratios.size());
}

void ours_read_container(benchmark::State& state) {
  const Account& a = account(10'000);
  for (auto _ : state) {
    auto c = model::encrypted_vault_container_from_slice(a.file_bytes);
    if (!c) return state.SkipWithError(c.error().text().c_str());
    benchmark::DoNotOptimize(c->ciphertext.data());
  }
  set_bytes(state, a.file_bytes.size());
}

void floor_memchr_container(benchmark::State& state) {
  const Account& a = account(10'000);
  for (auto _ : state) {
    // A byte the file never holds: memchr reads all of it.
    const void* p = std::memchr(a.file_bytes.data(), '\0', a.file_bytes.size());
    benchmark::DoNotOptimize(p);
  }
  set_bytes(state, a.file_bytes.size());
}

void ours_base64_decode(benchmark::State& state) {
  const std::string& text = account(10'000).made.container.ciphertext;
  for (auto _ : state) {
    auto bytes = crypto::base64_decode(text);
    if (!bytes) return state.SkipWithError(bytes.error().message().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  set_bytes(state, text.size());
}

void peer_evp_decode_block(benchmark::State& state) {
  const std::string& text = account(10'000).made.container.ciphertext;
  for (auto _ : state) {
    // Its own output buffer each time, as ours allocates one.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return state.SkipWithError("EVP_DecodeBlock refused the text");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, text.size());
}

}  // namespace

BENCHMARK(ours_unlock)->Arg(1'000)->Arg(10'000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pair_unlock_over_derivation)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(ours_unlock_after_kdf)->Arg(10'000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor_derive_key)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_read_container)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_memchr_container)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_base64_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_evp_decode_block)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Built before the first timing; each must open, or the figures are off.
  for (std::size_t n : {std::size_t{1'000}, std::size_t{10'000}, std::size_t{0}}) {
    const Account& a = account(n);
    if (!a.ok) {
      std::fprintf(stderr, "cannot make the %zu-entry vault file\n", n);
      return EXIT_FAILURE;
    }
    std::fprintf(stderr,
                 "vault file: %zu entries, %zu passkeys, %zu attachments, %zu environments, %zu bytes of JSON, %zu "
                 "bytes on disk\n",
                 a.made.vault.entries.size(), a.made.vault.stored_passkeys.size(), a.made.vault.attachment_refs.size(),
                 a.made.vault.environments.size(), a.plaintext_bytes, a.file_bytes.size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
