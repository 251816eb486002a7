#pragma once

// What the benchmarks of the session and the command table share: a session
// without any stored secret (no_secrets.hpp), and a reporter that keeps each
// benchmark's median real time for the ratios they print.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "no_secrets.hpp"
#include "pemberdax/session/services.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::bench {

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
