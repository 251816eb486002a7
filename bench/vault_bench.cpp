// The vault document reader and writer on 10,000 entries with 10 snapshots
// each, against RapidJSON's DOM parse and its Writer on the same bytes, and
// the typed reading against simdjson's on-demand parser filling the same
// structs (both with the result freed inside the timing and without).

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

#include "documents.hpp"

namespace {

using namespace pemberdax;

// Built on the first call and kept, so the readers and writers all work on one text; main asks for
// it before the benchmarks start, which keeps its making out of their times.
const std::string& document() {
  static const std::string doc = bench::make_vault_document(bench::kVaultEntries, bench::kVaultHistory);
  return doc;
}

// Read back from document() instead of being made separately, so the writer benchmark starts from
// exactly what the reader yields for those bytes.
const model::Vault& vault() {
  static const model::Vault v = *model::vault_from_slice(document());
  return v;
}

// The DOM that the RapidJSON writer walks. A parse error stays recorded in it, and main looks for
// one before any benchmark runs.
const rapidjson::Document& peer_document() {
  static const rapidjson::Document d = [] {
    rapidjson::Document x;
    x.Parse(document().data(), document().size());
    return x;
  }();
  return d;
}

// ---- the simdjson peer: the same records, the same date-time parser ----

namespace sj = simdjson::ondemand;

// Leaves the enclosing function or lambda with false on any simdjson error, so it fits only where
// bool is returned. The do/while makes it one statement, which lets it stand in an if/else branch.
#define SJ_TRY(expr)                               \
  do {                                             \
    if ((expr) != simdjson::SUCCESS) return false; \
  } while (0)

// get_string gives a view into the parser's own buffer, which the next document overwrites; the
// copy into `out` lets the record outlive it. A null or a number is refused.
bool sj_string(sj::value v, std::string& out) {
  std::string_view s;
  SJ_TRY(v.get_string().get(s));
  out.assign(s);
  return true;
}
// Calls fn(key, value) for each member of an object, in text order.
template <class Fn>
bool sj_each_member(sj::value v, Fn fn) {
  sj::object o;
  SJ_TRY(v.get_object().get(o));
  // The parser only moves forward. A value that fn leaves unread is skipped at the next step, so a
  // callback ignores an unknown key just by returning true. An error met while stepping surfaces
  // when the key is taken.
  for (auto f : o) {
    std::string_view k;
    SJ_TRY(f.unescaped_key().get(k));
    if (!fn(k, f.value())) return false;
  }
  return true;
}

// null reads as absent; anything else through `read`.
template <class T, class Read>
bool sj_nullable(sj::value v, std::optional<T>& out, Read read) {
  bool null = false;
  SJ_TRY(v.is_null().get(null));
  if (null) {
    out.reset();
    return true;
  }
  // emplace() makes a fresh value for `read` to fill, so "url":"" gives an empty string that is
  // present, while "url":null gives none. If `read` fails the half-filled value stays, but the
  // false travels up and the whole document is refused.
  return read(v, out.emplace());
}
bool sj_opt_string(sj::value v, std::optional<std::string>& out) { return sj_nullable(v, out, sj_string); }
// Parses straight from the view, without a string in between; text that is no valid date-time
// refuses the document.
bool sj_time(sj::value v, DateTime& out) {
  std::string_view s;
  SJ_TRY(v.get_string().get(s));
  auto t = parse_rfc3339(s);
  if (!t) return false;
  out = *t;
  return true;
}
bool sj_opt_time(sj::value v, std::optional<DateTime>& out) { return sj_nullable(v, out, sj_time); }
// Fills `out` in place, so a member absent from the text keeps the value it had. A negative
// counter fails get_uint64 and ends the walk.
bool sj_stamp(sj::value v, model::CausalStamp& out) {
  return sj_each_member(v, [&](std::string_view k, sj::value x) {
    if (k == "counter") {
      SJ_TRY(x.get_uint64().get(out.counter));
    } else if (k == "replica_id") {
      if (!sj_string(x, out.replica_id)) return false;
    }
    return true;
  });
}
bool sj_identity_fields(sj::value v, model::IdentityFields& id) {
  return sj_each_member(v, [&](std::string_view k, sj::value x) {
    // Picks the target field first, so that a single call reads whichever it is; an unknown key
    // leaves the pointer null and counts as success.
    std::optional<std::string>* m = k == "full_name"     ? &id.full_name
                                    : k == "email"       ? &id.email
                                    : k == "phone"       ? &id.phone
                                    : k == "document_id" ? &id.document_id
                                    : k == "address"     ? &id.address
                                                         : nullptr;
    return !m || sj_opt_string(x, *m);
  });
}
bool sj_identity(sj::value v, std::optional<model::IdentityFields>& out) {
  return sj_nullable(v, out, sj_identity_fields);
}
// The members an entry and its snapshots share.
template <class R>
bool sj_common(std::string_view k, sj::value v, R& r, bool& known) {
  // `known` is separate from the result because there are three outcomes: false is a failed read,
  // true with `known` set means the value was consumed, and true with it cleared means `v` is
  // still unread and the caller may try its own keys on it.
  known = true;
  if (k == "name") return sj_string(v, r.name);
  if (k == "username") return sj_opt_string(v, r.username);
  if (k == "password") return sj_opt_string(v, r.password);
  if (k == "secret_key") return sj_opt_string(v, r.secret_key);
  if (k == "totp_secret") return sj_opt_string(v, r.totp_secret);
  if (k == "url") return sj_opt_string(v, r.url);
  if (k == "notes") return sj_opt_string(v, r.notes);
  if (k == "category") return sj_string(v, r.category);
  if (k == "favorite") return v.get_bool().get(r.favorite) == simdjson::SUCCESS;
  if (k == "identity") return sj_identity(v, r.identity);
  known = false;
  return true;
}
bool sj_snapshot(sj::value v, model::EntrySnapshot& s) {
  return sj_each_member(v, [&](std::string_view k, sj::value x) {
    bool known = false;
    if (!sj_common(k, x, s, known)) return false;
    if (!known && k == "timestamp" && !sj_time(x, s.timestamp)) return false;
    return true;
  });
}
bool sj_entry(sj::value v, model::VaultEntry& e) {
  return sj_each_member(v, [&](std::string_view k, sj::value x) {
    bool known = false;
    if (!sj_common(k, x, e, known)) return false;
    // The shared members end here: their value is already consumed and must not be read a second
    // time.
    if (known) return true;
    bool ok = true;
    if (k == "id")
      ok = sj_string(x, e.id);
    else if (k == "vault_id")
      ok = sj_opt_string(x, e.vault_id);
    else if (k == "updated_at")
      ok = sj_time(x, e.updated_at);
    else if (k == "version")
      ok = sj_stamp(x, e.version);
    else if (k == "deleted_at")
      ok = sj_opt_time(x, e.deleted_at);
    else if (k == "shared_by")
      ok = sj_opt_string(x, e.shared_by);
    else if (k == "history") {
      // Snapshots are appended and filled where they lie, in text order, with no temporary to
      // move. A null history is no array and fails.
      sj::array a;
      SJ_TRY(x.get_array().get(a));
      for (auto item : a) {
        sj::value snapshot;
        SJ_TRY(item.get(snapshot));
        if (!sj_snapshot(snapshot, e.history.emplace_back())) return false;
      }
    }
    return ok;
  });
}
bool sj_info(sj::value v, model::VaultInfo& i) {
  return sj_each_member(v, [&](std::string_view k, sj::value x) {
    bool ok = true;
    if (k == "id")
      ok = sj_string(x, i.id);
    else if (k == "name")
      ok = sj_string(x, i.name);
    else if (k == "kind") {
      std::string_view kind;
      // A kind that is not a string fails through `ok`. A string outside the three names, say
      // "home", is accepted and becomes personal.
      ok = x.get_string().get(kind) == simdjson::SUCCESS;
      i.kind = kind == "work"     ? model::EnvironmentKind::work
               : kind == "dev"    ? model::EnvironmentKind::dev
               : kind == "custom" ? model::EnvironmentKind::custom
                                  : model::EnvironmentKind::personal;
    } else if (k == "updated_at")
      ok = sj_time(x, i.updated_at);
    else if (k == "version")
      ok = sj_stamp(x, i.version);
    else if (k == "deleted_at")
      ok = sj_opt_time(x, i.deleted_at);
    return ok;
  });
}
// Appends to `v`, so the caller passes an empty vault. The parser may be reused between calls,
// since the records hold copies of their text; the padded string is needed because simdjson reads
// in blocks that may run past the last byte.
bool sj_vault(sj::parser& parser, const simdjson::padded_string& doc, model::Vault& v) {
  sj::document d;
  SJ_TRY(parser.iterate(doc).get(d));
  sj::object o;
  SJ_TRY(d.get_object().get(o));
  for (auto f : o) {
    std::string_view k;
    SJ_TRY(f.unescaped_key().get(k));
    const bool entries = k == "entries";
    // Other top-level members are passed over unread.
    if (!entries && k != "vaults") continue;
    sj::array a;
    SJ_TRY(f.value().get_array().get(a));
    for (auto item : a) {
      sj::value x;
      SJ_TRY(item.get(x));
      if (entries ? !sj_entry(x, v.entries.emplace_back()) : !sj_info(x, v.vaults.emplace_back())) return false;
    }
  }
  return true;
}

// A copy of the same text with simdjson's spare bytes behind it. size() leaves those out, so the
// byte counts stay comparable.
const simdjson::padded_string& padded_document() {
  static const simdjson::padded_string p(document());
  return p;
}

// Called after the loop, when the iteration count is final. Writers are also counted by
// document().size(), so throughputs rank just as the times do: 3 iterations over 20 MB count as 60
// MB for either side.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(document().size()));
}

