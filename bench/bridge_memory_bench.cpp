// Memory held by answers nobody reads: a vault of 20,001 logins, and 1,000
// connections that ask GET /entries with an agent token (the listing,
// about 2 MB) and never read a byte. Prints the resident size before,
// at its peak, and once the clients have gone, and /status latency from
// a reading client while they hold their connections.
//
//   bridge_memory_bench [CONNECTIONS]

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pemberdax/app/events.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/storage/records.hpp"

using namespace pemberdax;

namespace {

const std::string kToken = "bench-token-0123456789abcdef0123456789abcdef=";
const std::string kAgentToken(64, 'a');

class NoSecrets final : public session::DeviceSecrets {
 public:
  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view) override {
    return std::optional<SecretString>{};
  }
  Result<void> store_secret_key(std::string_view, std::string_view) override { return {}; }
  Result<std::string> load_or_create_device_id(std::string_view) override { return std::string("bench"); }
};

class OneAgent final : public bridge::AgentTokenCheck {
 public:
  bool is_known_agent_token(std::string_view t) const override { return t == kAgentToken; }
  bool is_own_agent_token(std::string_view t, std::string_view id) const override {
    return t == kAgentToken && id == "agent-1";
  }
};

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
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

// One GET /status on a fresh connection, read whole; milliseconds, or -1.
double status_probe(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_to(port, 0);
  if (fd < 0) return -1;
  send_all(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                   kToken + "\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  app::NullEventSink events;
  NoSecrets secrets;
  auto session = std::make_shared<session::Session>(session::SessionServices{.events = events, .secrets = secrets});
  {
    model::Vault v = storage::new_empty_vault();
    for (int i = 0; i < 20'001; ++i)
      v.entries.push_back(storage::new_vault_entry(
          "Login " + std::to_string(i), std::string("user") + std::to_string(i), "pw-" + std::to_string(i) + "-Qx9!vR",
          "https://site" + std::to_string(i) + ".example.com/login", std::nullopt, "Login"));
    auto g = session->lock();
    (*g)->vault = std::move(v);
    (*g)->vault_container.emplace();
    (*g)->vault_key.emplace(crypto::generate_account_key(system_random()));
  }
  bridge::BridgeDeps deps;
  deps.session = session;
  deps.pairings = std::make_shared<bridge::PairingMap>();
  deps.agents = std::make_shared<OneAgent>();
  bridge::BridgeServerOptions options;
  options.port = 0;
  options.token = SecretString(kToken);
  auto server = bridge::BridgeServer::start(deps, std::move(options));
  if (!server) return 1;
  const std::uint16_t port = (*server)->port();
  const std::string ask = "GET /entries HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + kAgentToken + "\r\n\r\n";

  const std::size_t before = resident_kib();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<int> held;
  std::vector<double> probes;
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_to(port, 4096);
    if (fd < 0) break;
    send_all(fd, ask);
    held.push_back(fd);
    if (i % 33 == 32) probes.push_back(status_probe(port));
  }
  for (int i = 0; i < 10; ++i) probes.push_back(status_probe(port));
  for (int fd : held) ::close(fd);
  // Let the connections end and the budget drain.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t after = resident_kib();
  sampling = false;
  sampler.join();
  std::size_t failed = 0;
  double worst = 0;
  for (double p : probes) {
    if (p < 0) ++failed;
    worst = std::max(worst, p);
  }
  std::printf("%zu never-reading connections asking GET /entries of 20,001 logins (agent token)\n", held.size());
  std::printf("resident MB: before %.1f, peak %.1f, after %.1f  (goal peak < 300)\n", before / 1024.0,
              peak.load() / 1024.0, after / 1024.0);
  std::printf("/status probes: %zu, failed %zu, slowest %.1f ms  (goal < 100 ms)\n", probes.size(), failed, worst);
  (*server)->stop();
  return 0;
}
