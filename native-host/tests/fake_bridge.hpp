/*
 * Runs an httplib server on a thread of its own, on a free port that the system picks. The handler
 * on the server's side and the test's calls to answer(), seen() and forget() share the answers and
 * the record under one mutex. The constructor returns only once the server loop runs, so a test
 * can connect at once, and the destructor stops the loop before joining. closed_port gives the
 * opposite case, a port on which connecting fails.
 */
#pragma once

// A stand-in for the desktop program's bridge on 127.0.0.1: answers each
// path as told and records every request it gets.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pemberdax::native_host::testing {

// The headers are optional so that a test can tell one that was not sent from one sent empty.
struct SeenRequest {
  std::string method;
  std::string target;  // path with query
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
  std::optional<std::string> host;
  std::optional<std::string> origin;
};

struct CannedAnswer {
  int status = 200;
  std::string body;
};

class FakeBridge {
 public:
  FakeBridge() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method,
                       req.target,
                       req.body,
                       header(req, "Content-Type"),
                       header(req, "Authorization"),
                       header(req, "Host"),
                       header(req, "Origin")};
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      // Looked up by path without the query, so "/status?x=1" gets the answer set for "/status",
      // while the record keeps the full target. A path with no answer set gets 404.
      auto it = answers_.find(req.path);
      const CannedAnswer a = it == answers_.end() ? CannedAnswer{404, R"({"error":"not found"})"} : it->second;
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    // Bound before the thread starts, so port_ is known and no longer changes when other threads
    // can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not begun yet.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeBridge() {
    // The thread leaves listen_after_bind() only after stop(); joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  // The handlers and the thread hold `this`, so the object must stay where it was built.
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  void answer(const std::string& path, CannedAnswer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<SeenRequest> seen() {
    // Returns a copy made under the lock, which stays valid while further requests arrive.
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  static std::optional<std::string> header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, CannedAnswer> answers_;
  std::vector<SeenRequest> seen_;
};

// A loopback port with nothing listening: bound, then closed.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // sin_port is still zero here, which asks the system for a free port; getsockname then tells
  // which one it chose. If either call fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace pemberdax::native_host::testing
