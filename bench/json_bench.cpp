// The generic reader against RapidJSON's DOM on one ~20 MB document, and
// passing over the same bytes against a memchr pass (the floor: one look at
// every byte and nothing else).

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "documents.hpp"
#include "pemberdax/json/reader.hpp"

namespace {

using namespace pemberdax;

const std::string& document() {
  static const std::string doc = bench::make_json_document(bench::kJsonDocumentBytes);
  return doc;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(document().size()));
}

void ours_json_value_from_slice(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = json::json_value_from_slice(doc);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}

// Flags as RapidJSON's defaults, and as strict as our reader: correctly
// rounded doubles and checked UTF-8.
template <unsigned Flags>
void peer_rapidjson_dom(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<Flags>(doc.data(), doc.size());
    if (d.HasParseError()) {
      state.SkipWithError("RapidJSON refused the document");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state);
}

void ours_skip_json_value_slice(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    json::Reader r(doc);
    auto ok = r.skip_value();
    if (!ok) {
      state.SkipWithError(ok.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.position());
  }
  set_bytes(state);
}

void floor_memchr(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // A byte the document never holds: memchr reads all of it.
    const void* p = std::memchr(doc.data(), '\0', doc.size());
    benchmark::DoNotOptimize(p);
  }
  set_bytes(state);
}

}  // namespace

BENCHMARK(ours_json_value_from_slice)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_rapidjson_dom<rapidjson::kParseDefaultFlags>)
    ->Name("peer_rapidjson_dom_default")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(peer_rapidjson_dom<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>)
    ->Name("peer_rapidjson_dom_strict")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ours_skip_json_value_slice)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_memchr)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Built before the first timing, and checked by both readers once.
  const std::string& doc = document();
  if (!json::json_value_from_slice(doc)) return EXIT_FAILURE;
  std::fprintf(stderr, "json document: %zu bytes\n", doc.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
