// Peak memory of one read or write, in a process of its own so nothing else
// has touched the heap high-water mark. Two figures: live heap bytes counted
// at malloc (every allocation of ours and RapidJSON's goes through it), and
// the growth of the resident-set high-water mark (getrusage) over the
// process as it stood with the input loaded.
//
//   memory_bench write-docs DIR            writes DIR/vault.json, DIR/generic.json
//   memory_bench MODE FILE                 one figure line for MODE on FILE
// MODE: ours-read-vault peer-read-vault ours-write-vault peer-write-vault
//       ours-read-json peer-read-json, and on DIR/vault.db (10,000 entries)
//       ours-unlock (all but the key derivation) and ours-save (after one
//       change), both as resident-set growth per plaintext byte

#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "documents.hpp"
#include "paired.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/stamps.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

// ---- counting heap ----------------------------------------------------------

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Atomic: the save checks its new container on a thread of its own.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p) {
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}
void uncount(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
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
  std::size_t live = g_live.load();
  long rss = maxrss_kib();
  Mark() { g_peak = g_live.load(); }
};

void report(std::string_view mode, std::size_t input, const Mark& m) {
  const double heap = static_cast<double>(g_peak.load() - m.live);
  const double rss = static_cast<double>(maxrss_kib() - m.rss) * 1024.0;
  std::printf(
      "%.*s input_bytes=%zu heap_peak_bytes=%.0f heap_per_input_byte=%.3f rss_growth_bytes=%.0f "
      "rss_per_input_byte=%.3f\n",
      static_cast<int>(mode.size()), mode.data(), input, heap, heap / static_cast<double>(input), rss,
      rss / static_cast<double>(input));
}

// The resident-set high-water mark can be set back to the current size
// (Linux 4.0 on), so a figure leaves out what came before it, the key
// derivation's 64 MiB among it (status_kib: paired.hpp).
using bench::status_kib;
// Heap the process freed but kept would be reused without showing in the
// resident set; it goes back to the system before the mark.
struct RssMark {
  long rss;
  std::size_t live;
  RssMark() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    rss = status_kib("VmRSS");
    live = g_live.load();
    g_peak = live;
  }
};
// Both high-water marks as they stand when the measured work is done;
// whatever runs afterwards (sizing the plaintext for the ratio) is left out.
struct RssFigure {
  double heap;
  double rss;
  explicit RssFigure(const RssMark& m)
      : heap(static_cast<double>(g_peak.load() - m.live)),
        rss(static_cast<double>(status_kib("VmHWM") - m.rss) * 1024.0) {}
};
void report_rss(std::string_view mode, std::size_t plaintext, const RssFigure& f) {
  std::printf(
      "%.*s plaintext_bytes=%zu heap_peak_bytes=%.0f heap_per_plaintext_byte=%.3f rss_growth_bytes=%.0f "
      "rss_per_plaintext_byte=%.3f\n",
      static_cast<int>(mode.size()), mode.data(), plaintext, f.heap, f.heap / static_cast<double>(plaintext), f.rss,
      f.rss / static_cast<double>(plaintext));
}

constexpr std::string_view kEmail = "bench@example.com";
constexpr std::string_view kPassword = "Bench-Password-42!";
constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";
const bench::FixedClock g_clock;

bool write_vault_file(const std::string& path, std::size_t entries) {
  model::Vault v = storage::normalize_vault(bench::LoginVaultMaker(61).full_vault(entries), g_clock);
  auto made = crypto::create_vault_container(kEmail, kPassword, kSecretKey, std::move(v));
  return made && storage::write_vault_file_atomic(path, made->container);
}

std::size_t plaintext_size(const model::Vault& v) {
  WipedText text;
  model::write_vault_json(v, text);
  return text.size();
}

// Unlock without the derivation: read the file, unwrap, decrypt, read the
// document, normalise. The vault is still alive when the figure is taken;
// its size as plaintext is measured after.
int unlock_figure(std::string_view mode, const char* path) {
  auto first = storage::read_vault_file(path);
  if (!first) return 1;
  auto salt = crypto::decode_b64_field(first->muk_salt, "muk_salt");
  if (!salt) return 1;
  auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, *salt, first->kdf_params);
  if (!muk) return 1;
  first = {};
  RssMark m;
  auto c = storage::read_vault_file(path);
  if (!c) return 1;
  auto key = crypto::unwrap_account_key(c->wrapped_account_key, c->wrap_nonce, *muk);
  if (!key) return 1;
  auto v = storage::decrypt_vault(*c, *key, g_clock);
  if (!v) return 1;
  const RssFigure figure(m);
  const std::size_t plain = plaintext_size(*v);
  report_rss(mode, plain, figure);
  return plain > 0 ? 0 : 1;
}

// A save after one change of the unlocked vault: stamp, encrypt, checked
// save.
int save_figure(std::string_view mode, const char* path) {
  auto c = storage::read_vault_file(path);
  if (!c) return 1;
  auto key = crypto::unlock_account_key(kEmail, kPassword, kSecretKey, *c);
  if (!key) return 1;
  auto v = storage::decrypt_vault(*c, *key, g_clock);
  if (!v) return 1;
  const model::Vault saved = *v;
  const std::size_t plain = plaintext_size(*v);
  v->entries[v->entries.size() / 2].password = "changed-password";
  v->entries[v->entries.size() / 2].updated_at = DateTime{bench::kLoginVaultNow.seconds + 1, 0};
  RssMark m;
  model::stamp_changed_records(v->entries, &saved.entries, "desktop-a", g_clock);
  auto payload = storage::encrypt_vault(*v, *key, crypto::system_random(), g_clock, crypto::document_size_hint(*c));
  if (!payload) return 1;
  // As the commit builds it: the old container's members, not its ciphertext.
  model::EncryptedVaultContainer next = storage::container_without_ciphertext(*c);
  next.nonce = std::move(payload->nonce);
  next.ciphertext = std::move(payload->ciphertext);
  auto done = storage::save_local_vault_checked(path, *c, next, storage::SaveMarkerMode::MarkBeforeWrite, *key);
  report_rss(mode, plain, RssFigure(m));
  return done ? 0 : 1;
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
        write_file(dir + "/generic.json", bench::make_json_document(bench::kJsonDocumentBytes)) &&
        write_vault_file(dir + "/vault.db", 10'000);
    return ok ? 0 : 1;
  }

  if (mode == "ours-unlock") return unlock_figure(mode, argv[2]);
  if (mode == "ours-save") return save_figure(mode, argv[2]);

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
