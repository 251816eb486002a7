// Peak memory of one read or write, in a process of its own so nothing else
// has touched the heap high-water mark. Two figures: live heap bytes counted
// at malloc (every allocation of ours and RapidJSON's goes through it), and
// the growth of the resident-set high-water mark (getrusage) over the
// process as it stood with the input loaded.
//
//   memory_bench write-docs DIR            writes DIR/vault.json, DIR/generic.json
//   memory_bench MODE FILE                 one figure line for MODE on FILE
// MODE: ours-read-vault peer-read-vault ours-write-vault peer-write-vault
//       ours-read-json peer-read-json

#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "documents.hpp"

// ---- counting heap ----------------------------------------------------------

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::size_t g_live = 0;
std::size_t g_peak = 0;

void* counted(void* p) {
  if (p) {
    g_live += malloc_usable_size(p);
    if (g_live > g_peak) g_peak = g_live;
  }
  return p;
}
void uncount(void* p) {
  if (p) g_live -= malloc_usable_size(p);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept { return counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t m) noexcept { return counted(__libc_calloc(n, m)); }
void* realloc(void* p, std::size_t n) noexcept {
  uncount(p);
  void* q = __libc_realloc(p, n);
  if (!q && n != 0 && p) {
    counted(p);  // the old block is still there
    return nullptr;
  }
  return counted(q);
}
void free(void* p) noexcept {
  uncount(p);
  __libc_free(p);
}
void* memalign(std::size_t a, std::size_t n) noexcept { return counted(__libc_memalign(a, n)); }
void* aligned_alloc(std::size_t a, std::size_t n) noexcept { return counted(__libc_memalign(a, n)); }
int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept {
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = counted(p);
  return 0;
}
}

// ---- figures --------------------------------------------------------------

namespace {

using namespace pemberdax;

long maxrss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

struct Mark {
  std::size_t live = g_live;
  long rss = maxrss_kib();
  Mark() { g_peak = g_live; }
};

void report(std::string_view mode, std::size_t input, const Mark& m) {
  const double heap = static_cast<double>(g_peak - m.live);
  const double rss = static_cast<double>(maxrss_kib() - m.rss) * 1024.0;
  std::printf("%.*s input_bytes=%zu heap_peak_bytes=%.0f heap_per_input_byte=%.3f rss_growth_bytes=%.0f "
              "rss_per_input_byte=%.3f\n",
              static_cast<int>(mode.size()), mode.data(), input, heap, heap / static_cast<double>(input), rss,
              rss / static_cast<double>(input));
}

constexpr unsigned kStrict = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write-docs DIR | MODE FILE\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "write-docs") {
    const std::string dir = argv[2];
    const bool ok =
        write_file(dir + "/vault.json", bench::make_vault_document(bench::kVaultEntries, bench::kVaultHistory)) &&
        write_file(dir + "/generic.json", bench::make_json_document(bench::kJsonDocumentBytes));
    return ok ? 0 : 1;
  }

  const std::string doc = read_file(argv[2]);
  if (doc.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  if (mode == "ours-read-vault" || mode == "ours-read-json") {
    Mark m;
    bool ok;
    if (mode == "ours-read-vault") {
      auto v = model::vault_from_slice(doc);
      ok = v.has_value();
      report(mode, doc.size(), m);
    } else {
      auto v = json::json_value_from_slice(doc);
      ok = v.has_value();
      report(mode, doc.size(), m);
    }
    return ok ? 0 : 1;
  }
  if (mode == "peer-read-vault" || mode == "peer-read-json") {
    Mark m;
    rapidjson::Document d;
    d.Parse<kStrict>(doc.data(), doc.size());
    report(mode, doc.size(), m);
    return d.HasParseError() ? 1 : 0;
  }
  if (mode == "ours-write-vault") {
    auto v = model::vault_from_slice(doc);
    if (!v) return 1;
    Mark m;
    std::string out;
    model::write_vault_json(*v, out);
    report(mode, doc.size(), m);
    return out == doc ? 0 : 1;
  }
  if (mode == "peer-write-vault") {
    rapidjson::Document d;
    d.Parse<kStrict>(doc.data(), doc.size());
    if (d.HasParseError()) return 1;
    Mark m;
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    report(mode, doc.size(), m);
    return buf.GetSize() > 0 ? 0 : 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
