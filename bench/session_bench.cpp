// The session's two hot paths against what they cannot avoid, as ratios
// from the same run:
// - unlocking a 10,000-entry vault (read the file, derive, unwrap, decrypt,
//   read the document, normalise, store) against the key derivation alone;
// - committing one new entry to that vault (copy, stamp, normalise,
//   encrypt, checked save with the marker, adopt) against the core's
//   checked save of the same vault freshly encrypted.
// Goals: unlock within 1.10x the derivation, commit within 1.2x the save.
// Two more figures say where the unlock's time beyond the derivation goes:
// decrypting and reading the document (normalised), and one copy of it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "documents.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "scratch_dir.hpp"
#include "session_support.hpp"

namespace {

using namespace pemberdax;
namespace fs = std::filesystem;

constexpr std::size_t kEntries = 10'000;
constexpr std::string_view kEmail = "bench@example.com";
constexpr std::string_view kPassword = "Bench-Password-42!";
constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";

struct Fixture {
  bench::ScratchDir dir;
  fs::path path = dir.path() / "vault.db";
  crypto::NewVaultMaterial made;
  bool ok = false;

  Fixture() {
    model::Vault v = storage::normalize_vault(bench::LoginVaultMaker(41).vault(kEntries));
    auto m = crypto::create_vault_container(kEmail, kPassword, kSecretKey, std::move(v));
    if (!m || dir.path().empty()) return;
    made = std::move(*m);
    ok = static_cast<bool>(storage::write_vault_file_atomic(path, made.container));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void kdf_alone(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto salt = crypto::decode_b64_field(f.made.container.muk_salt, "muk_salt");
  if (!f.ok || !salt) return state.SkipWithError("no vault");
  for (auto _ : state) {
    auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, *salt, f.made.container.kdf_params);
    benchmark::DoNotOptimize(muk->data());
  }
}

void session_unlock(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("no vault");
  app::NullEventSink events;
  bench::NoSecrets secrets;
  session::Session s(session::SessionServices{.events = events, .secrets = secrets});
  for (auto _ : state) {
    auto v = session::unlock_vault_cmd(s, f.path, kEmail, kPassword, kSecretKey);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v->entries.data());
  }
}

void decrypt_document(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto v = storage::decrypt_vault(f.made.container, f.made.account_key);
    benchmark::DoNotOptimize(v->entries.data());
  }
}
void copy_vault(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    model::Vault v = f.made.vault;
    benchmark::DoNotOptimize(v.entries.data());
  }
}

void core_checked_save(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("no vault");
  bench::ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  model::EncryptedVaultContainer current = f.made.container;
  if (!storage::write_vault_file_atomic(path, current)) return state.SkipWithError("cannot write");
  for (auto _ : state) {
    if (auto saved = bench::checked_save(path, current, f.made.vault, f.made.account_key); !saved)
      return state.SkipWithError(saved.error().message().c_str());
  }
}

void session_commit_one_entry(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("no vault");
  bench::ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  if (!storage::write_vault_file_atomic(path, f.made.container)) return state.SkipWithError("cannot write");
  app::NullEventSink events;
  bench::NoSecrets secrets;
  session::Session s(session::SessionServices{.events = events, .secrets = secrets});
  {
    auto g = s.lock();
    session::SessionState& st = g->state();
    st.vault_path = path;
    st.vault_container = f.made.container;
    st.vault_key.emplace(f.made.account_key);
    st.vault.emplace(f.made.vault);
    st.email = std::string(kEmail);
  }
  int n = 0;
  for (auto _ : state) {
    auto g = s.lock();
    auto r = session::commit_change(*g, [&](model::Vault& v) -> Result<void> {
      v.entries.push_back(storage::new_vault_entry("bench " + std::to_string(n++), std::string("me"), std::string("pw"),
                                                   std::nullopt, std::nullopt, "Login"));
      return {};
    });
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
}

}  // namespace

BENCHMARK(kdf_alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(session_unlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decrypt_document)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(copy_vault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(core_checked_save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(session_commit_one_entry)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fixture().ok) {
    std::fprintf(stderr, "cannot make the %zu-entry vault\n", kEntries);
    return EXIT_FAILURE;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* floor, double goal) {
    if (!reporter.seconds.contains(ours) || !reporter.seconds.contains(floor)) return;
    const double r = reporter.seconds[ours] / reporter.seconds[floor];
    std::printf("%s / %s = %.3f (goal %.2f)\n", ours, floor, r, goal);
  };
  ratio("session_unlock", "kdf_alone", 1.10);
  ratio("session_commit_one_entry", "core_checked_save", 1.2);
  benchmark::Shutdown();
  return 0;
}
