// The security tools of a 10,000-entry vault as the page reaches them (the
// scan and the advanced audit through the command table, each taking the
// session, the scan also merging and saving its findings) against the
// core's scan and audit alone, and against those plus the core's checked
// save of the same vault. Figures only: goal 1.10x the core alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "documents.hpp"
#include "paired.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/audit/security_audit.hpp"
#include "pemberdax/audit/weak_scan.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "scratch_dir.hpp"
#include "session_support.hpp"

namespace {

using namespace pemberdax;
namespace fs = std::filesystem;

// Printed by main when the fixture fails. The summary line there spells out "10,000 entries" as
// text, so a change here has to be made there too.
constexpr std::size_t kEntries = 10'000;
constexpr std::string_view kEmail = "bench@example.com";

// A vault with cheap key costs: the figures are about the scan, not the KDF.
struct Fixture {
  // Declared ahead of `path`, whose initializer reads it; members are initialised in declaration
  // order.
  bench::ScratchDir dir;
  fs::path path = dir.path() / "vault.db";
  crypto::AccountKey key;
  model::Vault vault;
  model::EncryptedVaultContainer container;
  // Stays false on the constructor's early return and when the file cannot be written. Main checks
  // it before it runs a benchmark.
  bool ok = false;

  Fixture() {
    RandomSource& rng = system_random();
    // Normalized before it is encrypted, so the vault in memory and the one inside the container
    // hold the same content.
    vault = storage::normalize_vault(bench::LoginVaultMaker(51).vault(kEntries));
    key = crypto::generate_account_key(rng);
    // The unlock key is random rather than derived from a password, so the KDF parameters set
    // below are only recorded in the container.
    const auto muk = crypto::random_block<crypto::MasterUnlockKey>(rng);
    auto wrapped = crypto::wrap_account_key(key, muk, rng);
    auto payload = storage::encrypt_vault(vault, key);
    if (!wrapped || !payload || dir.path().empty()) return;
    container.account_id = new_uuid_v4(rng);
    container.muk_salt = crypto::generate_muk_salt(rng);
    container.kdf_params = model::KdfParams{8, 1, 1};
    container.wrapped_account_key = wrapped->wrapped_account_key;
    container.wrap_nonce = wrapped->wrap_nonce;
    container.nonce = std::move(payload->nonce);
    container.ciphertext = std::move(payload->ciphertext);
    ok = static_cast<bool>(storage::write_vault_file_atomic(path, container));
  }
};

// Built on the first call and shared from then on. Main makes that call before the benchmarks run,
// so the key wrapping, encryption and file write stay out of the timings. Benchmarks that change a
// vault work on copies.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void core_scan_and_audit(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto findings = audit::scan_weak_passwords(f.vault);
    auto summary = audit::run_security_audit(f.vault);
    benchmark::DoNotOptimize(findings.data());
    benchmark::DoNotOptimize(summary.score);
  }
}

// What the scan command cannot avoid beyond the core: saving the vault.
void core_scan_audit_and_save(benchmark::State& state) {
  Fixture& f = fixture();
  bench::ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  // A copy to save from, because the fixture's container is also the starting point of the other
  // benchmarks.
  model::EncryptedVaultContainer current = f.container;
  if (!storage::write_vault_file_atomic(path, current)) return state.SkipWithError("cannot write");
  for (auto _ : state) {
    // Copied anew in each iteration, so every scan starts from the fixture's findings and not from
    // those of the iteration before. The copy is inside the timed loop and counts towards this
    // figure.
    model::Vault v = f.vault;
    v.security_findings = audit::scan_weak_passwords(v);
    auto summary = audit::run_security_audit(v);
    benchmark::DoNotOptimize(summary.score);
    if (auto saved = bench::checked_save(path, current, v, f.key); !saved)
      return state.SkipWithError(saved.error().message().c_str());
  }
}

void commands_scan_and_audit(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("no vault");
  // A file of its own per run: the scan saves, so each run starts from the
  // container it hands the session.
  bench::ScratchDir dir;
  const fs::path path = dir.path() / "vault.db";
  if (!storage::write_vault_file_atomic(path, f.container)) return state.SkipWithError("cannot write");
  app::NullEventSink events;
  app::NullWindowControl windows;
  bench::NoSecrets secrets;
  // Declared after the sinks and the secrets it is given, so it is destroyed before them.
  session::Session s(session::SessionServices{.events = events, .secrets = secrets});
  {
    // The guard lives only in this block: the commands below take the session themselves and need
    // it released.
    auto g = s.lock();
    session::SessionState& st = g->state();
    st.vault_path = path;
    st.vault_container = f.container;
    st.vault_key.emplace(f.key);
    st.vault.emplace(f.vault);
    st.email = std::string(kEmail);
  }
  commands::Services services{{events, windows}, &s};
  const commands::Dispatcher table(services);
  for (auto _ : state) {
    // The session is not reset between iterations, so from the second one on the scan meets the
    // findings that the previous scan saved.
    auto scan = table.invoke("run_security_scan_cmd", R"({"vaultId":null})");
    auto audit = table.invoke("run_advanced_security_audit_cmd", R"({"vaultId":null})");
    // Two failures are told apart: an empty result has no JSON to show, so a fixed text is
    // reported, while an unresolved one reports its own JSON.
    if (!scan || !scan->resolved) return state.SkipWithError(scan ? scan->json.c_str() : "no scan row");
    if (!audit || !audit->resolved) return state.SkipWithError(audit ? audit->json.c_str() : "no audit row");
    benchmark::DoNotOptimize(scan->json.data());
    benchmark::DoNotOptimize(audit->json.data());
  }
}

}  // namespace

// Main looks the figures up by these function names, so a renamed function needs the same change
// in the strings there. Wall time is used so that waiting on the disk counts as well.
BENCHMARK(core_scan_and_audit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(core_scan_audit_and_save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(commands_scan_and_audit)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fixture().ok) {
    std::fprintf(stderr, "cannot make the %zu-entry vault\n", kEntries);
    return EXIT_FAILURE;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives -1 when either benchmark has no figure, for example because a filter on the command line
  // left it out. The check comes first because operator[] would insert a zero and the division
  // would use it. With 0.11 s against 0.10 s it prints 1.100.
  auto ratio = [&](const char* ours, const char* floor, const char* goal) {
    if (!reporter.seconds.contains(ours) || !reporter.seconds.contains(floor)) return -1.0;
    const double r = reporter.seconds[ours] / reporter.seconds[floor];
    std::printf("%s / %s = %.3f%s\n", ours, floor, r, goal);
    return r;
  };
  const double audit = ratio("commands_scan_and_audit", "core_scan_and_audit", " (goal 1.10)");
  // Printed for information only; the verdict and the exit status rest on the first ratio.
  ratio("commands_scan_and_audit", "core_scan_audit_and_save", "");
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.2f", audit);
  bench::print_goal("weak-password scan + security audit through the command table, 10,000 entries", "1.10",
                    audit < 0 ? "failed" : figure, audit < 0 ? "failed" : bench::verdict(audit, 1.10),
                    "the core's scan and audit alone");
  benchmark::Shutdown();
  return audit < 0 ? EXIT_FAILURE : 0;
}
