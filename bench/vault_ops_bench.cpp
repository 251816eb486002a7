// Whole-vault operations on vaults as people keep them:
// - the weak-password scan and the security audit over 10,000 entries
//   (no peer: run-all prints the time per entry);
// - the merge of two diverged copies at 10,000 and at 100,000 entries
//   (run-all prints how the time grows);
// - saving a 10,000-entry vault (history, passkeys, attachments,
//   environments) after one change, end to end (stamp, normalise, write the
//   document, encrypt, checked save), against the least any save does:
//   encrypting the same plaintext, then the crash-safe write of the same
//   file bytes (temporary file, write, fsync, rename, folder fsync);
// - the checked save alone of a copy encrypted before the timing, against
//   that crash-safe write alone.
// Both saves write and flush the sync-pending marker first, as every save
// of the program's commit does (the marker stays until a sync clears it).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "documents.hpp"
#include "floors.hpp"
#include "pemberdax/audit/security_audit.hpp"
#include "pemberdax/audit/weak_scan.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/storage/merge.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "pemberdax/testing/random.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace pemberdax;
namespace fs = std::filesystem;

constexpr std::size_t kAuditEntries = 10'000;
constexpr std::size_t kSaveEntries = 10'000;

const bench::FixedClock g_clock;

const model::Vault& audit_vault() {
  static const model::Vault v = bench::LoginVaultMaker(21).vault(kAuditEntries);
  return v;
}

const bench::MergePair& merge_pair(std::size_t entries) {
  static const bench::MergePair small = bench::make_merge_pair(10'000);
  static const bench::MergePair large = bench::make_merge_pair(100'000);
  return entries == 10'000 ? small : large;
}

void ours_scan_weak_passwords(benchmark::State& state) {
  const model::Vault& v = audit_vault();
  SeededRandom rng(1);
  for (auto _ : state) {
    auto findings = audit::scan_weak_passwords(v, g_clock, rng);
    benchmark::DoNotOptimize(findings.data());
  }
  state.counters["entries"] = static_cast<double>(v.entries.size());
}

void ours_run_security_audit(benchmark::State& state) {
  const model::Vault& v = audit_vault();
  SeededRandom rng(1);
  for (auto _ : state) {
    auto summary = audit::run_security_audit(v, g_clock, rng);
    benchmark::DoNotOptimize(summary.score);
  }
  state.counters["entries"] = static_cast<double>(v.entries.size());
}

void ours_merge_vaults(benchmark::State& state) {
  const bench::MergePair& p = merge_pair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The copies are the caller's, not the merge's.
    state.PauseTiming();
    model::Vault local = p.local;
    model::Vault remote = p.remote;
    state.ResumeTiming();
    model::Vault merged = storage::merge_vaults(std::move(local), std::move(remote), g_clock);
    benchmark::DoNotOptimize(merged.entries.data());
    state.PauseTiming();
    { model::Vault gone = std::move(merged); }  // freeing is not the merge's either
    state.ResumeTiming();
  }
}

// ---- saving ---------------------------------------------------------------

using bench::ScratchDir;

struct SaveFixture {
  model::Vault vault = storage::normalize_vault(bench::LoginVaultMaker(31).full_vault(kSaveEntries), g_clock);
  crypto::AccountKey key;
  model::EncryptedVaultContainer base;  // everything but nonce and ciphertext
  SeededRandom rng{9};

  SaveFixture() {
    key = crypto::random_block<crypto::AccountKey>(rng);
    const auto muk = crypto::random_block<crypto::MasterUnlockKey>(rng);
    auto wrapped = crypto::wrap_account_key(key, muk, rng);
    base.account_id = new_uuid_v4(rng);
    base.muk_salt = crypto::generate_muk_salt(rng);
    if (wrapped) {
      base.wrapped_account_key = wrapped->wrapped_account_key;
      base.wrap_nonce = wrapped->wrap_nonce;
    }
    base.kdf_params = crypto::kDefaultKdfParams;
  }

  // What every save starts with: the document under a fresh nonce.
  Result<model::EncryptedVaultContainer> encrypt() {
    crypto::EncryptedPayload p = PDX_TRY(storage::encrypt_vault(vault, key, rng, g_clock));
    model::EncryptedVaultContainer c = base;
    c.nonce = std::move(p.nonce);
    c.ciphertext = std::move(p.ciphertext);
    return c;
  }
};

SaveFixture& save_fixture() {
  static SaveFixture f;
  return f;
}

void ours_checked_save(benchmark::State& state) {
  SaveFixture& f = save_fixture();
  ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  auto current = f.encrypt();
  if (dir.path().empty() || !current || !storage::write_vault_file_atomic(path, *current)) {
    state.SkipWithError("cannot write the first vault file");
    return;
  }
  for (auto _ : state) {
    // Encrypting is the floor's business and the commit's, not the save's.
    state.PauseTiming();
    auto next = f.encrypt();
    state.ResumeTiming();
    if (!next) {
      state.SkipWithError(next.error().message().c_str());
      break;
    }
    if (auto saved =
            storage::save_local_vault_checked(path, *current, *next, storage::SaveMarkerMode::MarkBeforeWrite, f.key);
        !saved) {
      state.SkipWithError(saved.error().message().c_str());
      break;
    }
    state.PauseTiming();
    current = std::move(next);
    state.ResumeTiming();
  }
}

// What a person's save does: one entry changed, the changed records
// stamped against the vault as last saved, then encrypted and stored.
void ours_save_after_one_change(benchmark::State& state) {
  SaveFixture& f = save_fixture();
  ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  auto expected = f.encrypt();
  if (dir.path().empty() || !expected || !storage::write_vault_file_atomic(path, *expected)) {
    state.SkipWithError("cannot write the first vault file");
    return;
  }
  model::Vault current = f.vault;
  model::Vault saved = f.vault;  // as last written
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t i = (round * 7919) % current.entries.size();
    model::VaultEntry& e = current.entries[i];
    e.password = "changed-password-" + std::to_string(round);
    e.updated_at = DateTime{bench::kLoginVaultNow.seconds + static_cast<std::int64_t>(round) + 1, 0};
    model::stamp_changed_records(current.entries, &saved.entries, "desktop-a", g_clock);
    // As the commit does: normalised, and compared with the vault as last
    // saved (an unchanged vault is not written).
    current = storage::normalize_vault(std::move(current), g_clock);
    if (current == saved) {
      state.SkipWithError("the change was lost");
      break;
    }
    // Sized from the container as last saved, as the commit sizes it.
    auto payload = storage::encrypt_vault(current, f.key, f.rng, g_clock, crypto::document_size_hint(*expected));
    if (!payload) {
      state.SkipWithError(payload.error().message().c_str());
      break;
    }
    model::EncryptedVaultContainer next = f.base;
    next.nonce = std::move(payload->nonce);
    next.ciphertext = std::move(payload->ciphertext);
    if (auto done =
            storage::save_local_vault_checked(path, *expected, next, storage::SaveMarkerMode::MarkBeforeWrite, f.key);
        !done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    state.PauseTiming();
    *expected = std::move(next);
    saved.entries[i] = e;
    ++round;
    state.ResumeTiming();
  }
}

void floor_encrypt_crash_safe_write(benchmark::State& state) {
  SaveFixture& f = save_fixture();
  ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  WipedText plain;
  model::write_vault_json(f.vault, plain);
  for (auto _ : state) {
    if (!bench::encrypt_and_write(path, {plain.data(), plain.size()}, f.base, f.key, f.rng)) {
      state.SkipWithError("cannot encrypt or write the vault file");
      break;
    }
  }
}

void floor_crash_safe_write(benchmark::State& state) {
  SaveFixture& f = save_fixture();
  ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  for (auto _ : state) {
    state.PauseTiming();
    auto next = f.encrypt();
    std::string text;
    if (next) model::write_vault_container_pretty(*next, text);
    state.ResumeTiming();
    if (!next || !bench::crash_safe_write(path, text)) {
      state.SkipWithError("cannot write the vault file");
      break;
    }
  }
}

}  // namespace

