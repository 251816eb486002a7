// Memory held by answers nobody reads: a vault of 20,001 logins, and 1,000
// connections that ask GET /entries with an agent token (the listing,
// about 2 MB) and never read a byte. Prints the resident size before, at
// its peak (VmHWM, reset when the burst starts) and once the clients have
// gone, where the resident bytes lie then, how the connections were
// answered, and /status latency from a prober on a thread of its own that
// asks on a fresh connection every few milliseconds, over the burst and
// for 2 s after it while the connections are still held. For the slowest
// probe it tells where the time went (until its connection was accepted,
// until its answer was made, until it was read), and when each whole
// listing was accepted and answered: what a probe waited behind.
//
//   bridge_memory_bench [CONNECTIONS]

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.hpp"
#include "connections.hpp"  // internal: when a connection was accepted
#include "paired.hpp"
#include "pemberdax/storage/records.hpp"

using namespace pemberdax;

namespace {

const std::string kAgentToken(64, 'a');

class OneAgent final : public bridge::AgentTokenCheck {
 public:
  bool is_known_agent_token(std::string_view t) const override { return t == kAgentToken; }
  bool is_own_agent_token(std::string_view t, std::string_view id) const override {
    return t == kAgentToken && id == "agent-1";
  }
};

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  return 0;
}

// The resident peak starts again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident KiB by kind of mapping: the main heap, the allocator's other
// arenas (aligned 64 MiB reservations), thread stacks (8 MiB and more
// with a guard page before them), and the rest.
std::map<std::string, std::size_t> resident_by_kind() {
  std::ifstream in("/proc/self/smaps");
  std::map<std::string, std::size_t> out;
  const std::regex head(R"(^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$)");
  std::string kind;
  std::string prev_perm;
  std::uintptr_t prev_end = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      const auto from = std::stoull(m[1], nullptr, 16);
      const auto to = std::stoull(m[2], nullptr, 16);
      const std::string perm = m[3];
      const std::string name = m[4];
      const bool after_guard = prev_perm == "---p" && prev_end == from;
      if (name == "[heap]")
        kind = "main heap";
      else if (!name.empty())
        kind = "files and the rest";
      else if (perm == "rw-p" && (from & ((std::uintptr_t{64} << 20) - 1)) == 0)
        kind = "other arenas";
      else if (after_guard && to - from >= (std::uintptr_t{8} << 20))
        kind = "thread stacks";
      else
        kind = "other anonymous";
      prev_perm = perm;
      prev_end = to;
    } else if (line.rfind("Rss:", 0) == 0) {
      out[kind] += std::stoul(line.substr(4));
    }
  }
  return out;
}

std::string kinds_text(const std::map<std::string, std::size_t>& kinds) {
  std::string s;
  for (const auto& [k, kib] : kinds) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.1f", s.empty() ? "" : ", ", k.c_str(), kib / 1024.0);
    s += buf;
  }
  return s;
}

