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
// Each ratio is taken pair by pair (the two sides back to back, their order
// swapped every pair) and printed with its spread.
//
//   session_bench [PAIRS]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "documents.hpp"
#include "paired.hpp"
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
constexpr std::string_view kEmail = bench::kBenchEmail;
constexpr std::string_view kPassword = bench::kBenchPassword;
constexpr std::string_view kSecretKey = bench::kBenchSecretKey;

using Fixture = bench::VaultOnDisk;

Fixture& fixture() {
  static Fixture f(bench::LoginVaultMaker(41).vault(kEntries));
  return f;
}

// Each figure's work as one timed call; false when it failed.
struct Work {
  Fixture& f;
  crypto::SecretBytes salt;
  app::NullEventSink events;
  bench::NoSecrets secrets;
  session::Session unlocking{session::SessionServices{.events = events, .secrets = secrets}};
  session::Session committing{session::SessionServices{.events = events, .secrets = secrets}};
  bench::ScratchDir save_dir;
  bench::ScratchDir commit_dir;
  fs::path save_path = save_dir.path() / "vault.db";
  fs::path commit_path = commit_dir.path() / "vault.db";
  model::EncryptedVaultContainer saved;
  int added = 0;

  explicit Work(Fixture& fixture) : f(fixture), saved(fixture.made.container) {}

  bool ready() {
    auto s = crypto::decode_b64_field(f.made.container.muk_salt, "muk_salt");
    if (!s || !storage::write_vault_file_atomic(save_path, saved) ||
        !storage::write_vault_file_atomic(commit_path, f.made.container))
      return false;
    salt = std::move(*s);
    auto g = committing.lock();
    session::SessionState& st = g->state();
    st.vault_path = commit_path;
    st.vault_container = f.made.container;
    st.vault_key.emplace(f.made.account_key);
    st.vault.emplace(f.made.vault);
    st.email = std::string(kEmail);
    return true;
  }

  bool derive() {
    auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, salt, f.made.container.kdf_params);
    if (!muk) return false;
    benchmark::DoNotOptimize(muk->data());
    return true;
  }
  bool unlock() {
    auto v = session::unlock_vault_cmd(unlocking, f.path, kEmail, kPassword, kSecretKey);
    if (!v) std::fprintf(stderr, "unlock: %s\n", v.error().message().c_str());
    return static_cast<bool>(v);
  }
  bool decrypt() {
    auto v = storage::decrypt_vault(f.made.container, f.made.account_key);
    return static_cast<bool>(v);
  }
  bool copy() {
    model::Vault v = f.made.vault;
    benchmark::DoNotOptimize(v.entries.data());
    return true;
  }
  bool core_save() {
    return static_cast<bool>(bench::checked_save(save_path, saved, f.made.vault, f.made.account_key));
  }
  bool commit() {
    auto g = committing.lock();
    auto r = session::commit_change(*g, [&](model::Vault& v) -> Result<void> {
      v.entries.push_back(storage::new_vault_entry("bench " + std::to_string(added++), std::string("me"),
                                                   std::string("pw"), std::nullopt, std::nullopt, "Login"));
      return {};
    });
    if (!r) std::fprintf(stderr, "commit: %s\n", r.error().message().c_str());
    return static_cast<bool>(r);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  Work w(fixture());
  if (!fixture().ok || !w.ready()) {
    std::fprintf(stderr, "cannot make the %zu-entry vault\n", kEntries);
    return EXIT_FAILURE;
  }
  std::printf("%s\n", bench::load_line().c_str());
  std::printf("%d pairs of each, timed back to back, order swapped every pair; median (min-max)\n", pairs);
  bool failed = false;
  auto timed = [&](auto member) { return [&w, member] { return bench::seconds_of([&] { return (w.*member)(); }); }; };
  const bench::Pairs unlock = bench::run_pairs(pairs, timed(&Work::unlock), timed(&Work::derive), &failed);
  const bench::Pairs commit = bench::run_pairs(pairs, timed(&Work::commit), timed(&Work::core_save), &failed);
  const bench::Pairs parts = bench::run_pairs(pairs, timed(&Work::decrypt), timed(&Work::copy), &failed);
  if (failed) return EXIT_FAILURE;
  bench::print_pairs("session unlock / derivation", 34, unlock, 1.10);
  const bench::Spread derivation = bench::spread_of(unlock.peer);
  std::printf("  %s\n", bench::derivation_note(derivation).c_str());
  bench::print_pairs("session commit / core checked save", 34, commit, 1.20);
  const double unlock_ratio = bench::spread_of(unlock.ratio).median;
  const double commit_ratio = bench::spread_of(commit.ratio).median;
  bench::print_goal("session unlock, 10,000 realistic entries (paired)", "1.10",
                    bench::spread_text(bench::spread_of(unlock.ratio)),
                    bench::derivation_comparable(derivation) ? bench::verdict(unlock_ratio, 1.10) : "not comparable",
                    "the key derivation alone");
  bench::print_goal("session commit of one changed entry (paired)", "1.20",
                    bench::spread_text(bench::spread_of(commit.ratio)), bench::verdict(commit_ratio, 1.20),
                    "the core's checked save of the same vault");
  std::printf(
      "where the unlock's time beyond the derivation goes: decrypt and read the document %s ms, one copy "
      "of it %s ms\n",
      bench::spread_text(bench::spread_of(parts.ours), 1000, 1).c_str(),
      bench::spread_text(bench::spread_of(parts.peer), 1000, 1).c_str());
  return 0;
}
