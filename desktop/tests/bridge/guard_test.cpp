/*
 * Exercises the bridge's request guard in parts and then as a whole: the Host and Origin checks by
 * table, the path-to-bucket mapping, the sliding-window limiter, and at last guard_request, which
 * joins them. A request meets the duplicate and framing refusals first, then the Host check, and
 * on paths such as /pairing/start the origin check and the limit after that. The order matters
 * because a refused request must use up none of the limit. Time comes from a hand-moved clock, so
 * window edges are tested to the nanosecond without waiting.
 */
#include "pemberdax/bridge/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pemberdax::bridge {
namespace {

// The port the guard is told it serves; the functions are called directly, so nothing listens on
// it.
constexpr std::uint16_t kPort = 40123;

TEST(HostCheck, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost:40123", true},
      {"LOCALHOST:40123", true},
      {"localhost.:40123", true},
      {"localhost..:40123", true},
      {"localhost", true},
      {"127.0.0.1:40123", true},
      {"127.5.6.7:40123", true},
      {"127.0.0.1", true},
      {"[::1]:40123", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]:40123", true},
      {"localhost:+40123", true},
      {"localhost:0040123", true},
      {" \tlocalhost:40123\t ", true},
      {"[localhost]:40123", true},
      {"[127.0.0.1]", true},
      {"localhost:40124", false},
      {"localhost:", false},
      {"localhost:+", false},
      {"localhost:-40123", false},
      {"localhost:++40123", false},
      {"localhost:40123 ", true},  // trimmed as a whole
      {"localhost: 40123", false},
      {"0.0.0.0:40123", false},
      {"192.168.1.5:40123", false},
      {"127.1:40123", false},
      {"127.0.0.01:40123", false},
      {"0x7f.0.0.1:40123", false},
      {"127.0.0.1.1", false},
      {"evil.test:40123", false},
      {"localhost.evil.test:40123", false},
      {"[::2]:40123", false},
      {"[::ffff:127.0.0.1]:40123", false},
      {"::1:40123", false},
      {"[::1]40123", false},
      {"[::1]:", false},
      {"[::1", false},
      {"localhost:65536", false},
      {"localhost:99999999999999999999", false},
      {"", false},
      {"   ", false},
  };
  for (auto [value, ok] : cases) EXPECT_EQ(check_host_header(value, kPort), ok) << '"' << value << '"';
  // Zero is compared like any other port number, not taken for a missing one.
  EXPECT_TRUE(check_host_header("localhost:0", 0));
}

TEST(OriginCheck, Table) {
  using O = std::optional<std::string_view>;
  struct Case {
    // An empty optional stands for a header that was not sent, which differs from one sent blank.
    O fetch_site;
    O origin;
    bool ok;
  };
  // The cases hold views into these two strings, so both must be declared before the table and
  // outlive it.
  const std::string ext32 = "chrome-extension://" + std::string(32, 'a');
  const std::string ext32_slash = ext32 + "/";
  const Case cases[] = {
      {{}, {}, true},
      {{}, "", true},
      {{}, "   ", true},
      {{}, "null", false},
      {{}, "NULL", false},
      {{}, ext32, true},
      {{}, ext32_slash, true},
      {{}, "chrome-extension://abc//", true},
      {{}, "moz-extension://0f1e-2d3c_4b5a", true},
      {{}, "chrome-extension://", false},
      {{}, "chrome-extension:///", false},
      {{}, "chrome-extension://a.b", false},
      {{}, "chrome-extension://a/b", false},
      {{}, "Chrome-Extension://abc", false},
      {{}, "http://localhost", true},
      {{}, "http://localhost:3000", true},
      {{}, "https://LOCALHOST.", true},
      {{}, "http://127.0.0.1", true},
      {{}, "http://127.1:8080", true},
      {{}, "http://0x7f000001", true},
      {{}, "http://[::1]:5000", true},
      {{}, "http://[::2]", false},
      {{}, "https://localhost.evil.test", false},
      {{}, "http://evil.test:40123", false},
      {{}, "http://192.168.1.5", false},
      {{}, "ftp://localhost", false},
      {{}, "localhost", false},
      {{}, "http://localhost:99999", false},
      {{}, "http://user@localhost", true},  // only the host is judged
      {"cross-site", ext32, false},
      {"CROSS-SITE", ext32, false},
      {"same-origin", "http://localhost", true},
      {"none", {}, true},
      {"cross-site\x01", {}, true},        // not text: ignored
      {{}, "http://evil.test\x01", true},  // not text: counts as absent
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_origin(c.fetch_site, c.origin), c.ok)
        << (c.fetch_site ? *c.fetch_site : "-") << " | " << (c.origin ? *c.origin : "-");
}