int connect_to(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

using Steady = std::chrono::steady_clock;

// Where a probe's time went, from the server's side: when its connection
// was accepted (its job queued) and when its answer was made.
struct ServerSide {
  std::mutex mutex;
  Steady::time_point accepted, answered;
  std::size_t entered = 0;  // connections the table had decided on by then
  std::vector<std::pair<Steady::time_point, Steady::time_point>> listings;  // accepted, answered
};

// One GET /status on a fresh connection, read whole; milliseconds, or -1.
double status_probe(std::uint16_t port, Steady::time_point* started = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  if (started) *started = start;
  const int fd = connect_to(port, 0);
  if (fd < 0) return -1;
  send_all(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                   bench::kBridgeToken + "\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// How a never-reading connection was answered once the server has dealt
// with it: the first bytes it was sent, or its end.
std::string first_line(int fd) {
  char buf[16] = {};
  const ssize_t n = ::recv(fd, buf, 12, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return "closed unanswered";
  return std::string(buf, static_cast<std::size_t>(n));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  model::Vault v = storage::new_empty_vault();
  for (int i = 0; i < 20'001; ++i)
    v.entries.push_back(storage::new_vault_entry(
        "Login " + std::to_string(i), std::string("user") + std::to_string(i), "pw-" + std::to_string(i) + "-Qx9!vR",
        "https://site" + std::to_string(i) + ".example.com/login", std::nullopt, "Login"));
  ServerSide server_side;
  std::atomic<std::size_t> entered{0};
  bridge::BridgeDeps deps;
  deps.agents = std::make_shared<OneAgent>();
  // Only the prober asks /status, one at a time.
  deps.on_reply = [&](const bridge::RequestView& request, const bridge::BridgeReply& reply) {
    if (request.path != "/status") {
      if (reply.status == 200) {
        std::lock_guard lock(server_side.mutex);
        server_side.listings.emplace_back(bridge::ConnectionThreads::queued_at(), Steady::now());
      }
      return;
    }
    std::lock_guard lock(server_side.mutex);
    server_side.accepted = bridge::ConnectionThreads::queued_at();
    server_side.answered = Steady::now();
    server_side.entered = entered.load();
  };
  bridge::BridgeServerOptions options;
  options.on_connection = [&](bool, bool) { ++entered; };
  auto rig = bench::BridgeRig::start(std::move(v), std::move(deps), std::move(options));
  if (!rig) return 1;
  const std::uint16_t port = rig->port();
  const std::string ask = "GET /entries HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + kAgentToken + "\r\n\r\n";

  const std::size_t before = status_kib("VmRSS");
  reset_peak();
  std::atomic<bool> probing{true};
  std::vector<double> probes;
  double slowest = 0;
  double slowest_at = 0;  // ms after the burst began
  // The slowest probe's time in ms: until accepted, until answered, until
  // read whole; and how many connections the table had taken by then.
  double slowest_parts[3] = {};
  std::size_t slowest_entered = 0;
  const auto burst_start = std::chrono::steady_clock::now();
  std::thread prober([&] {
    while (probing) {
      const double at =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burst_start).count();
      Steady::time_point started;
      probes.push_back(status_probe(port, &started));
      const auto done = Steady::now();
      if (probes.back() > slowest) {
        slowest = probes.back(), slowest_at = at;
        std::lock_guard lock(server_side.mutex);
        const auto ms = [](Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        slowest_parts[0] = ms(server_side.accepted - started);
        slowest_parts[1] = ms(server_side.answered - server_side.accepted);
        slowest_parts[2] = ms(done - server_side.answered);
        slowest_entered = server_side.entered;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<int> held;
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_to(port, 4096);
    if (fd < 0) break;
    send_all(fd, ask);
    held.push_back(fd);
  }
  // Until the server has dealt with every one (bounded).
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::seconds(60) - (std::chrono::steady_clock::now() - burst_start);
    ::poll(&p, 1,
           static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
  }
  const double burst_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burst_start).count();
  // The connections stay while the prober goes on a little.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  probing = false;
  prober.join();
  const std::size_t peak = status_kib("VmHWM");
  const auto at_end = resident_by_kind();
  std::map<std::string, int> answered;
  for (int fd : held) ++answered[first_line(fd)];
  for (int fd : held) ::close(fd);
  // Let the connections end and the memory go back.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t after = status_kib("VmRSS");
  const auto left_behind = resident_by_kind();

  std::vector<double> ok;
  for (double p : probes)
    if (p >= 0) ok.push_back(p);
  std::printf("%s\n", bench::load_line().c_str());
  std::printf("%zu never-reading connections asking GET /entries of 20,001 logins (agent token), %.0f ms\n",
              held.size(), burst_ms);
  for (const auto& [line, n] : answered) std::printf("  %4d answered \"%s\"\n", n, line.c_str());
  std::printf("resident MB: before %.1f, peak %.1f, 3 s after %.1f  (goal peak < 300)\n", before / 1024.0,
              peak / 1024.0, after / 1024.0);
  std::printf("  by kind once all were answered: %s\n", kinds_text(at_end).c_str());
  std::printf("  by kind 3 s after: %s\n", kinds_text(left_behind).c_str());
  std::printf("/status probes: %zu, failed %zu; ms p50 %.1f, p99 %.1f, max %.1f (asked %.0f ms in)  (goal < 100 ms)\n",
              probes.size(), probes.size() - ok.size(), percentile(ok, 0.5), percentile(ok, 0.99), slowest, slowest_at);
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.1f", peak / 1024.0);
  bench::print_goal("bridge: 1,000 never-reading connections asking GET /entries, peak resident MB", "< 300", figure,
                    peak / 1024.0 < 300 ? "met" : "missed", "");
  std::snprintf(figure, sizeof figure, "p99 %.1f, max %.1f", percentile(ok, 0.99), slowest);
  bench::print_goal(
      "bridge: /status answered over that burst (ms)", "< 100", figure,
      ok.size() == probes.size() && percentile(ok, 0.99) < 100 ? (slowest < 100 ? "met" : "met at p99") : "missed", "");
  std::printf(
      "  the slowest: accepted after %.1f ms, answered %.1f ms after that, read %.1f ms later; %zu connections "
      "taken before its answer\n",
      slowest_parts[0], slowest_parts[1], slowest_parts[2], slowest_entered);
  std::string listings;
  for (const auto& [accepted, answered] : server_side.listings) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%.0f-%.0f", listings.empty() ? "" : ", ",
                  std::chrono::duration<double, std::milli>(accepted - burst_start).count(),
                  std::chrono::duration<double, std::milli>(answered - burst_start).count());
    listings += buf;
  }
  std::printf("  whole listings made, ms after the burst began from accepted to answered: %s\n", listings.c_str());
  return 0;
}