BENCHMARK(ours_scan_weak_passwords)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_run_security_audit)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_merge_vaults)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_checked_save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_save_after_one_change)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor_encrypt_crash_safe_write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor_crash_safe_write)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Built before the first timing; the figures are meaningless if the audit
  // finds nothing or the merge loses entries.
  const auto findings = audit::scan_weak_passwords(audit_vault(), g_clock, system_random());
  std::fprintf(stderr, "audit vault: %zu entries, %zu findings\n", audit_vault().entries.size(), findings.size());
  for (std::size_t n : {std::size_t{10'000}, std::size_t{100'000}}) {
    const bench::MergePair& p = merge_pair(n);
    const model::Vault merged = storage::merge_vaults(p.local, p.remote, g_clock);
    const std::size_t expected = n + 2 * (n / 20);
    std::fprintf(stderr, "merge: %zu + %zu entries -> %zu\n", p.local.entries.size(), p.remote.entries.size(),
                 merged.entries.size());
    if (findings.empty() || merged.entries.size() != expected) {
      std::fprintf(stderr, "benchmark inputs are off\n");
      return EXIT_FAILURE;
    }
  }
  {
    auto c = save_fixture().encrypt();
    if (!c) {
      std::fprintf(stderr, "save: %s\n", c.error().message().c_str());
      return EXIT_FAILURE;
    }
    std::string text;
    model::write_vault_container_pretty(*c, text);
    std::fprintf(stderr, "save: vault file of %zu bytes\n", text.size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
