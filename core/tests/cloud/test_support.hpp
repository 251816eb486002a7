/*
 * Runs the two servers the cloud tests talk to and shows the tests what reached them.
 * LoopbackServer takes one connection at a time on its own thread, records the request and plays
 * the next ScriptedReply; the test reads copies back through requests() under a mutex, and a pipe
 * wakes the thread for shutdown. FakeCloud starts a Python child process and steers it over HTTP
 * through raw_http and parse_json. Ports are known only at run time, so a test takes its address
 * from base_url().
 */
#pragma once

// Helpers of the cloud tests: a scripted HTTP server on 127.0.0.1 that
// records raw requests and the fake cloud service in a child process with
// its control API.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/json.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::cloud::testing {

// One account's password and secret key, shared by the flows.
inline constexpr std::string_view kPassword = "Correct-Horse-9!";
inline constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";

using pemberdax::testing::json_text;
using pemberdax::testing::PythonServer;
using pemberdax::testing::run_python;
using pemberdax::testing::source_path;
using pemberdax::testing::TempDir;

// ---- a scripted loopback server --------------------------------------------

struct ScriptedReply {
  // kept_alive: answers and keeps the connection open; a request that comes
  // on it later is read, logged and dropped with the connection unanswered,
  // as a server closing an idle connection just as the request arrives. A
  // new connection arriving first closes it unused.
  enum class Mode { answer, silent, close, truncated, kept_alive };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  ScriptedReply(int status_ = 200, std::string body_ = {}, Headers headers_ = {}, Mode mode_ = Mode::answer)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), mode(mode_) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::answer;
  // The reason phrase on the status line; the client must not use it.
  std::string reason = "Whatever";
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Compares exactly against the stored lower-case names, so ask for "content-type", not
  // "Content-Type". Of repeated headers the first one wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// Answers each request with the next scripted reply (the last one again
// once the script is used up) and closes the connection after it (a
// kept_alive reply excepted).
class LoopbackServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. The thread starts last because run() needs the listening socket and the pipe. If bind or
  // listen fails, port_ stays 0 and no thread runs.
  explicit LoopbackServer(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  // Wake the thread, join it, and only then close the descriptors it may be polling. The byte is
  // never read, so the pipe stays readable and one write ends the present wait and each later one.
  ~LoopbackServer() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Waits for `fd` to be readable; false when the server is shutting down.
  bool wait_readable(int fd) { return wait_first(fd, -1) == fd; }

  // The first of `a` and `b` (-1: none) to be readable; -1 on shutdown.
  int wait_first(int a, int b) {
    // The pipe is tested first, so shutdown wins over waiting traffic, and `a` wins over `b` when
    // both are ready. Looking at revents as a whole also lets a hang-up through; the recv that
    // follows then reports it.
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (poll(fds, b < 0 ? 2 : 3, -1) < 0) return -1;
      if (fds[0].revents) return -1;
      if (fds[1].revents) return a;
      if (b >= 0 && fds[2].revents) return b;
    }
  }

  void record(const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
  }

  // Serves connections strictly in turn, so a silent reply holds up later clients until the
  // destructor runs.
  void run() {
    std::size_t next = 0;
    while (wait_readable(listen_fd_)) {
      const int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      RecordedRequest req;
      const bool got = read_request(conn, req);
      // Recorded before the reply goes out, so a client that has its answer finds the request in
      // requests().
      if (got) record(req);
      // With two replies, connections 0, 1 and 2 get replies 0, 1 and 1. A connection that breaks
      // off before a whole request uses up a reply too, as `next` advances either way.
      const ScriptedReply& r = replies_.empty() ? fallback_ : replies_[std::min(next, replies_.size() - 1)];
      ++next;
      if (got) answer(conn, r);
      // The late request does not advance `next`, so a retry on a new connection gets the reply
      // after this one. The wait also ends when the client closes `conn`; read_request then fails
      // and nothing is recorded.
      if (got && r.mode == ScriptedReply::Mode::kept_alive && wait_first(conn, listen_fd_) == conn) {
        RecordedRequest late;
        if (read_request(conn, late)) record(late);
      }
      close(conn);
    }
  }

  // Reads up to the blank line that ends the head, then until Content-Length bytes of body are
  // there. False means shutdown, a receive error or an early close, and `req` may then be partly
  // filled.
  bool read_request(int conn, RecordedRequest& req) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(conn)) return false;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    // `head` stops before the blank line, so the last header has no line break after it: find
    // gives npos, the rest is taken as the line and the loop ends.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    // recv may have read past the head, so what follows the 4-byte separator already belongs to
    // the body.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < content_length) {
      if (!wait_readable(conn)) return false;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(int conn, const ScriptedReply& r) {
    using Mode = ScriptedReply::Mode;
    if (r.mode == Mode::silent) {
      wait_readable(wake_[0]);  // holds the connection until shutdown
      return;
    }
    if (r.mode == Mode::close) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    // A truncated reply with 5 body bytes announces 105, so the client sees the connection end
    // inside the body.
    const std::size_t announced = r.body.size() + (r.mode == Mode::truncated ? 100 : 0);
    out += "Content-Length: " + std::to_string(announced) + "\r\n";
    // Left out for kept_alive, since HTTP/1.1 keeps connections open by default and the client has
    // to believe it can reuse this one.
    if (r.mode != Mode::kept_alive) out += "Connection: close\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
      // would kill the test process.
      const ssize_t n = send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::vector<ScriptedReply> replies_;
  ScriptedReply fallback_{500, "no scripted reply"};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> seen_;
};

