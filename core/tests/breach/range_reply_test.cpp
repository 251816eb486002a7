/*
 * Checks, without any network, how a range reply is searched for a hash suffix and which service
 * addresses are accepted. Both are tables of inputs with the expected outcome, and a failure
 * prints the input. The last test pins the configuration a client gets when nothing is set.
 */
#include <gtest/gtest.h>

#include "pemberdax/breach/breach_check.hpp"

namespace pemberdax::breach {
namespace {

// 35 characters: the 40 hex digits of a SHA-1 hash less the five that go into the request path.
constexpr std::string_view kS = "1EC41E8670B0E3FBB137F773CF1EC821A1D";  // SHA-1("password") after "5BAA6"

// A line that cannot be read is skipped and does not fail the reply, so the outcome is true or
// false and has no error case.
TEST(RangeReply, MatchesOnlyWellFormedLinesWithACount) {
  const std::string s(kS);
  std::string lower = s;
  // The inner cast matters: std::tolower has undefined behaviour for a negative char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string body;
    bool listed;
  };
  // The number rows mark the limits of a count. 18446744073709551615 is 2^64 - 1 and still fits;
  // one more must make the line not match, rather than wrap round to 0. A plus sign is allowed
  // before digits, but not alone, and a minus sign is refused.
  const Case cases[] = {
      {"", false},
      {"\n\r\n  \n", false},
      {s + ":1", true},
      {s + ":0", false},              // padding entry
      {s + ":0\n" + s + ":2", true},  // a later real entry still counts
      {"0000000000000000000000000000000000A:5\r\n" + s + ":3\r\n", true},
      {"  " + s + " : 3  ", true},  // both parts are trimmed
      {"\t" + s + ":\t4\r", true},
      {lower + ":9", false},  // the suffix is compared case-sensitively
      {s + ":1:2", false},    // two colons
      {s, false},             // no colon
      {s + ":abc", false},
      {s + ":", false},
      {s + ":+7", true},
      {s + ":+", false},
      {s + ":-1", false},
      {s + ":1 2", false},
      {s + ":18446744073709551615", true},
      {s + ":18446744073709551616", false},  // does not fit in 64 bits
      {"X" + s + ":1", false},
      {s.substr(1) + ":1", false},
      {s + "\u00A0:1", true},  // Unicode white space is trimmed too
  };
  for (const Case& c : cases) EXPECT_EQ(range_reply_lists(c.body, kS), c.listed) << c.body;
}

// Plain http is accepted for loopback hosts alone, so hash prefixes do not cross a network
// unencrypted.
TEST(RangeBaseUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string_view url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.pwnedpasswords.com", true},
      {"https://api.pwnedpasswords.com/", true},
      {"https://range.example:8443/prefix/path", true},
      {"HTTPS://Range.Example", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.255.255.254", true},
      {"http://localhost:9", true},
      {"http://LocalHost", true},
      {"http://[::1]:5000", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://example.com", false},
      {"http://128.0.0.1", false},
      {"http://126.255.255.255", false},
      {"http://0127.0.0.1", false},  // octal: really 87.0.0.1
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"not a url", false},
      {"https://h.example/?q=1", false},
      {"https://h.example/#frag", false},
  };
  for (const Case& c : cases) {
    const auto r = check_range_base_url(c.url);
    EXPECT_EQ(r.has_value(), c.accepted) << c.url;
    // error() may be read just when there is no value.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input) << c.url;
    }
  }
  EXPECT_EQ(check_range_base_url("http://example.com").error().message(),
            "range service address must use https; plain http is accepted only for loopback addresses");
}

// A client built without settings uses these values, so changing one changes where queries go and
// how long they may take.
TEST(RangeServiceConfig, DefaultsToThePublicServiceAndTenSeconds) {
  const RangeServiceConfig c;
  EXPECT_EQ(c.base_url, "https://api.pwnedpasswords.com");
  EXPECT_EQ(c.timeout, std::chrono::seconds(10));
  EXPECT_TRUE(c.ca_file.empty());
}

}  // namespace
}  // namespace pemberdax::breach
