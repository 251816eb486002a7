// The relay against a fake bridge: what goes over the wire and how each
// answer comes back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <thread>

#include "fake_bridge.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/desktop.hpp"

namespace pemberdax::native_host::testing {
namespace {

// Checks relay_to_bridge from both ends of a loopback connection: the request as the server
// received it, and the Result the caller gets back. The Relay tests script a FakeBridge with
// answer(), send through call() and then read seen(). The RelayWire tests use RawServer, whose
// thread sends hand-written bytes while the calling thread runs the relay, so framing and broken
// heads can be tried as well. Many error texts are compared in full, so rewording one in the relay
// breaks the tables here.
json::Value parse(std::string_view text) { return *json::json_value_from_slice(text); }

class Relay : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so scripted answers and recorded requests
  // don't carry over between tests.
  FakeBridge bridge;
  Result<json::Value> call(std::string_view method, std::string_view path, const json::Value* body = nullptr,
                           const SecretString* token = nullptr) {
    return relay_to_bridge(RelayCall{method, path, body, token, kRelayConnectTimeout}, bridge.port());
  }
};

TEST_F(Relay, WhatIsSent) {
  bridge.answer("/p", {200, "{}"});
  // The keys are deliberately out of order: the body goes out as {"a":[true,null],"z":1}, sorted
  // and without blanks.
  const json::Value body = parse(R"({"z":1,"a":[true,null]})");
  const SecretString token("tok en");
  const SecretString empty;
  struct Case {
    const char* what;
    std::string method;
    const json::Value* body;
    const SecretString* token;
    std::string want_method, want_body;
    std::optional<std::string> want_auth;
  };
  // A GET drops the body it was given, while a POST without one sends the JSON text null. In
  // want_auth, nullopt means the header is absent, which differs from a header with an empty
  // token.
  const Case cases[] = {
      {"get, lower case", "get", &body, nullptr, "GET", "", std::nullopt},
      {"post, mixed case", "Post", &body, &token, "POST", R"({"a":[true,null],"z":1})", "Bearer tok en"},
      {"post without body", "POST", nullptr, nullptr, "POST", "null", std::nullopt},
      // Sent as "Bearer " and nothing more; the server drops the trailing blank.
      {"empty token", "GET", nullptr, &empty, "GET", "", "Bearer"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's request, so that the count of one below speaks for this case
    // alone.
    bridge.forget();
    auto r = call(c.method, "/p?origin=https%3A%2F%2Fa.example&x=1", c.body, c.token);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    const auto seen = bridge.seen();
    // Has to be a fatal check, because the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].method, c.want_method) << c.what;
    // The escapes must arrive as they were written: decoding %3A or escaping the percent sign
    // again would change the origin value in the query.
    EXPECT_EQ(seen[0].target, "/p?origin=https%3A%2F%2Fa.example&x=1") << c.what;
    EXPECT_EQ(seen[0].body, c.want_body) << c.what;
    EXPECT_EQ(seen[0].content_type, "application/json") << c.what;
    EXPECT_EQ(seen[0].authorization, c.want_auth) << c.what;
    EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(bridge.port())) << c.what;
    // This is the Origin header, not the origin parameter in the query; the relay must not add
    // one.
    EXPECT_EQ(seen[0].origin, std::nullopt) << c.what;
  }
}

TEST_F(Relay, RefusedBeforeSending) {
  // The method is upper-cased before it is checked, so "put" is reported as PUT.
  const std::pair<std::string, std::string> methods[] = {
      {"put", "unsupported method: PUT"}, {"", "unsupported method: "}, {"DELETE", "unsupported method: DELETE"}};
  for (const auto& [method, want] : methods) {
    auto r = call(method, "/p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  // Without a "/" the path runs into the port digits.
  auto r = call("GET", "status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("bridge request failed: ")) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::transport);
  // Covers all the calls above: a refused method or path must not reach the bridge at all.
  EXPECT_TRUE(bridge.seen().empty());
}

// A path that would turn the bridge address into a user name and go to
// another server (here another one on loopback) sends nothing anywhere.
TEST_F(Relay, PathCannotLeaveTheBridge) {
  FakeBridge elsewhere;
  elsewhere.answer("/x", {200, "{}"});
  const SecretString token("secret");
  const std::string other = std::to_string(elsewhere.port());
  for (const std::string& path : {"@127.0.0.1:" + other + "/x", "@localhost:" + other + "/x",
                                  std::string("@127.0.0.2/x"), ":" + other + "/x", std::string("0/x")}) {
    auto r = relay_to_bridge(RelayCall{"GET", path, nullptr, &token, kRelayConnectTimeout}, bridge.port());
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().message().starts_with("bridge request failed: ")) << path << ": " << r.error().message();
  }
  EXPECT_TRUE(elsewhere.seen().empty());
  EXPECT_TRUE(bridge.seen().empty());
  // Still fine: a query or fragment right after the port.
  bridge.answer("/", {200, "1"});
  // Unlike the paths above, "?" cannot extend the port or the host, so the address stays that of
  // the bridge.
  EXPECT_TRUE(call("GET", "?a=1"));
  EXPECT_TRUE(call("GET", "/#frag"));
}

TEST_F(Relay, AnswerMapping) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> data;  // compact JSON of the value, or
    std::string error;                // the error text
  };
  // An empty or all-blank body on a 2xx status becomes null. 18446744073709551615 is 2^64-1 and
  // must survive exactly, which a double could not do. In "{} {}" the second value starts at
  // column 4. The lone byte e9 is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  // The 302 is reported as an error instead of being followed.
  const Case cases[] = {
      {200, R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})", ""},
      {200, "", "null", ""},
      {204, "", "null", ""},
      {201, " \r\n\t ", "null", ""},
      {200, "[1,-2,3.5,18446744073709551615]", "[1,-2,3.5,18446744073709551615]", ""},
      {200, "OK", std::nullopt, "expected value at line 1 column 1"},
      {200, "{} {}", std::nullopt, "trailing characters at line 1 column 4"},
      {403, R"({"error":"vault is locked"})", std::nullopt, R"(bridge HTTP 403: {"error":"vault is locked"})"},
      {429, "", std::nullopt, "bridge HTTP 429: "},
      {500, "caf\xe9", std::nullopt, "bridge HTTP 500: caf\xef\xbf\xbd"},
      {302, "moved", std::nullopt, "bridge HTTP 302: moved"},
  };
  for (const Case& c : cases) {
    bridge.answer("/a", {c.status, c.body});
    auto r = call("GET", "/a");
    if (c.data) {
      ASSERT_TRUE(r) << c.status << " " << c.body << ": " << r.error().message();
      EXPECT_EQ(json::to_json_string(*r), *c.data);
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error().message(), c.error);
      // The two 200 rows with bad JSON also fail, but their error comes from parsing, so the
      // status is compared only for the rows the bridge itself refused.
      if (c.status >= 300) {
        EXPECT_EQ(r.error().status(), c.status);
      }
    }
  }
}

