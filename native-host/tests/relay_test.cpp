// The relay against a fake bridge: what goes over the wire and how each
// answer comes back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_bridge.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/desktop.hpp"

namespace pemberdax::native_host::testing {
namespace {

json::Value parse(std::string_view text) { return *json::json_value_from_slice(text); }

class Relay : public ::testing::Test {
 protected:
  FakeBridge bridge;
  Result<json::Value> call(std::string_view method, std::string_view path, const json::Value* body = nullptr,
                           const SecretString* token = nullptr) {
    return relay_to_bridge(RelayCall{method, path, body, token, kRelayConnectTimeout}, bridge.port());
  }
};

TEST_F(Relay, WhatIsSent) {
  bridge.answer("/p", {200, "{}"});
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
  const Case cases[] = {
      {"get, lower case", "get", &body, nullptr, "GET", "", std::nullopt},
      {"post, mixed case", "Post", &body, &token, "POST", R"({"a":[true,null],"z":1})", "Bearer tok en"},
      {"post without body", "POST", nullptr, nullptr, "POST", "null", std::nullopt},
      // Sent as "Bearer " and nothing more; the server drops the trailing blank.
      {"empty token", "GET", nullptr, &empty, "GET", "", "Bearer"},
  };
  for (const Case& c : cases) {
    bridge.forget();
    auto r = call(c.method, "/p?origin=https%3A%2F%2Fa.example&x=1", c.body, c.token);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    const auto seen = bridge.seen();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].method, c.want_method) << c.what;
    EXPECT_EQ(seen[0].target, "/p?origin=https%3A%2F%2Fa.example&x=1") << c.what;
    EXPECT_EQ(seen[0].body, c.want_body) << c.what;
    EXPECT_EQ(seen[0].content_type, "application/json") << c.what;
    EXPECT_EQ(seen[0].authorization, c.want_auth) << c.what;
    EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(bridge.port())) << c.what;
    EXPECT_EQ(seen[0].origin, std::nullopt) << c.what;
  }
}

TEST_F(Relay, RefusedBeforeSending) {
  const std::pair<std::string, std::string> methods[] = {{"put", "unsupported method: PUT"},
                                                         {"", "unsupported method: "},
                                                         {"DELETE", "unsupported method: DELETE"}};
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
  EXPECT_TRUE(bridge.seen().empty());
}

// A path that would turn the bridge address into a user name and go to
// another server (here another one on loopback) sends nothing anywhere.
TEST_F(Relay, PathCannotLeaveTheBridge) {
  FakeBridge elsewhere;
  elsewhere.answer("/x", {200, "{}"});
  const SecretString token("secret");
  const std::string other = std::to_string(elsewhere.port());
  for (const std::string& path : {"@127.0.0.1:" + other + "/x", "@localhost:" + other + "/x", std::string("@127.0.0.2/x"),
                                 ":" + other + "/x", std::string("0/x")}) {
    auto r = relay_to_bridge(RelayCall{"GET", path, nullptr, &token, kRelayConnectTimeout}, bridge.port());
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().message().starts_with("bridge request failed: ")) << path << ": " << r.error().message();
  }
  EXPECT_TRUE(elsewhere.seen().empty());
  EXPECT_TRUE(bridge.seen().empty());
  // Still fine: a query or fragment right after the port.
  bridge.answer("/", {200, "1"});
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
      if (c.status >= 300) {
        EXPECT_EQ(r.error().status(), c.status);
      }
    }
  }
}

TEST_F(Relay, AnswerSizeLimit) {
  const std::string limit_body = "\"" + std::string(kMaxAnswerBytes - 2, 'x') + "\"";
  bridge.answer("/fits", {200, limit_body});
  auto fits = call("GET", "/fits");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->as_string().size(), kMaxAnswerBytes - 2);

  bridge.answer("/big", {200, limit_body + " "});
  auto big = call("GET", "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "bridge answer is larger than 10485760 bytes");

  bridge.answer("/bigerr", {500, limit_body + " "});
  auto bigerr = call("GET", "/bigerr");
  ASSERT_FALSE(bigerr);
  EXPECT_EQ(bigerr.error().message(), "bridge HTTP 500: ");
}

TEST_F(Relay, NothingListening) {
  auto r = relay_to_bridge(RelayCall{"GET", "/status", nullptr, nullptr, kProbeConnectTimeout}, closed_port());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("bridge request failed: ")) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::transport);
}

TEST_F(Relay, ProxyVariablesAreIgnored) {
  bridge.answer("/status", {200, R"({"ok":true})"});
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = call("GET", "/status");
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bridge.seen().size(), 1u);
}

}  // namespace
}  // namespace pemberdax::native_host::testing
