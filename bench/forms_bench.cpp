// The page's vault view on 20,000 entries with 5 snapshots each: writing it
// against a memcpy of the same bytes (the floor), and reading it back as the
// save command does (parse the argument, read the vault by the page's
// rules) against RapidJSON's DOM parse of the same bytes. The ratios of one
// run are printed first; the registered benchmarks follow.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "documents.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"

namespace {

using namespace pemberdax;

constexpr std::size_t kEntries = 20'000;
constexpr std::size_t kHistory = 5;

const forms::VaultView& view() {
  static const forms::VaultView v = forms::vault_view_from_vault(bench::make_vault(kEntries, kHistory));
  return v;
}

const std::string& text() {
  static const std::string t = forms::vault_view_json(view());
  return t;
}

bool write_view() {
  std::string out;
  out.reserve(128);
  forms::write_vault_view(view(), out);
  benchmark::DoNotOptimize(out.data());
  return out.size() == text().size();
}

bool copy_bytes() {
  std::string out(text().size(), '\0');
  std::memcpy(out.data(), text().data(), text().size());
  benchmark::DoNotOptimize(out.data());
  return true;
}

bool read_view() {
  auto parsed = json::json_value_from_slice(text());
  if (!parsed) return false;
  auto vault = forms::vault_from_json_value(std::move(*parsed));
  benchmark::DoNotOptimize(vault);
  return vault.has_value();
}

bool rapidjson_dom() {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(text().data(), text().size());
  benchmark::DoNotOptimize(d);
  return !d.HasParseError();
}

template <bool (*F)()>
void run(benchmark::State& state) {
  for (auto _ : state) {
    if (!F()) {
      state.SkipWithError("failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text().size()));
}

// Best of `rounds`, in seconds; the two sides of a ratio alternate so a
// change in the machine's load falls on both.
std::pair<double, double> best_pair(bool (*a)(), bool (*b)(), int rounds) {
  double best_a = 1e9, best_b = 1e9;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!(side == 0 ? a : b)()) std::abort();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (side == 0 ? best_a : best_b) = std::min(side == 0 ? best_a : best_b, s);
    }
  }
  return {best_a, best_b};
}

}  // namespace

BENCHMARK(run<write_view>)->Name("ours_write_vault_view")->Unit(benchmark::kMillisecond);
BENCHMARK(run<copy_bytes>)->Name("floor_memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(run<read_view>)->Name("ours_read_vault_view")->Unit(benchmark::kMillisecond);
BENCHMARK(run<rapidjson_dom>)->Name("peer_rapidjson_dom")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::fprintf(stderr, "vault view: %zu bytes, %zu entries with %zu snapshots\n", text().size(), kEntries, kHistory);
  const auto [write, copy] = best_pair(write_view, copy_bytes, 7);
  const auto [read, peer] = best_pair(read_view, rapidjson_dom, 7);
  std::fprintf(stderr, "write_vault_view %.1f ms, memcpy %.1f ms: %.2fx the floor's time\n", write * 1e3, copy * 1e3,
               write / copy);
  std::fprintf(stderr, "read the view %.1f ms, RapidJSON DOM %.1f ms: %.2fx RapidJSON's speed\n", read * 1e3,
               peer * 1e3, peer / read);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
