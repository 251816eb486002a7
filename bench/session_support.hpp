#pragma once

// What the benchmarks of the session and the command table share: a session
// without any stored secret (no_secrets.hpp) and the command table over it,
// a vault file of the program's key costs, and a reporter that keeps each
// benchmark's median real time for the ratios they print.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "no_secrets.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/session/services.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "scratch_dir.hpp"

namespace pemberdax::bench {

inline constexpr std::string_view kBenchEmail = "bench@example.com";
inline constexpr std::string_view kBenchPassword = "Bench-Password-42!";
inline constexpr std::string_view kBenchSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";

// The command table over a session of its own, as the program builds them.
struct CommandTable {
  app::NullEventSink events;
  app::NullWindowControl windows;
  NoSecrets secrets;
  session::Session session{session::SessionServices{.events = events, .secrets = secrets}};
  commands::Services services{{events, windows}, &session};
  commands::Dispatcher dispatcher{services};
};

// `vault`, normalised, in a new container under the program's key costs and
// written to a scratch folder's vault file; `ok` once it is there.
struct VaultOnDisk {
  ScratchDir dir;
  std::filesystem::path path = dir.path() / "vault.db";
  crypto::NewVaultMaterial made;
  bool ok = false;

  explicit VaultOnDisk(model::Vault vault) {
    auto m = crypto::create_vault_container(kBenchEmail, kBenchPassword, kBenchSecretKey,
                                            storage::normalize_vault(std::move(vault)));
    if (!m || dir.path().empty()) return;
    made = std::move(*m);
    ok = static_cast<bool>(storage::write_vault_file_atomic(path, made.container));
  }
};

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((median || r.run_type == Run::RT_Iteration) && !r.error_occurred) {
        const std::string name = r.run_name.function_name;
        if (median || !seconds.contains(name)) seconds[name] = r.GetAdjustedRealTime();
      }
    }
  }
};

// What a commit cannot avoid: `vault` encrypted afresh and saved over the
// file that holds `current`, checked, with the marker; `current` follows.
inline Result<void> checked_save(const std::filesystem::path& path, model::EncryptedVaultContainer& current,
                                 const model::Vault& vault, const crypto::AccountKey& key) {
  auto payload = PDX_TRY(storage::encrypt_vault(vault, key));
  model::EncryptedVaultContainer next = current;
  next.nonce = std::move(payload.nonce);
  next.ciphertext = std::move(payload.ciphertext);
  PDX_TRY_VOID(storage::save_local_vault_checked(path, current, next, storage::SaveMarkerMode::MarkBeforeWrite, key));
  current = std::move(next);
  return {};
}

}  // namespace pemberdax::bench