TEST_F(Relay, AnswerSizeLimit) {
  // The two quotes count towards the limit, so this body is exactly kMaxAnswerBytes long and must
  // still be accepted.
  const std::string limit_body = "\"" + std::string(kMaxAnswerBytes - 2, 'x') + "\"";
  bridge.answer("/fits", {200, limit_body});
  auto fits = call("GET", "/fits");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->as_string().size(), kMaxAnswerBytes - 2);

  // One trailing blank keeps the JSON valid, so only the size can cause the refusal.
  bridge.answer("/big", {200, limit_body + " "});
  auto big = call("GET", "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "bridge answer is larger than 10485760 bytes");

  // On an error status the oversized body is dropped but the status is still reported, so the
  // caller learns of the 500 rather than of the size.
  bridge.answer("/bigerr", {500, limit_body + " "});
  auto bigerr = call("GET", "/bigerr");
  ASSERT_FALSE(bigerr);
  EXPECT_EQ(bigerr.error().message(), "bridge HTTP 500: ");
}

TEST_F(Relay, NothingListening) {
  // No server is started here, so the failure comes from connecting and must have the transport
  // kind.
  auto r = relay_to_bridge(RelayCall{"GET", "/status", nullptr, nullptr, kProbeConnectTimeout}, closed_port());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("bridge request failed: ")) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::transport);
}

TEST_F(Relay, ProxyVariablesAreIgnored) {
  bridge.answer("/status", {200, R"({"ok":true})"});
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // If the relay honoured any of these, the request would go to that address and not to the fake
  // bridge. The no_proxy variables are cleared too, since an exemption for loopback would let the
  // test pass for the wrong reason.
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = call("GET", "/status");
  // Must come before the ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests in this process.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bridge.seen().size(), 1u);
}

}  // namespace
}  // namespace pemberdax::native_host::testing

