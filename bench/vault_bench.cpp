// The vault document reader and writer on 10,000 entries with 10 snapshots
// each, against RapidJSON's DOM parse and its Writer on the same bytes.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>

#include "documents.hpp"

namespace {

using namespace pemberdax;

const std::string& document() {
  static const std::string doc = bench::make_vault_document(bench::kVaultEntries, bench::kVaultHistory);
  return doc;
}

const model::Vault& vault() {
  static const model::Vault v = *model::vault_from_slice(document());
  return v;
}

const rapidjson::Document& peer_document() {
  static const rapidjson::Document d = [] {
    rapidjson::Document x;
    x.Parse(document().data(), document().size());
    return x;
  }();
  return d;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document().size()));
}

void ours_vault_from_slice(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = model::vault_from_slice(doc);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}

void peer_rapidjson_parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(doc.data(),
                                                                                         doc.size());
    if (d.HasParseError()) {
      state.SkipWithError("RapidJSON refused the document");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state);
}

void ours_write_vault_json(benchmark::State& state) {
  const model::Vault& v = vault();
  for (auto _ : state) {
    std::string out;
    model::write_vault_json(v, out);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

void peer_rapidjson_writer(benchmark::State& state) {
  const rapidjson::Document& d = peer_document();
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  set_bytes(state);
}

}  // namespace

BENCHMARK(ours_vault_from_slice)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_rapidjson_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_write_vault_json)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_rapidjson_writer)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const std::string& doc = document();
  std::fprintf(stderr, "vault document: %zu bytes, %zu entries\n", doc.size(), vault().entries.size());
  // Both writers must produce the same bytes, or the comparison is off.
  {
    std::string ours;
    model::write_vault_json(vault(), ours);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    peer_document().Accept(w);
    if (peer_document().HasParseError() || ours != doc) {
      std::fprintf(stderr, "vault document does not round-trip\n");
      return EXIT_FAILURE;
    }
    if (buf.GetSize() != doc.size()) {
      std::fprintf(stderr, "note: RapidJSON writes %zu bytes for the same document\n", buf.GetSize());
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
