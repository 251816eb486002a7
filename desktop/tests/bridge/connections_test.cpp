// Any local process can open connections to the bridge and leave them idle
// or half-sent; the extension must still be answered, and such connections
// must be closed after their time.

#include "connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge_fixture.hpp"

namespace pemberdax::bridge::testing {
namespace {

using namespace std::chrono_literals;

struct Socket {
  int fd = -1;
  explicit Socket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view bytes) const { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Nothing has come from the server, not even the end of the connection.
  bool silent() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Whether the server has ended the connection, without waiting; what it
  // sent before is read and dropped.
  bool ended() const {
    for (char buf[4096];;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  // Reads until the server ends the connection; false when it has not
  // within `limit`.
  bool read_to_end(std::chrono::milliseconds limit, std::string* out = nullptr) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (char buf[4096];;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (out) out->append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Marks in `gone` the connections the server has ended, waiting on the
// sockets (at most `limit`) until `count` have; how many have.
std::ptrdiff_t await_ended(const std::vector<Socket>& held, std::vector<bool>& gone, std::ptrdiff_t count,
                           std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> open;
    for (std::size_t i = 0; i < held.size(); ++i) {
      gone[i] = gone[i] || held[i].ended();
      if (!gone[i]) open.push_back(pollfd{held[i].fd, POLLIN, 0});
    }
    const auto n = std::count(gone.begin(), gone.end(), true);
    if (n >= count || std::chrono::steady_clock::now() >= until) return n;
    ::poll(open.data(), open.size(), 100);
  }
}

class ConnectionsTest : public BridgeFixture {
 protected:
  void SetUp() override { setenv("PEMBERDAX_TEST_DATA_DIR", (dir.path() / "data").c_str(), 1); }

  // What the server decided on the connections it took: the tests wait on
  // this, not on a pause.
  struct Entries {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t decided = 0;
    std::ptrdiff_t closed = 0;  // newcomers refused and connections closed to make room
  };
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  void watch_entries(BridgeServerOptions& o) {
    o.on_connection = [e = entries](bool admitted, bool made_room) {
      std::lock_guard lock(e->mutex);
      ++e->decided;
      e->closed += (admitted ? 0 : 1) + (made_room ? 1 : 0);
      e->changed.notify_all();
    };
  }
  // How many connections the server has closed, once it has decided on
  // `n`; nullopt when it has not within a minute.
  std::optional<std::ptrdiff_t> closed_once_decided(std::size_t n) {
    std::unique_lock lock(entries->mutex);
    if (!entries->changed.wait_for(lock, 60s, [&] { return entries->decided >= n; })) return std::nullopt;
    return entries->closed;
  }

  // 32 connections that send nothing and 32 that send half a request.
  std::vector<Socket> idle_connections() {
    std::vector<Socket> held;
    for (int i = 0; i < 64; ++i) {
      Socket s(port);
      EXPECT_GE(s.fd, 0);
      if (i % 2 == 1) {
        EXPECT_TRUE(s.send("GET /status HTTP/1.1\r\nHost: " + host() + "\r\n"));
      }
      held.push_back(std::move(s));
    }
    return held;
  }

  // A whole GET /status on a new connection; the status line.
  std::string status_line() {
    Socket s(port);
    if (!s.send("GET /status HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n")) return "not sent";
    std::string answer;
    if (!s.read_to_end(30s, &answer)) return "no answer";
    return answer.substr(0, answer.find("\r\n"));
  }
};

TEST_F(ConnectionsTest, SixtyFourIdleConnectionsDoNotStallTheNextClient) {
  start_server();
  const std::vector<Socket> held = idle_connections();
  EXPECT_EQ(status_line(), "HTTP/1.1 200 OK");
  // Answered while every idle connection is still open: none had to time
  // out to make room.
  int silent = 0;
  for (const Socket& s : held) silent += s.silent() ? 1 : 0;
  EXPECT_EQ(silent, 64);
}

// Answers every agent route at once: what is under test is the body that
// must reach it first.
class AnsweringAgentRoutes final : public AgentRoutes {
 public:
  BridgeReply register_agent(const forms::AgentRegisterRequest&) override { return plain_reply(200, "ok"); }
  BridgeReply registration_status(std::string_view) override { return plain_reply(200, "ok"); }
  BridgeReply list_agents() override { return plain_reply(200, "ok"); }
  BridgeReply revoke_agent(std::string_view) override { return plain_reply(200, "ok"); }
  BridgeReply agent_request(const AgentCaller&, forms::AgentRequestPayload) override { return plain_reply(200, "ok"); }
  BridgeReply mcp_request(const AgentCaller&, forms::McpRequestPayload) override { return plain_reply(200, "ok"); }
  BridgeReply agent_request_status(const AgentCaller&, std::string_view) override { return plain_reply(200, "ok"); }
  BridgeReply mcp_request_status(const AgentCaller&, std::string_view) override { return plain_reply(200, "ok"); }
};

// A complete head and the first byte of a body that is never finished:
// agent registration needs no token, the request routes an agent's.
std::vector<std::string> body_trickle_heads(const std::string& host) {
  const std::string agent = "Authorization: Bearer " + kAgentToken + "\r\n";
  auto head = [&](const std::string& path, const std::string& auth, const std::string& framing) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "Content-Type: application/json\r\n" +
           framing + "\r\n\r\n";
  };
  return {
      head("/agent/register", "", "Content-Length: 400") + "{",
      head("/mcp/request", agent, "Content-Length: 400") + "{",
      head("/agent/request", agent, "Content-Length: 400") + "{",
      head("/agent/register", "", "Transfer-Encoding: chunked") + "190\r\n{",
  };
}

TEST_F(ConnectionsTest, IdleHalfSentAndTricklingConnectionsAreClosedAfterTheirTime) {
  BridgeServerOptions o;
  o.idle_timeout = 200ms;
  o.request_timeout = 600ms;
  BridgeDeps d = deps();
  d.agent_routes = std::make_shared<AnsweringAgentRoutes>();
  start_server(o, std::move(d));
  const std::vector<Socket> held = idle_connections();
  // A byte every 50 ms keeps every single read short; the request as a
  // whole, head or body, still runs out of time.
  std::vector<std::pair<Socket, std::string>> tricklers;
  tricklers.emplace_back(Socket(port), "X");
  ASSERT_TRUE(tricklers.back().first.send("GET /status HTTP/1.1\r\n"));
  for (const std::string& head : body_trickle_heads(host())) {
    tricklers.emplace_back(Socket(port), " ");
    ASSERT_TRUE(tricklers.back().first.send(head));
  }
  std::vector<bool> trickle_closed(tricklers.size(), false);
  for (int i = 0; i < 200 && std::count(trickle_closed.begin(), trickle_closed.end(), false) > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    for (std::size_t t = 0; t < tricklers.size(); ++t)
      trickle_closed[t] =
          trickle_closed[t] || !tricklers[t].first.send(tricklers[t].second) || tricklers[t].first.ended();
  }
  for (std::size_t t = 0; t < tricklers.size(); ++t) EXPECT_TRUE(trickle_closed[t]) << t;
  int closed = 0;
  for (const Socket& s : held) closed += s.read_to_end(10s) ? 1 : 0;
  EXPECT_EQ(closed, 64);
  EXPECT_EQ(status_line(), "HTTP/1.1 200 OK");
}

TEST_F(ConnectionsTest, ThreeHundredTricklingBodiesDoNotStallStatus) {
  BridgeServerOptions o;
  o.idle_timeout = 60s;
  o.request_timeout = 60s;  // only making room closes a trickling body here
  watch_entries(o);
  BridgeDeps d = deps();
  d.agent_routes = std::make_shared<AnsweringAgentRoutes>();
  start_server(o, std::move(d));
  const std::vector<std::string> heads = body_trickle_heads(host());
  std::vector<Socket> held;
  std::vector<bool> gone;
  auto open_trickler = [&] {
    Socket s(port);
    const bool sent = s.fd >= 0 && s.send(heads[held.size() % heads.size()]);
    held.push_back(std::move(s));
    gone.push_back(false);
    return sent;
  };
  // Every trickler beyond the 256 places is closed once the server has
  // taken them all (and the probes so far): only then is the table full of
  // bodies being read.
  auto wait_full = [&](std::size_t probes) {
    const auto closed = closed_once_decided(held.size() + probes);
    if (!closed) return false;
    const auto beyond = static_cast<std::ptrdiff_t>(held.size()) - 256;
    return await_ended(held, gone, *closed, 30s) >= std::max(beyond, *closed);
  };
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(open_trickler());
  // Every probe comes to a table full of trickling bodies (two newcomers
  // refill the place the last probe took) and is answered while the bodies
  // go on, a byte each between probes.
  std::vector<double> latencies_ms;
  int answered = 0;
  for (int probe = 0; probe < 40; ++probe) {
    ASSERT_TRUE(open_trickler() && open_trickler());
    ASSERT_TRUE(wait_full(static_cast<std::size_t>(probe))) << "probe " << probe;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!gone[i]) held[i].send(" ");
    const auto start = std::chrono::steady_clock::now();
    const std::string line = status_line();
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(line, "HTTP/1.1 200 OK") << "probe " << probe;
    answered += line == "HTTP/1.1 200 OK" ? 1 : 0;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::cout << "status beside 300 trickling bodies: " << answered << " of 40 answered, median "
            << latencies_ms[latencies_ms.size() / 2] << " ms, max " << latencies_ms.back() << " ms\n";
}

TEST_F(ConnectionsTest, PastTheCapTheLongestWaitingMakeRoom) {
  BridgeServerOptions o;
  o.idle_timeout = 60s;
  o.request_timeout = 60s;  // only making room closes a connection here
  o.max_connections = 8;
  watch_entries(o);
  start_server(o);
  const std::vector<Socket> held = idle_connections();
  EXPECT_EQ(status_line(), "HTTP/1.1 200 OK");
  // 64 idle and one client on 8 places: those that waited longest, in the
  // order they came in, were closed. 7 idle ones are still held, or 8 when
  // the client's place came free before the last idle one was taken. Seen
  // once the server has decided on all 65 and its closing has arrived.
  const auto closures = closed_once_decided(65);
  ASSERT_TRUE(closures) << "not every connection was taken";
  std::vector<bool> gone(held.size(), false);
  const auto closed = await_ended(held, gone, *closures, 30s);
  EXPECT_EQ(closed, *closures);
  EXPECT_TRUE(closed == 56 || closed == 57) << closed;
  // The last ones to come are the ones kept; the place the client freed
  // may have gone to any idle one that was still to be taken.
  const auto kept_early = std::count(gone.begin(), gone.end() - 8, false);
  EXPECT_LE(kept_early, 57 - closed) << "kept before the last 8";
}

// One end held by the table, the other the client's.
struct Pair {
  int held = -1, client = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)
      std::tie(held, client) = std::pair(fds[0], fds[1]);
  }
  ~Pair() {
    for (int fd : {held, client})
      if (fd >= 0) ::close(fd);
  }
  bool ended() const {
    char c;
    return ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// A connection closed to make room still holds its place until its thread
// has left; a place freed meanwhile by one that ended on its own is free,
// and the next newcomer must not close another for it.
TEST(ConnectionTableTest, APlaceOnItsWayOutIsNotClosedForTwice) {
  ConnectionTable table(2);
  const auto t0 = std::chrono::steady_clock::now();
  Pair a, b, c, d;
  const auto ta = table.enter(a.held, t0);
  const auto tb = table.enter(b.held, t0 + 1ms);
  ASSERT_TRUE(ta && tb);
  bool made_room = false;
  const auto tc = table.enter(c.held, t0 + 2ms, &made_room);
  ASSERT_TRUE(tc);
  EXPECT_TRUE(made_room);
  EXPECT_TRUE(a.ended());
  table.leave(*tb);  // ended on its own, while the first is on its way out
  const auto td = table.enter(d.held, t0 + 3ms, &made_room);
  ASSERT_TRUE(td);
  EXPECT_FALSE(made_room);
  EXPECT_FALSE(c.ended());
  for (const auto& t : {ta, tc, td}) table.leave(*t);
}

}  // namespace
}  // namespace pemberdax::bridge::testing
