#pragma once

// What the benchmarks of the session and the command table share: a session
// without any stored secret, and a reporter that keeps each benchmark's
// median real time for the ratios they print.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/session/services.hpp"

namespace pemberdax::bench {

class NoSecrets final : public session::DeviceSecrets {
 public:
  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view) override {
    return std::optional<SecretString>{};
  }
  Result<void> store_secret_key(std::string_view, std::string_view) override { return {}; }
  Result<std::string> load_or_create_device_id(std::string_view) override { return std::string("bench-device"); }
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

}  // namespace pemberdax::bench