void ours_vault_from_slice(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = model::vault_from_slice(doc);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    // The vault is destroyed at the end of each pass with the clock running, so this figure
    // includes freeing it.
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}

void ours_vault_from_slice_kept(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = model::vault_from_slice(doc);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = {};  // freeing is not the reading
    state.ResumeTiming();
  }
  set_bytes(state);
}

template <bool Kept>
void peer_simdjson_ondemand(benchmark::State& state) {
  // Kept across iterations so that its buffers are allocated once and then reused; the vault is
  // new each time because sj_vault appends.
  sj::parser parser;
  const simdjson::padded_string& doc = padded_document();
  for (auto _ : state) {
    model::Vault v;
    if (!sj_vault(parser, doc, v)) {
      state.SkipWithError("simdjson refused the document");
      break;
    }
    benchmark::DoNotOptimize(v);
    // Without Kept, the vault is freed at the closing brace inside the timing, to match
    // ours_vault_from_slice; with it, the match is ours_vault_from_slice_kept.
    if constexpr (Kept) {
      state.PauseTiming();
      v = {};
      state.ResumeTiming();
    }
  }
  set_bytes(state);
}

void peer_rapidjson_parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    rapidjson::Document d;
    // By default RapidJSON neither checks the encoding of strings nor converts each double with
    // full precision; the flags ask for both. The DOM is built and freed inside the timing.
    d.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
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
    // A new string each pass, so growing the output is part of the time, as it is with the peer's
    // new StringBuffer.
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
BENCHMARK(ours_vault_from_slice_kept)->Unit(benchmark::kMillisecond);
// Named by hand so that the report shows plain names instead of the template argument.
BENCHMARK(peer_simdjson_ondemand<false>)->Name("peer_simdjson_ondemand")->Unit(benchmark::kMillisecond);
BENCHMARK(peer_simdjson_ondemand<true>)->Name("peer_simdjson_ondemand_kept")->Unit(benchmark::kMillisecond);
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
    // The simdjson peer must fill the very same records.
    sj::parser parser;
    model::Vault peer;
    // Compares whole vaults, since a peer that skipped a field would look faster than it is.
    if (!sj_vault(parser, padded_document(), peer) || peer != vault()) {
      std::fprintf(stderr, "the simdjson reader does not read the same vault\n");
      return EXIT_FAILURE;
    }
    // A different length is only reported and does not stop the run.
    if (buf.GetSize() != doc.size()) {
      std::fprintf(stderr, "note: RapidJSON writes %zu bytes for the same document\n", buf.GetSize());
    }
  }
  // Initialize takes the library's own flags out of argv, so whatever is left is unknown and ends
  // the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
