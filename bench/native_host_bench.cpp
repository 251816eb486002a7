// Ping round trips per second through the native-messaging host, against a
// minimal echo host written in plain C calls over the same kind of pipes
// (this program itself, run with --echo-host). Ours/peer from one run,
// rounds interleaved; the median of each side is quoted. Figures only.
//
//   native_host_bench [HOST_PROGRAM] [ROUND_TRIPS]
// HOST_PROGRAM defaults to the build's own host program.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

extern char** environ;

namespace {

// The peer: reads a frame, answers with a ping-sized fixed reply. No JSON,
// no allocation.
int echo_host() {
  static const char reply[] =
      "{\"id\":5,\"ok\":true,\"data\":{\"bridgePort\":37421,\"host\":\"com.pemberdax.bridge\"}}";
  static char body[1 << 20];
  for (;;) {
    unsigned char len[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t n = read(0, len + got, 4 - got);
      if (n <= 0) return 0;
      got += (size_t)n;
    }
    uint32_t need = len[0] | len[1] << 8 | len[2] << 16 | (uint32_t)len[3] << 24;
    if (need > sizeof body) return 1;
    got = 0;
    while (got < need) {
      ssize_t n = read(0, body + got, need - got);
      if (n <= 0) return 0;
      got += (size_t)n;
    }
    unsigned char out[4 + sizeof reply];
    uint32_t r = sizeof reply - 1;
    out[0] = r & 0xFF, out[1] = (r >> 8) & 0xFF, out[2] = (r >> 16) & 0xFF, out[3] = r >> 24;
    memcpy(out + 4, reply, r);
    if (write(1, out, 4 + r) != (ssize_t)(4 + r)) return 1;
  }
}

struct Child {
  pid_t pid = 0;
  int to = -1, from = -1;
};

Child start(const std::string& program, std::vector<std::string> args, const std::string& data_dir) {
  Child c;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  std::string p = program;
  argv.push_back(p.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_data = "PEMBERDAX_TEST_DATA_DIR=" + data_dir;
  std::string env_path = "PATH=/usr/bin:/bin";
  char* envp[] = {env_data.data(), env_path.data(), nullptr};
  if (posix_spawn(&c.pid, p.c_str(), &fa, nullptr, argv.data(), envp) != 0) c.pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.to = in[1];
  c.from = out[0];
  return c;
}

void stop(Child& c) {
  close(c.to);
  close(c.from);
  int status = 0;
  if (c.pid > 0) waitpid(c.pid, &status, 0);
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Round trips per second over `count` pings, one at a time.
double round_trips(Child& c, int count) {
  const std::string ping = std::string("\x18\x00\x00\x00", 4) + R"({"id":5,"action":"ping"})";
  std::vector<char> reply(1 << 20);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (write(c.to, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) return 0;
    char len[4];
    if (!read_exact(c.from, len, 4)) return 0;
    std::uint32_t n = 0;
    std::memcpy(&n, len, 4);
    if (n > reply.size() || !read_exact(c.from, reply.data(), n)) return 0;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return count / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo-host") == 0) return echo_host();
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Built beside the desktop program, or in bin/ when that is not built.
  std::string host = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "bin" / "pemberdax_native_host").string();
  if (argc <= 1 && access(host.c_str(), X_OK) != 0)
    host = (self.parent_path().parent_path() / "desktop" / "src" / "shell" / "pemberdax_native_host").string();
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (access(host.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "native_host_bench: %s is missing; build the pemberdax_native_host target\n", host.c_str());
    return 2;
  }
  pemberdax::bench::ScratchDir scratch;
  Child ours = start(host, {}, scratch.path().string());
  Child peer = start(self.string(), {"--echo-host"}, scratch.path().string());
  round_trips(ours, 1000);  // warm-up
  round_trips(peer, 1000);
  std::vector<double> a, b;
  for (int round = 0; round < 5; ++round) {
    if (round % 2 == 0) {
      a.push_back(round_trips(ours, count));
      b.push_back(round_trips(peer, count));
    } else {
      b.push_back(round_trips(peer, count));
      a.push_back(round_trips(ours, count));
    }
  }
  stop(ours);
  stop(peer);
  const double ma = median(a), mb = median(b);
  std::printf("ping round trips/s: host %.0f, C echo host %.0f, ratio %.2f\n", ma, mb, mb > 0 ? ma / mb : 0.0);
  return 0;
}