TEST(RateLimit, BucketsByRawPath) {
  EXPECT_EQ(rate_limit_key_for_path("/pairing/start"), (RateBucket{"pairing/start", 10}));
  // Whatever follows the prefix falls in one bucket, so polling many different ids still shares a
  // single budget of 180.
  EXPECT_EQ(rate_limit_key_for_path("/pairing/status/"), (RateBucket{"pairing/status", 180}));
  EXPECT_EQ(rate_limit_key_for_path("/pairing/status/abc/x"), (RateBucket{"pairing/status", 180}));
  EXPECT_EQ(rate_limit_key_for_path("/extension/focus"), (RateBucket{"extension/focus", 30}));
  EXPECT_EQ(rate_limit_key_for_path("/agent/register"), (RateBucket{"agent/register", 10}));
  // Matching is exact on the undecoded path: another case, a trailing slash after /pairing/start
  // or an escaped slash gives no bucket, and so no limit.
  for (auto p : {"/pairing/start/", "/Pairing/start", "/pairing/status", "/pairing%2Fstart", "/status", "",
                 "/agent/register/abc/status"})
    EXPECT_EQ(rate_limit_key_for_path(p), std::nullopt) << p;
}

TEST(RateLimit, SlidingWindowReopensWhenTheOldestStampIsOlderThanSixtySeconds) {
  ManualMonotonicClock clock;
  RateLimiter limiter(clock);
  // The accepted hits are stamped at 0, 1, ... 9 s, and the clock reads 10 s when the loop ends.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.hit("pairing/start", 10));
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(limiter.hit("pairing/start", 10));
  EXPECT_TRUE(limiter.hit("extension/focus", 30));  // buckets are apart
  // The first stamp is now 10 s old; at exactly 60 s it still counts.
  clock.advance(std::chrono::seconds(50));
  // The clock reads 60 s, and the stamp from 0 s is exactly 60 s old, so all ten still fill the
  // window.
  EXPECT_FALSE(limiter.hit("pairing/start", 10));
  // Refused hits did not push the moment back.
  clock.advance(std::chrono::nanoseconds(1));
  // One nanosecond later the 0 s stamp drops out, which leaves nine and room for one hit.
  EXPECT_TRUE(limiter.hit("pairing/start", 10));
  // That hit took the free place: the window again holds ten, the oldest from 1 s.
  EXPECT_FALSE(limiter.hit("pairing/start", 10));
  clock.advance(std::chrono::seconds(1));
  // The 1 s stamp has now passed 60 s as well, so places come back one by one and not all at once.
  EXPECT_TRUE(limiter.hit("pairing/start", 10));
}

TEST(RateLimit, ExactUnderContention) {
  // The clock is never advanced here, so no stamp expires and the total cannot exceed one window's
  // limit.
  ManualMonotonicClock clock;
  RateLimiter limiter(clock);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads of 125 make 1000 tries for 180 places. If checking and recording were not
      // one atomic step, two threads could take the same last place and the count would pass 180.
      for (int i = 0; i < 125; ++i)
        if (limiter.hit("pairing/status", 180)) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 180);
}

// The result holds views only: the path and header texts must outlive it, as the literals used
// here do.
RequestView request(std::string_view path, std::vector<std::pair<std::string_view, std::string_view>> headers) {
  return RequestView{"POST", path, {}, std::move(headers)};
}

