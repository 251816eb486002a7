// The bridge under wrk: GET /status and GET /entries (a realistic vault of
// 10,000 entries with history and real passwords, the extension's token, a
// page origin that matches 100 of them) against two peers answering the
// same bytes: a bare cpp-httplib server with the same size of thread pool,
// and a minimal server on plain sockets (a thread per connection, one
// prebuilt reply), the ceiling of what a loopback HTTP server can do here.
// Each route runs in rounds, the three sides taking turns in a rotating
// order; each figure is the median of its rounds with their spread, each
// ratio the median of the per-round ratios.
//
//   bridge_bench [SECONDS-PER-ROUND [ROUNDS]]

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_support.hpp"
#include "documents.hpp"
#include "paired.hpp"
#include "pemberdax/storage/records.hpp"

using namespace pemberdax;

namespace {

constexpr std::size_t kEntries = 10'000;
// Also the number of logins the goal line names; bench_vault spreads them through the vault.
constexpr std::size_t kMatching = 100;
const std::string& kToken = bench::kBridgeToken;

// Zeros stand for a figure that could not be read from wrk's output; print_route leaves out rounds
// where a peer's rate is zero.
struct Measure {
  double rps = 0;
  double p99_ms = 0;
};

// wrk picks the unit by size: 250 us becomes 0.25, 1.2 s becomes 1200, and milliseconds pass
// unchanged.
double to_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// What Chromium offers on every request.
const std::string kBrowserEncodings = "gzip, deflate, br, zstd";

Measure run_wrk(const std::string& url, int seconds, bool with_token, int connections = 16,
                const std::string& accept_encoding = {}) {
  // wrk refuses fewer connections than threads, so one connection gets one thread and 16
  // connections get two.
  std::string cmd = "wrk -t" + std::to_string(std::min(connections, 2)) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s --latency";
  if (with_token) cmd += " -H 'Authorization: Bearer " + kToken + "'";
  if (!accept_encoding.empty()) cmd += " -H 'Accept-Encoding: " + accept_encoding + "'";
  // The quotes keep the shell from treating the question mark in the target as a pattern. Error
  // output is merged in so that it can be shown below.
  cmd += " '" + url + "' 2>&1";
  std::string out;
  // If the pipe can't be opened the text stays empty, no pattern matches and the measure stays
  // zero.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  Measure m;
  std::smatch s;
  if (std::regex_search(out, s, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) m.rps = std::stod(s[1]);
  if (std::regex_search(out, s, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) m.p99_ms = to_ms(s[1], s[2]);
  // Error replies are reported, but the round's figures are still kept.
  if (out.find("Non-2xx") != std::string::npos) std::cerr << "wrk saw errors on " << url << "\n" << out;
  return m;
}

// HTTP/1.1 with keep-alive and nothing else: each complete request head
// gets the prebuilt reply of its path.
class MinimalServer {
 public:
  // Both replies are built once, before a thread starts, and are const, so the workers read them
  // without the lock.
  MinimalServer(std::string status_body, std::string entries_body)
      : status_(reply(status_body)), entries_(reply(entries_body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address carries port 0, so the kernel picks a free one and getsockname reads it back. On
    // failure the port stays 0 and no thread starts, which main checks.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listener makes accept fail, and joining the acceptor ensures
  // that no client or worker is added after that. Shutting the clients then wakes workers blocked
  // in read. The lock is released before the joins because each worker needs it in finish; holding
  // it would deadlock. The listener is closed last, when no thread uses its number.
  ~MinimalServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  static std::string reply(const std::string& body) {
    // The length is what lets a client find the end of the reply on a connection that stays open.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept error ends the loop, including the one the destructor provokes by shutting the
      // listener.
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held until the worker is stored, so a connection that ends at once waits in finish until
      // both lists are up to date.
      std::lock_guard lock(mutex_);
      clients_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    // Holds bytes across reads, since a request head may arrive in pieces.
    std::string in;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      // A loop, because one read may bring several requests; each is answered in turn.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        // The 12 characters include the space after the path, so a path that merely starts with
        // /status gets the entries reply, as does everything else.
        const std::string& out = in.compare(0, 12, "GET /status ") == 0 ? status_ : entries_;
        for (std::size_t sent = 0; sent < out.size();) {
          // A write may take part of the reply, so it continues from what was sent.
          const ssize_t w = ::write(fd, out.data() + sent, out.size() - sent);
          if (w <= 0) return finish(fd);
          sent += static_cast<std::size_t>(w);
        }
        // Drops the head and its 4-byte blank line, keeping the start of a following request.
        // Request bodies are not expected.
        in.erase(0, end + 4);
      }
    }
    finish(fd);
  }
  void finish(int fd) {
    // Removing and closing under one lock keeps the destructor from shutting down a number that
    // the system has already given to another descriptor.
    std::lock_guard lock(mutex_);
    std::erase(clients_, fd);
    ::close(fd);
  }

  const std::string status_;
  const std::string entries_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
};

// The realistic vault, its sites moved off the page's domain but for
// `kMatching` live logins spread through it.
model::Vault bench_vault() {
  // The seed is fixed, so each run benchmarks the same vault.
  model::Vault v = bench::LoginVaultMaker(29).full_vault(kEntries);
  // Both domains are 12 characters long, and the first occurrence is replaced in place. An entry
  // without a URL is left alone.
  const auto elsewhere = [](std::optional<std::string>& url) {
    if (!url) return;
    if (const auto at = url->find(".example.com"); at != std::string::npos) url->replace(at, 12, ".example.net");
  };
  for (model::VaultEntry& e : v.entries) {
    elsewhere(e.url);
    // Old URLs are moved too, so that no history entry still names the page's domain.
    for (model::EntrySnapshot& s : e.history) elsewhere(s.url);
  }
  std::size_t moved = 0;
  // The step is 10,000 / 100 / 2 = 50, which offers 200 candidates for 100 places. Up to half can
  // be skipped as deleted, not a login or without a password, and the count is still reached.
  for (std::size_t i = 0; i < v.entries.size() && moved < kMatching; i += kEntries / kMatching / 2) {
    model::VaultEntry& e = v.entries[i];
    if (e.deleted_at || e.category != "Login" || !e.password) continue;
    e.url = "https://www.example.com/login";
    ++moved;
  }
  return storage::normalize_vault(std::move(v));
}

std::size_t count_logins(std::string_view body) {
  std::size_t n = 0;
  // Stepping one past each hit makes the next search move on; the loop ends when nothing more is
  // found.
  for (std::size_t at = 0; (at = body.find("\"password\":", at)) != std::string_view::npos; ++at) ++n;
  return n;
}

struct Side {
  const char* name;
  std::string base;
  // Index r is the same round on every side, which print_route relies on to pair them.
  std::vector<Measure> rounds;
};

// Prints the route's figures; gives the bridge's ratio to the bare
// cpp-httplib server and its p99 latency.
std::pair<bench::Spread, bench::Spread> print_route(const char* route, const std::vector<Side>& sides,
                                                    const char* goal) {
  // The first member gets the ratio to the peer at index 1, the second the p99 of the side at
  // index 0.
  std::pair<bench::Spread, bench::Spread> kept;
  std::printf("%s\n", route);
  for (const Side& s : sides) {
    std::vector<double> rps, p99;
    for (const Measure& m : s.rounds) rps.push_back(m.rps), p99.push_back(m.p99_ms);
    std::printf("  %-22s rps %s  p99 ms %s\n", s.name, bench::spread_text(bench::spread_of(rps), 1, 0).c_str(),
                bench::spread_text(bench::spread_of(p99), 1, 3).c_str());
    if (&s == &sides.front()) kept.second = bench::spread_of(p99);
  }
  for (std::size_t peer = 1; peer < sides.size(); ++peer) {
    std::vector<double> ratio;
    // Ratios are taken within a round and summarised afterwards, so a slow moment that hits a
    // whole round largely cancels out. A bridge at 30,000 against a peer at 60,000 gives 0.5.
    for (std::size_t r = 0; r < sides[0].rounds.size(); ++r)
      if (sides[peer].rounds[r].rps > 0) ratio.push_back(sides[0].rounds[r].rps / sides[peer].rounds[r].rps);
    std::printf("  bridge / %-13s %s%s\n", sides[peer].name, bench::spread_text(bench::spread_of(ratio)).c_str(),
                peer == 1 && *goal ? goal : "");
    if (peer == 1) kept.first = bench::spread_of(ratio);
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, as are negative values.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Status 2 tells a missing tool apart from a failed start, which returns 1.
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::cerr << "wrk is not installed\n";
    return 2;
  }

  auto rig = bench::BridgeRig::start(bench_vault());
  if (!rig) return 1;
  const std::string base = rig->base();
  const std::string entries_target = "/entries?origin=https%3A%2F%2Fexample.com";

  // The same bytes from the peers.
  httplib::Client probe("127.0.0.1", rig->port());
  probe.set_default_headers({{"Authorization", "Bearer " + kToken}});
  // The bodies are taken from the running bridge once, and both peers replay them from then on.
  const auto status_body = probe.Get("/status")->body;
  const auto entries_body = probe.Get(entries_target.c_str())->body;
  httplib::Server bare;
  // A pool thread stays with its connection while that is kept alive, so 16 threads can hold wrk's
  // 16 connections at once.
  bare.new_task_queue = [] { return new httplib::ThreadPool(16); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(100);
  bare.Get("/status",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(status_body, "application/json"); });
  bare.Get("/entries",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(entries_body, "application/json"); });
  // Bound before the thread starts, so the port is known here.
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  MinimalServer minimal(status_body, entries_body);
  if (minimal.port() == 0) return 1;

  std::printf("%s\n", bench::load_line().c_str());
  std::printf("/entries reply: %zu logins, %zu bytes; %d rounds of %d s per side, 16 connections; median (min-max)\n",
              count_logins(entries_body), entries_body.size(), rounds, seconds);
  // An empty goal marks a route that is reported without being judged.
  for (const auto& [route, target, token, goal] :
       {std::tuple{"GET /status", std::string("/status"), false, ""},
        std::tuple{"GET /entries", entries_target, true, "  (goal >= 0.3, bridge p99 <= 5 ms)"}}) {
    // The order is fixed by print_route: the bridge first as the numerator, the bare server second
    // because the goal is measured against it.
    std::vector<Side> sides{{"bridge", base, {}},
                            {"bare cpp-httplib", "http://127.0.0.1:" + std::to_string(bare_port), {}},
                            {"minimal sockets", "http://127.0.0.1:" + std::to_string(minimal.port()), {}}};
    for (int r = 0; r < rounds; ++r)
      for (std::size_t k = 0; k < sides.size(); ++k) {
        // The start shifts by one each round: 0 1 2, then 1 2 0, then 2 0 1.
        Side& s = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        s.rounds.push_back(run_wrk(s.base + target, seconds, token));
      }
    const auto [ratio, p99] = print_route(route, sides, goal);
    if (*goal) {
      bench::print_goal("bridge GET /entries (100 logins), 16 connections, requests/s", ">= 0.3",
                        bench::spread_text(ratio), ratio.median >= 0.3 ? "met" : "missed",
                        "a bare cpp-httplib server answering the same bytes");
      bench::print_goal("bridge GET /entries, p99 latency (ms)", "<= 5", bench::spread_text(p99),
                        bench::verdict(p99.median, 5), "");
    }
  }
  // Latency of one caller at a time, as the extension asks, alone and with
  // the browser's Accept-Encoding (which the library alone would answer
  // with a compressed reply), in turns.
  std::vector<double> one_rps, one_p99, enc_rps;
  // Both requests run back to back in each round, so their ratio compares neighbouring
  // measurements.
  for (int r = 0; r < rounds; ++r) {
    const Measure one = run_wrk(base + entries_target, seconds, true, 1);
    const Measure enc = run_wrk(base + entries_target, seconds, true, 1, kBrowserEncodings);
    one_rps.push_back(one.rps), one_p99.push_back(one.p99_ms);
    // A round without a base figure is left out, which avoids dividing by zero.
    if (one.rps > 0) enc_rps.push_back(enc.rps / one.rps);
  }
  std::printf("GET /entries, one connection: rps %s, p99 ms %s; with Accept-Encoding: %s: %s of that\n",
              bench::spread_text(bench::spread_of(one_rps), 1, 0).c_str(),
              bench::spread_text(bench::spread_of(one_p99), 1, 3).c_str(), kBrowserEncodings.c_str(),
              bench::spread_text(bench::spread_of(enc_rps)).c_str());
  // Stopping makes the listening call return; the join would otherwise wait forever. The thread
  // uses the server by reference, so it must end first.
  bare.stop();
  bare_thread.join();
  return 0;
}
