// The page's vault view on 20,000 entries with 5 snapshots each: writing it
// against a memcpy of the same bytes (the floor), and reading it back by the
// page's rules, from a parsed value (the generic reader) and straight from
// its text (as the save command reads it), against RapidJSON's DOM parse of
// the same bytes. Then the save command's argument as the dispatcher reads it, on
// 10,000 realistic entries (a locked session answers at once, after wiping
// the vault it was given), against the core's typed read of the same vault
// text and the same wipe (the peer). The ratios of one run are printed
// first; the registered benchmarks follow.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "documents.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/session/session.hpp"
#include "session_support.hpp"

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

// As the save command now reads it: straight from the text.
bool read_view_text() {
  json::Reader r(text());
  auto vault = forms::read_page_text<model::Vault>(r);
  benchmark::DoNotOptimize(vault);
  return vault.has_value() && r.end_document().has_value();
}

bool rapidjson_dom() {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(text().data(), text().size());
  benchmark::DoNotOptimize(d);
  return !d.HasParseError();
}

// ---- the save command's argument, 10,000 realistic entries ----

constexpr std::size_t kSaveEntries = 10'000;

const std::string& save_view_text() {
  static const std::string t =
      forms::vault_view_json(forms::vault_view_from_vault(bench::LoginVaultMaker(41).vault(kSaveEntries)));
  return t;
}

const std::string& save_args() {
  static const std::string t = "{\"vault\":" + save_view_text() + "}";
  return t;
}

bench::CommandTable& locked() {
  static bench::CommandTable s;
  return s;
}

bool dispatch_save_args() {
  auto a = locked().dispatcher.invoke("save_vault_cmd", save_args());
  return a && !a->resolved && a->json == "\"Vault is locked\"";
}

bool typed_read_save_text() {
  auto vault = model::vault_from_slice(save_view_text());
  if (!vault) return false;
  model::wipe_record(*vault);
  benchmark::DoNotOptimize(vault->entries.data());
  return true;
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
BENCHMARK(run<read_view_text>)->Name("ours_read_vault_view_text")->Unit(benchmark::kMillisecond);
BENCHMARK(run<rapidjson_dom>)->Name("peer_rapidjson_dom")->Unit(benchmark::kMillisecond);
BENCHMARK(run<dispatch_save_args>)->Name("ours_dispatch_save_vault_args")->Unit(benchmark::kMillisecond);
BENCHMARK(run<typed_read_save_text>)->Name("peer_typed_read_save_vault")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::fprintf(stderr, "vault view: %zu bytes, %zu entries with %zu snapshots\n", text().size(), kEntries, kHistory);
  const auto [write, copy] = best_pair(write_view, copy_bytes, 7);
  const auto [read, peer] = best_pair(read_view, rapidjson_dom, 7);
  std::fprintf(stderr, "write_vault_view %.1f ms, memcpy %.1f ms: %.2fx the floor's time\n", write * 1e3, copy * 1e3,
               write / copy);
  std::fprintf(stderr, "read the view %.1f ms, RapidJSON DOM %.1f ms: %.2fx RapidJSON's speed\n", read * 1e3,
               peer * 1e3, peer / read);
  const auto [read_text, peer_again] = best_pair(read_view_text, rapidjson_dom, 7);
  std::fprintf(stderr, "read the view from its text %.1f ms, RapidJSON DOM %.1f ms: %.2fx RapidJSON's speed\n",
               read_text * 1e3, peer_again * 1e3, peer_again / read_text);
  std::fprintf(stderr, "save argument: %zu bytes, %zu realistic entries\n", save_args().size(), kSaveEntries);
  const auto [save, typed] = best_pair(dispatch_save_args, typed_read_save_text, 7);
  std::fprintf(stderr, "save_vault_cmd argument read %.1f ms, typed read %.1f ms: %.2fx the typed read's time\n",
               save * 1e3, typed * 1e3, save / typed);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
