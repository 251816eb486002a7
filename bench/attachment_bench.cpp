// The streaming attachment encryptor on a 1 GiB file (256 MiB with
// BENCH_QUICK=1) in 1 MiB chunks: file to file, file to /dev/null, and from
// the cache to nowhere. The peer figure (OpenSSL's own ChaCha20-Poly1305
// throughput) comes from `openssl speed` in run-all. The input lives in a
// temporary folder that is removed at the end.
//
//   attachment_bench [benchmark flags]     the throughput benchmarks
//   attachment_bench memory                one figure line: the peak resident
//                                          set of a child process that only
//                                          encrypts, and of one that does not
//   attachment_bench encrypt-once IN OUT   (the child)
//   attachment_bench idle                  (the child that does nothing)

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pemberdax/crypto/attachment.hpp"
#include "pemberdax/crypto/stream.hpp"
#include "pemberdax/testing/random.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace {

using namespace pemberdax;
namespace fs = std::filesystem;

std::uint64_t input_size() {
  const char* quick = std::getenv("BENCH_QUICK");
  return (quick && std::string_view(quick) == "1") ? (256ull << 20) : (1ull << 30);
}

using bench::ScratchDir;

// Bytes that do not repeat (xorshift), written in 1 MiB blocks.
bool write_input(const fs::path& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<std::uint64_t> block((1u << 20) / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (std::uint64_t left = size; ok && left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    ok = std::fwrite(block.data(), 1, n, f) == n;
    left -= n;
  }
  return std::fclose(f) == 0 && ok;
}

const crypto::AttachmentKey& key() {
  static const crypto::AttachmentKey k = [] {
    SeededRandom rng(3);
    return crypto::generate_attachment_key(rng);
  }();
  return k;
}

Result<std::string> encrypt_file(const fs::path& in_path, std::uint64_t size, const fs::path& out_path) {
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  if (!in) return fail("cannot open " + in_path.string());
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return fail("cannot create " + out_path.string());
  }
  crypto::FileReader reader(in);
  crypto::FileWriter writer(out);
  SeededRandom rng(5);
  auto nonce = crypto::encrypt_attachment_file(reader, size, key(), crypto::kAttachmentUploadChunkSize, writer, rng);
  std::fclose(in);
  if (std::fclose(out) != 0 && nonce) return fail("cannot write " + out_path.string());
  return nonce;
}

fs::path g_input;
fs::path g_output;

void encrypt_benchmark(benchmark::State& state, const fs::path& out_path) {
  const std::uint64_t size = input_size();
  for (auto _ : state) {
    auto nonce = encrypt_file(g_input, size, out_path);
    if (!nonce) {
      state.SkipWithError(nonce.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(nonce->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void ours_encrypt_attachment_file(benchmark::State& state) { encrypt_benchmark(state, g_output); }
void ours_encrypt_attachment_to_null(benchmark::State& state) { encrypt_benchmark(state, "/dev/null"); }

class DiscardWriter final : public crypto::ByteWriter {
 public:
  Result<void> write(std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

// Hands out one chunk-sized block over and over: the input stays in the
// cache, as the buffer of `openssl speed` does.
class RepeatReader final : public crypto::ByteReader {
 public:
  RepeatReader(std::span<const std::uint8_t> block, std::uint64_t total) : block_(block), left_(total) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), block_.size(), left_}));
    std::copy_n(block_.begin(), n, out.begin());
    left_ -= n;
    return n;
  }

 private:
  std::span<const std::uint8_t> block_;
  std::uint64_t left_;
};

// The same stream with the input in the cache and the output dropped: the
// encryptor's own cost, without the kernel's copies or main memory.
void ours_encrypt_attachment_in_cache(benchmark::State& state) {
  const std::uint64_t size = input_size();
  std::vector<std::uint8_t> block(crypto::kAttachmentUploadChunkSize);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : block) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  SeededRandom rng(5);
  for (auto _ : state) {
    RepeatReader reader(block, size);
    DiscardWriter writer;
    auto nonce = crypto::encrypt_attachment_file(reader, size, key(), crypto::kAttachmentUploadChunkSize, writer, rng);
    if (!nonce) {
      state.SkipWithError(nonce.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(nonce->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// Runs this program again with `args` and returns the child's peak
// resident set in KiB, or nothing when it did not exit cleanly.
std::optional<long> child_maxrss_kib(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return usage.ru_maxrss;
}

int memory_figure() {
  ScratchDir dir;
  const std::uint64_t size = input_size();
  const fs::path in = dir.path() / "attachment.bin";
  const fs::path out = dir.path() / "attachment.blob";
  if (dir.path().empty() || !write_input(in, size)) {
    std::fprintf(stderr, "attachment: cannot write the input in a temporary folder\n");
    return EXIT_FAILURE;
  }
  const auto idle = child_maxrss_kib({"idle"});
  const auto busy = child_maxrss_kib({"encrypt-once", in.string(), out.string()});
  if (!idle || !busy) {
    std::fprintf(stderr, "attachment: the child process failed\n");
    return EXIT_FAILURE;
  }
  const double growth = static_cast<double>(*busy - *idle) * 1024.0;
  std::printf(
      "attachment-encrypt input_bytes=%llu chunk_bytes=%u peak_rss_bytes=%ld idle_rss_bytes=%ld "
      "growth_bytes=%.0f growth_chunks=%.2f\n",
      static_cast<unsigned long long>(size), crypto::kAttachmentUploadChunkSize, *busy * 1024, *idle * 1024, growth,
      growth / crypto::kAttachmentUploadChunkSize);
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") {
    (void)key();  // the same set-up as the encrypting child, no more
    return EXIT_SUCCESS;
  }
  if (mode == "encrypt-once" && argc == 4) {
    const fs::path in = argv[2];
    std::error_code ec;
    const auto size = fs::file_size(in, ec);
    if (ec) return EXIT_FAILURE;
    auto nonce = encrypt_file(in, size, argv[3]);
    if (!nonce) std::fprintf(stderr, "attachment: %s\n", nonce.error().message().c_str());
    return nonce ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  if (mode == "memory") return memory_figure();

  ScratchDir dir;
  g_input = dir.path() / "attachment.bin";
  g_output = dir.path() / "attachment.blob";
  if (dir.path().empty() || !write_input(g_input, input_size())) {
    std::fprintf(stderr, "attachment: cannot write the input in a temporary folder\n");
    return EXIT_FAILURE;
  }
  std::fprintf(stderr, "attachment input: %llu bytes\n", static_cast<unsigned long long>(input_size()));
  benchmark::RegisterBenchmark("ours_encrypt_attachment_file", ours_encrypt_attachment_file)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ours_encrypt_attachment_to_null", ours_encrypt_attachment_to_null)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ours_encrypt_attachment_in_cache", ours_encrypt_attachment_in_cache)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