namespace pemberdax::native_host::testing {
namespace {

// Answers each connection with fixed raw bytes, then closes it: the
// answer forms a library server would not produce on demand.
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves sin_port at 0, so the kernel picks a free port; getsockname then
    // reads it back for port(). Since the socket already listens when the constructor ends, a
    // client may connect before accept4 runs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Serves one connection with `answer` on a thread; returns the request.
  std::string serve_once(const std::string& answer, const std::function<std::string()>& client) {
    // Written only by the server thread and read here only after join(), so it needs no lock.
    std::string request;
    std::thread t([&] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // The head, then as many body bytes as it announces.
      auto complete = [&] {
        // The request is whole once the blank line and the announced body are in. With
        // "Content-Length: 10" the size must reach end + 4 + 10; the 16 skips the header name,
        // colon and blank. A match beyond the head belongs to the body and is ignored.
        const std::size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::size_t cl = request.find("Content-Length: ");
        const std::size_t body = cl == std::string::npos || cl > end ? 0 : std::stoul(request.substr(cl + 16));
        return request.size() >= end + 4 + body;
      };
      while (!complete()) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // The shutdown above gives the client its end of stream, which answers without a length
      // depend on. Reading on until the client closes avoids closing with unread input, which can
      // reset the connection and lose the answer.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
    // Runs on the calling thread while the other one serves. The client has to connect, or accept4
    // keeps waiting and join() does not return.
    result_ = client();
    t.join();
    return request;
  }
  const std::string& result() const { return result_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string result_;
};

// Folds both outcomes into one string, so a table row can expect either; the prefix keeps a value
// from matching an error text.
std::string outcome(const Result<json::Value>& r) {
  return r ? "data " + json::to_json_string(*r) : "error " + r.error().message();
}

TEST(RelayWire, AnswerForms) {
  // Chunk sizes 4 and 3 build {"a":1}, with the extension and trailer ignored. A body cut short (5
  // of 10 bytes) is a read failure on 200, but on 404 the status wins and the text stays empty.
  // The 99999999999 row sends no body, so the announced length alone must cause the refusal.
  // Faults in the head read "bridge request failed", faults in the body "failed to read the bridge
  // answer".
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\nX-T: 1\r\n\r\n",
       "data {\"a\":1}"},
      {"HTTP/1.1 200 OK\r\n\r\n[1,2]", "data [1,2]"},  // to the end of the connection
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\n{}", "data {}"},
      {"HTTP/1.0 204 No Content\r\n\r\n", "data null"},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbad!", "error bridge HTTP 500: bad!"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nshort", "error bridge HTTP 404: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "error failed to read the bridge answer: the connection closed inside the answer's body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "error bridge answer is larger than 10485760 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "error failed to read the bridge answer: the answer has a malformed chunk"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}",
       "error bridge request failed: the answer has a malformed Content-Length"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "error bridge request failed: the answer is not HTTP/1.x"},
      {"", "error bridge request failed: the connection closed inside the answer's head"},
  };
  for (const auto& [answer, want] : cases) {
    RawServer server;
    server.serve_once(answer, [&] { return outcome(relay_to_bridge(RelayCall{"GET", "/s"}, server.port())); });
    EXPECT_EQ(server.result(), want) << answer;
  }
}

TEST(RelayWire, RequestBytes) {
  RawServer server;
  const json::Value body = *json::json_value_from_slice(R"({"k":"\u00e9"})");
  const SecretString token("abc");
  const std::string request = server.serve_once("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", [&] {
    return outcome(relay_to_bridge(RelayCall{"post", "/p?q=\xc3\xa9#frag", &body, &token}, server.port()));
  });
  EXPECT_EQ(server.result(), "data null");
  // Compared byte for byte, header order included. The non-ASCII query character is
  // percent-encoded and the fragment is not sent.
  EXPECT_EQ(request, "POST /p?q=%C3%A9 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Type: application/json\r\nAuthorization: Bearer abc\r\nContent-Length: 10\r\n"
                         "Connection: close\r\n\r\n{\"k\":\"\xc3\xa9\"}");
}

TEST(RelayWire, NoHeaderInjection) {
  const SecretString bad_token("t\r\nX-Evil: 1");
  // RelayCall holds a pointer to the token, so bad_token has to outlive the table.
  const std::pair<RelayCall, std::string> cases[] = {
      {RelayCall{"GET", "/a b"}, "bridge request failed: the path holds a blank or control character"},
      {RelayCall{"GET", "/a\r\nX-Evil: 1"}, "bridge request failed: the path holds a blank or control character"},
      {RelayCall{"GET", "/a", nullptr, &bad_token},
       "bridge request failed: the token holds a control character and cannot go in a header"},
  };
  for (const auto& [call, want] : cases) {
    // Nothing listens on this port, so getting these texts and not a connection error shows that
    // the check comes before connecting.
    auto r = relay_to_bridge(call, closed_port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace pemberdax::native_host::testing