// A port that refuses connections: bound, never listened on... then closed.
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ---- plain HTTP for the control API ----------------------------------------

struct HttpResult {
  long status = 0;
  std::string body;
};

// A status of 0 means the transfer failed. An HTTP error such as 404 still counts as performed and
// comes back with its body.
inline HttpResult raw_http(const std::string& method, const std::string& url, const std::string& body = {}) {
  HttpResult out;
  CURL* curl = curl_easy_init();
  if (!curl) return out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, which could divert calls to the loopback address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) {
    // curl keeps this pointer without copying, so `body` has to live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The unary plus makes the lambda a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning another count than s * n would make curl abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// Text that does not parse gives a default-constructed Value, so callers check the type before
// reading fields.
inline json::Value parse_json(const std::string& text) {
  auto v = json::json_value_from_slice(text);
  return v ? std::move(*v) : json::Value();
}

// ---- the fake cloud service ------------------------------------------------

class FakeCloud {
 public:
  FakeCloud() : child_({source_path("core/tests/cloud/fake_cloud/fake_cloud.py")}), port_(child_.port()) {}

  bool ok() const { return port_ > 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  HttpResult control(const std::string& method, const std::string& name, const std::string& body = {}) const {
    return raw_http(method, base_url() + "/__control/" + name, body);
  }
  json::Value control_json(const std::string& method, const std::string& name, const std::string& body = {}) const {
    return parse_json(control(method, name, body).body);
  }
  void fault(const std::string& fault_json) const { control("POST", "faults", fault_json); }
  void reset() const { control("POST", "reset"); }
  // The logged requests of one route key ("PUT /api/vault"), or all.
  std::vector<json::Value> requests(const std::string& route = {}) const {
    // Only spaces are escaped: "PUT /api/vault" becomes requests?route=PUT%20/api/vault. Keep
    // characters with a meaning in a query, such as & or #, out of `route`.
    std::string name = "requests";
    if (!route.empty()) {
      std::string enc;
      for (char c : route) enc += c == ' ' ? std::string("%20") : std::string(1, c);
      name += "?route=" + enc;
    }
    json::Value v = control_json("GET", name);
    std::vector<json::Value> out;
    // A failed call or a reply without the array gives an empty vector, the same as no logged
    // requests.
    if (v.is_object())
      if (const json::Value* items = v.as_object().find("requests"); items && items->is_array())
        out = items->as_array();
    return out;
  }

 private:
  PythonServer child_;
  int port_ = 0;
};

}  // namespace pemberdax::cloud::testing
