// The bridge under wrk: GET /status and GET /entries (a vault of 10,000
// entries, the extension's token, a page origin that matches 100 of them)
// against a bare cpp-httplib server that answers the same bytes from the
// same size of thread pool. Prints requests per second and p99 latency of
// both and their ratios.
//
//   bridge_bench [SECONDS]

#include <httplib.h>
#include <stdio.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "pemberdax/app/events.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/storage/records.hpp"

using namespace pemberdax;

namespace {

constexpr std::size_t kEntries = 10'000;
const std::string kToken = "bench-token-0123456789abcdef0123456789abcdef=";

class NoSecrets final : public session::DeviceSecrets {
 public:
  Result<std::optional<SecretString>> load_stored_secret_key(std::string_view) override {
    return std::optional<SecretString>{};
  }
  Result<void> store_secret_key(std::string_view, std::string_view) override { return {}; }
  Result<std::string> load_or_create_device_id(std::string_view) override { return std::string("bench"); }
};

struct Measure {
  double rps = 0;
  double p99_ms = 0;
};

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
  std::string cmd = "wrk -t" + std::to_string(std::min(connections, 2)) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s --latency";
  if (with_token) cmd += " -H 'Authorization: Bearer " + kToken + "'";
  if (!accept_encoding.empty()) cmd += " -H 'Accept-Encoding: " + accept_encoding + "'";
  cmd += " '" + url + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  Measure m;
  std::smatch s;
  if (std::regex_search(out, s, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) m.rps = std::stod(s[1]);
  if (std::regex_search(out, s, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) m.p99_ms = to_ms(s[1], s[2]);
  if (out.find("Non-2xx") != std::string::npos) std::cerr << "wrk saw errors on " << url << "\n" << out;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::cerr << "wrk is not installed\n";
    return 2;
  }

  app::NullEventSink events;
  NoSecrets secrets;
  auto session = std::make_shared<session::Session>(session::SessionServices{.events = events, .secrets = secrets});
  {
    auto g = session->lock();
    model::Vault v = storage::new_empty_vault();
    for (std::size_t i = 0; i < kEntries; ++i) {
      const std::string host = i % 100 == 0 ? "example.com" : "site" + std::to_string(i) + ".test";
      auto e = storage::new_vault_entry("Entry " + std::to_string(i), std::string("user"), std::string("pw"),
                                        "https://www." + host + "/login", std::nullopt, "Login");
      if (i % 2 == 0) e.totp_secret = "JBSWY3DPEHPK3PXP";
      v.entries.push_back(std::move(e));
    }
    (*g)->vault = std::move(v);
    (*g)->vault_container.emplace();
    (*g)->vault_key.emplace(crypto::generate_account_key(system_random()));
    (*g)->email = "bench@example.com";
  }

  bridge::BridgeDeps deps;
  deps.session = session;
  deps.pairings = std::make_shared<bridge::PairingMap>();
  bridge::BridgeServerOptions options;
  options.port = 0;
  options.token = SecretString(kToken);
  auto server = bridge::BridgeServer::start(deps, std::move(options));
  if (!server) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  const std::string entries_target = "/entries?origin=https%3A%2F%2Fexample.com";

  // The same bytes from a bare server with the same pool.
  httplib::Client probe("127.0.0.1", (*server)->port());
  probe.set_default_headers({{"Authorization", "Bearer " + kToken}});
  const auto status_body = probe.Get("/status")->body;
  const auto entries_body = probe.Get(entries_target.c_str())->body;
  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(16); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(100);
  bare.Get("/status",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(status_body, "application/json"); });
  bare.Get("/entries",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(entries_body, "application/json"); });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  const std::string bare_base = "http://127.0.0.1:" + std::to_string(bare_port);

  std::cout << "route     bridge rps  bare rps  ratio   bridge p99 ms  bare p99 ms  goal\n";
  for (const auto& [name, target, token] :
       {std::tuple{"/status", std::string("/status"), false}, std::tuple{"/entries", entries_target, true}}) {
    const Measure b = run_wrk(base + target, seconds, token);
    const Measure r = run_wrk(bare_base + target, seconds, token);
    std::printf("%-9s %10.0f %9.0f %6.2f %14.3f %12.3f  %s\n", name, b.rps, r.rps, r.rps > 0 ? b.rps / r.rps : 0.0,
                b.p99_ms, r.p99_ms, std::string_view(name) == "/entries" ? "ratio >= 0.3, p99 <= 5 ms" : "");
  }
  // Latency of one caller at a time, as the extension asks.
  const Measure one = run_wrk(base + entries_target, seconds, true, 1);
  std::printf("/entries with one connection: %.0f rps, p99 %.3f ms\n", one.rps, one.p99_ms);
  // The same with the browser's Accept-Encoding, which the library alone
  // would answer with a compressed reply.
  const Measure enc = run_wrk(base + entries_target, seconds, true, 1, kBrowserEncodings);
  std::printf("/entries with one connection, Accept-Encoding: %s: %.0f rps, p99 %.3f ms (%.2f of the above)\n",
              kBrowserEncodings.c_str(), enc.rps, enc.p99_ms, one.rps > 0 ? enc.rps / one.rps : 0.0);
  bare.stop();
  bare_thread.join();
  (*server)->stop();
  return 0;
}