// Whichever of two Host headers (or two lengths) a check reads, another
// reader could take the other: such a request is refused before any check
// reads one, in every order and header casing.
TEST(Guard, RequestsThatReadTwoWaysAreRefusedFirst) {
  using H = std::vector<std::pair<std::string_view, std::string_view>>;
  // Names match in any case but only as a whole, so X-Host and Hosts do not count as a second
  // Host. Two equal values are refused like two different ones, and a repeated Transfer-Encoding
  // is reported as a duplicate even when one of its codings is unsupported. No refusal means the
  // request passes.
  const std::pair<H, std::optional<PlainRefusal>> cases[] = {
      {{{"Host", "localhost"}, {"Host", "evil.test"}}, kDuplicateHost},
      {{{"Host", "evil.test"}, {"Host", "localhost"}}, kDuplicateHost},
      {{{"host", "localhost"}, {"HOST", "localhost"}}, kDuplicateHost},
      {{{"hOsT", "localhost"}, {"origin", "null"}, {"Host", "127.0.0.1"}}, kDuplicateHost},
      {{{"Host", "localhost"}, {"Host", ""}}, kDuplicateHost},
      {{{"Host", "localhost"}, {"Content-Length", "2"}, {"content-length", "0"}}, kDuplicateContentLength},
      {{{"Host", "localhost"}, {"CONTENT-LENGTH", "0"}, {"Content-Length", "0"}}, kDuplicateContentLength},
      {{{"Host", "localhost"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, kLengthWithTransferEncoding},
      {{{"Host", "localhost"}, {"transfer-encoding", "chunked"}, {"content-length", "0"}}, kLengthWithTransferEncoding},
      // A coding the library does not read by the head, or two of them.
      {{{"Host", "localhost"}, {"Transfer-Encoding", "chunked, identity"}}, kUnsupportedTransferEncoding},
      {{{"Host", "localhost"}, {"Transfer-Encoding", "gzip, chunked"}}, kUnsupportedTransferEncoding},
      {{{"Host", "localhost"}, {"Transfer-Encoding", "identity"}}, kUnsupportedTransferEncoding},
      {{{"Host", "localhost"}, {"Transfer-Encoding", "gzip"}}, kUnsupportedTransferEncoding},
      {{{"Host", "localhost"}, {"Transfer-Encoding", ""}}, kUnsupportedTransferEncoding},
      {{{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}, {"transfer-encoding", "chunked"}},
       kDuplicateTransferEncoding},
      {{{"Host", "localhost"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       kDuplicateTransferEncoding},
      {{{"Host", "localhost"}, {"Content-Length", "5"}}, std::nullopt},
      {{{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{{"Host", "localhost"}, {"transfer-encoding", " Chunked\t"}}, std::nullopt},
      {{{"Host", "localhost"}, {"X-Host", "evil.test"}, {"Hosts", "evil.test"}}, std::nullopt},
  };
  for (const auto& [headers, refusal] : cases) {
    // A new clock and limiter for each case, since the ten hits below use up the whole
    // /pairing/start budget.
    ManualMonotonicClock clock;
    RateLimiter limiter(clock);
    std::string shown;
    for (const auto& [k, v] : headers) shown += std::string(k) + ": " + std::string(v) + " | ";
    EXPECT_EQ(guard_request(request("/status", headers), kPort, limiter), refusal) << shown;
    // Before the origin check and the limit: nothing is counted.
    if (refusal) {
      // The same headers on a path that is limited, where a wrong order of checks would leave a
      // stamp behind.
      EXPECT_EQ(guard_request(request("/pairing/start", headers), kPort, limiter), refusal) << shown;
      // The budget is exactly 10: had the refused request been counted, the tenth of these would
      // be rate limited.
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(guard_request(request("/pairing/start", {{"host", "localhost"}}), kPort, limiter), std::nullopt);
    }
  }
}

TEST(Guard, OrderAndFamilies) {
  ManualMonotonicClock clock;
  RateLimiter limiter(clock);
  // No Host, non-text: invalid host.
  EXPECT_EQ(guard_request(request("/status", {}), kPort, limiter), kInvalidHost);
  // A byte outside ASCII spoils the whole value, even though it begins with an accepted name.
  EXPECT_EQ(guard_request(request("/status", {{"Host", "localhost\x80"}}), kPort, limiter), kInvalidHost);
  EXPECT_EQ(guard_request(request("/status", {{"Host", ""}}), kPort, limiter), kInvalidHost);
  // Host first, even for a refused origin.
  EXPECT_EQ(guard_request(request("/pairing/start", {{"host", "evil.test"}, {"origin", "null"}}), kPort, limiter),
            kInvalidHost);
  // Other paths meet the Host check only.
  EXPECT_EQ(guard_request(request("/status", {{"host", "localhost"}, {"origin", "null"}}), kPort, limiter),
            std::nullopt);
  // The trailing slash puts this outside the guarded paths, so the "null" origin is not judged.
  EXPECT_EQ(guard_request(request("/pairing/start/", {{"host", "localhost"}, {"origin", "null"}}), kPort, limiter),
            std::nullopt);
  // Refused origins are not counted.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(guard_request(request("/pairing/start", {{"host", "localhost"}, {"origin", "https://evil.test"}}), kPort,
                            limiter),
              kInvalidOrigin);
  // All ten pass after twenty refused origins, and after the earlier request with a bad Host, so
  // neither kind took a place.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(guard_request(request("/pairing/start", {{"host", "localhost"}}), kPort, limiter), std::nullopt);
  // The eleventh counted request within the window is the first over the limit.
  EXPECT_EQ(guard_request(request("/pairing/start", {{"host", "localhost"}}), kPort, limiter), kRateLimited);
  // The method does not matter.
  RequestView get{"GET", "/extension/focus", {}, {{"host", "localhost"}, {"Sec-Fetch-Site", "Cross-Site"}}};
  // Refused on the fetch header alone, matched in any case, with no Origin sent.
  EXPECT_EQ(guard_request(get, kPort, limiter), kInvalidOrigin);
}

}  // namespace
}  // namespace pemberdax::bridge
