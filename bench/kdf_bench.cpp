// The master unlock key derivation at the costs of every new container
// (Argon2id, 64 MiB, 3 passes, 4 lanes) against the argon2 command run with
// the same costs on the same input, timed as a whole process each time.
// Wall-clock time: the lanes run on threads, so CPU time would hide whether
// they really run side by side.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/secret_key.hpp"
#include "pemberdax/crypto/vault_keys.hpp"

extern char** environ;

namespace {

using namespace pemberdax;

constexpr std::string_view kEmail = "bench@example.org";
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kSecretKey = "abcde-fghjk-lmnpq-rstvw-xyz23-45678-9abcd-efghj";
// 16 bytes, the size of every new salt; printable, because the command takes
// the salt as an argument.
constexpr std::string_view kSalt = "pemberdax-salt16";

std::span<const std::uint8_t> salt_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size()};
}

// What the derivation hashes: "email:password:secret key", normalised.
std::string kdf_input() {
  return std::string(kEmail) + ":" + std::string(kPassword) + ":" +
         std::string(crypto::normalize_secret_key(kSecretKey).view());
}

// Runs `argon2 SALT -id -m 16 -t 3 -p 4 -l 32 -r` with `input` on standard
// input and returns what it printed, or nothing when it could not run.
std::optional<std::string> run_argon2_command(const std::string& input) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return std::nullopt;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  std::string salt(kSalt);
  char* argv[] = {const_cast<char*>("argon2"),
                  salt.data(),
                  const_cast<char*>("-id"),
                  const_cast<char*>("-m"),
                  const_cast<char*>("16"),
                  const_cast<char*>("-t"),
                  const_cast<char*>("3"),
                  const_cast<char*>("-p"),
                  const_cast<char*>("4"),
                  const_cast<char*>("-l"),
                  const_cast<char*>("32"),
                  const_cast<char*>("-r"),
                  nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "argon2", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  std::optional<std::string> out;
  if (spawned == 0) {
    // A few dozen bytes: they fit the pipe, so writing first cannot block.
    const bool sent = write(to_child[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(to_child[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(from_child[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (sent && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      out = std::move(text);
    }
  } else {
    close(to_child[1]);
  }
  close(from_child[0]);
  return out;
}

void ours_derive_master_unlock_key(benchmark::State& state) {
  for (auto _ : state) {
    auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, salt_bytes(), crypto::kDefaultKdfParams);
    if (!muk) {
      state.SkipWithError(muk.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(muk->data());
  }
}

void peer_argon2_command(benchmark::State& state) {
  const std::string input = kdf_input();
  for (auto _ : state) {
    auto out = run_argon2_command(input);
    if (!out) {
      state.SkipWithError("the argon2 command did not run");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
}

}  // namespace

// Process CPU time over wall time shows how many lanes ran at once.
BENCHMARK(ours_derive_master_unlock_key)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(peer_argon2_command)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Both must compute the same key, or the comparison is off.
  auto muk = crypto::derive_master_unlock_key(kEmail, kPassword, kSecretKey, salt_bytes(), crypto::kDefaultKdfParams);
  const auto peer = run_argon2_command(kdf_input());
  if (!muk || !peer) {
    std::fprintf(stderr, "kdf: %s\n",
                 muk ? "the argon2 command did not run (Debian package argon2)" : muk.error().message().c_str());
    return EXIT_FAILURE;
  }
  if (crypto::hex_lower(muk->span()) != *peer) {
    std::fprintf(stderr, "kdf: the argon2 command derives another key\n");
    return EXIT_FAILURE;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
