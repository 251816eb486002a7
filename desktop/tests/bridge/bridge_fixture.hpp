/*
 * Gives each test a running server, ways to send it requests and a record of what it did. SetUp
 * points a data directory variable into the test's own directory and then starts the server with
 * the fakes that deps() wires in. Each reply passes through on_reply into a locked list, which
 * seen() copies out. The curl helpers send ordinary requests, while raw() and burst() leave the
 * sending to a script. The server calls back into fixture members, so it has to be stopped before
 * they go.
 */
#pragma once

// A bridge server in-process on an ephemeral loopback port, over a session
// of fakes, reached from outside by curl and by a raw-socket Python client.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"  // the session module's test fixture
#include "pemberdax/app/windows.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::bridge::testing {

inline const std::string kToken = "bridge-test-token-0123456789abcdef0123456789a=";
inline const std::string kAgentToken(64, 'a');

class RecordingWindows final : public app::WindowControl {
 public:
  void show_window(app::WindowLabel w) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(w);
  }
  // Hiding is not recorded, so shown() is the history of show calls, not the set of windows now
  // visible.
  void hide_window(app::WindowLabel) override {}
  std::vector<app::WindowLabel> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<app::WindowLabel> shown_;
};

// One approved agent, "agent-1", holding kAgentToken.
class OneAgent final : public AgentTokenCheck {
 public:
  bool is_known_agent_token(std::string_view t) const override { return t == kAgentToken; }
  bool is_own_agent_token(std::string_view t, std::string_view id) const override {
    return t == kAgentToken && id == "agent-1";
  }
};

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

class BridgeFixture : public session::testing::SessionFixture {
 public:
  std::shared_ptr<PairingMap> pairings = std::make_shared<PairingMap>(mono);
  app::RecordingEventSink app_events;
  RecordingWindows windows;
  std::ostringstream diagnostics;
  std::unique_ptr<BridgeServer> server;
  std::uint16_t port = 0;

  // Every answer the server gave, in order.
  struct Seen {
    std::string method, path, host;
    int status;
    std::string body;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  void SetUp() override {
    setenv("PEMBERDAX_TEST_DATA_DIR", (dir.path() / "data").c_str(), 1);
    start_server();
  }
  void TearDown() override {
    // seen_mutex_ and seen_ are declared after server and so are destroyed before it, yet on_reply
    // writes to both; stopping here ends that while the fixture is still whole. server is null if
    // the start failed.
    if (server) server->stop();
    unsetenv("PEMBERDAX_TEST_DATA_DIR");
  }

  BridgeDeps deps() {
    BridgeDeps d;
    d.session = session;
    d.pairings = pairings;
    d.app.emplace(app::AppHandle{app_events, windows});
    d.agents = std::make_shared<OneAgent>();
    d.clock = &utc;
    // Method, path and host are copied into strings so that the log does not depend on the
    // request's lifetime. A request without a Host header is logged with an empty host.
    d.on_reply = [this](const RequestView& rq, const BridgeReply& reply) {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back({std::string(rq.method), std::string(rq.path), std::string(rq.first_header("host").value_or("")),
                       reply.status, reply.body});
    };
    return d;
  }
  // On an ephemeral port with the test token; `d` in place of deps().
  void start_server(BridgeServerOptions o = {}, std::optional<BridgeDeps> d = std::nullopt) {
    // Port, token and diagnostics replace whatever the caller put in `o`; its other options are
    // kept.
    o.port = 0;
    o.token = SecretString(kToken);
    o.diagnostics = &diagnostics;
    auto s = BridgeServer::start(d ? std::move(*d) : deps(), std::move(o));
    // A failure returns from this function only, leaving server and port as they were.
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    port = server->port();
  }

  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }

  // curl as the outside client; `args` go before the URL.
  HttpAnswer curl(const std::string& method, const std::string& target, std::vector<std::string> args = {}) {
    const auto body_file = dir.path() / "curl-body";
    // --path-as-is stops curl from collapsing "/../" before sending. The body goes to a file and
    // the status line to standard output, so the two cannot mix.
    std::string cmd = "/usr/bin/curl -s --path-as-is -X " + shell_quote(method) + " -o " +
                      shell_quote(body_file.string()) + " -w '%{http_code} %{content_type}'";
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " " + shell_quote(url(target));
    const auto lines = pemberdax::testing::run_filter(cmd, "");
    HttpAnswer a;
    if (!lines.empty()) {
      // From "200 text/plain; charset=utf-8" the status takes 200 and getline takes the rest,
      // spaces included. With no output at all, status stays 0.
      std::istringstream in(lines.back());
      in >> a.status;
      std::getline(in >> std::ws, a.content_type);
    }
    a.body = pemberdax::testing::read_file(body_file);
    // Removed so that a later request that writes no body cannot pick up this one.
    std::filesystem::remove(body_file);
    return a;
  }
  HttpAnswer with_token(const std::string& method, const std::string& target, std::vector<std::string> args = {}) {
    args.push_back("-H");
    args.push_back("Authorization: Bearer " + kToken);
    return curl(method, target, std::move(args));
  }
  HttpAnswer as_agent(const std::string& method, const std::string& target, std::vector<std::string> args = {}) {
    args.push_back("-H");
    args.push_back("Authorization: Bearer " + kAgentToken);
    return curl(method, target, std::move(args));
  }
  static std::vector<std::string> json_body(const std::string& body) {
    return {"-H", "Content-Type: application/json", "--data-binary", body};
  }

  // Raw requests through the Python client; one output block per request.
  std::vector<std::vector<std::string>> raw(const std::vector<std::string>& requests) {
    std::vector<std::string> args{pemberdax::testing::source_path("desktop/tests/bridge/raw_client.py"),
                                  std::to_string(port)};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto f = dir.path() / ("raw-" + std::to_string(i));
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the client starts; binary mode keeps the request's line endings as given.
      std::ofstream(f, std::ios::binary) << requests[i];
      args.push_back(f.string());
    }
    auto out = pemberdax::testing::run_python(args);
    std::vector<std::vector<std::string>> blocks(1);
    if (!out) return {};
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        blocks.emplace_back();
      else
        blocks.back().push_back(line);
    }
    // Each "--" line opens a new block, so output ending in one leaves a spare: two requests give
    // three blocks, and the last is dropped.
    blocks.pop_back();
    return blocks;
  }
  // Passes one argument such as "burst:20:/status" and returns the script's output without
  // trailing newlines. A failed run comes back as text, so a comparison in the test shows it.
  std::string burst(int n, const std::string& path) {
    auto out = pemberdax::testing::run_python({pemberdax::testing::source_path("desktop/tests/bridge/raw_client.py"),
                                               std::to_string(port), "burst:" + std::to_string(n) + ":" + path});
    if (!out) return "python failed";
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return *out;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

 private:
  mutable std::mutex seen_mutex_;
  std::vector<Seen> seen_;
};

}  // namespace pemberdax::bridge::testing
