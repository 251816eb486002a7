/*
 * Checks that a cloud command goes on only with the session it was started for. A session is
 * reduced to four texts, which are later compared with the live state, and a difference is
 * reported as stale_context. A separate check compares a requested server address with the one the
 * session holds. Each test builds its own state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pemberdax/commands/cloud_server.hpp"
#include "pemberdax/session/environments.hpp"

namespace {

using pemberdax::forms::SessionContext;
using pemberdax::session::check_session_context;
using pemberdax::session::current_session_context;
using pemberdax::session::SessionState;

// The capitals in the e-mail matter: the tests expect them back unchanged and refuse the
// lower-case form.
void sign_in(SessionState& s, std::uint64_t auth, std::uint64_t plain) {
  s.email = "Alice@Example.com";
  s.server_url = "https://cloud.example";
  s.access_token.emplace("token");
  s.auth_generation = auth;
  s.plaintext_generation = plain;
}

TEST(SessionContext, FingerprintIsTheFourTexts) {
  SessionState s;
  auto none = current_session_context(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Cloud session is not authenticated");

  // The largest counter must come out with all its digits; a detour through double or a signed
  // type would change it.
  sign_in(s, 0, UINT64_MAX);
  auto c = current_session_context(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (SessionContext{"0", "18446744073709551615", "Alice@Example.com", "https://cloud.example"}));
  EXPECT_TRUE(check_session_context(*c, s));
}

TEST(SessionContext, AnyDifferenceIsAChangedSession) {
  // Has to agree with sign_in(s, 7, 3) below, or the check before each change fails.
  const SessionContext taken{"7", "3", "Alice@Example.com", "https://cloud.example"};
  struct Case {
    const char* what;
    // Gets both sides, so a case can move the live session on or alter the expected texts.
    std::function<void(SessionState&, SessionContext&)> change;
  };
  const Case cases[] = {
      {"locked and unlocked again", [](SessionState& s, SessionContext&) { ++s.plaintext_generation; }},
      {"logged out and in again",
       [](SessionState& s, SessionContext&) { ++s.auth_generation, ++s.plaintext_generation; }},
      {"leading zero is not the number", [](SessionState&, SessionContext& e) { e.auth_generation = "007"; }},
      {"e-mail case", [](SessionState&, SessionContext& e) { e.email = "alice@example.com"; }},
      {"e-mail blank", [](SessionState&, SessionContext& e) { e.email += " "; }},
      {"server switched", [](SessionState& s, SessionContext&) { s.server_url = "https://other.example"; }},
  };
  for (const Case& c : cases) {
    SessionState s;
    sign_in(s, 7, 3);
    SessionContext expected = taken;
    // Shows that the pair matches first, so the later refusal comes from the change alone.
    ASSERT_TRUE(check_session_context(expected, s)) << c.what;
    c.change(s, expected);
    auto r = check_session_context(expected, s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "Session changed; reload before continuing") << c.what;
    EXPECT_EQ(r.error().kind(), pemberdax::ErrorKind::stale_context) << c.what;
  }
}

}  // namespace

namespace {

TEST(SessionServer, OnlyTheSessionsOwnServerGetsItsToken) {
  SessionState s;
  // Signed out: the operation reports that itself.
  EXPECT_TRUE(pemberdax::commands::check_session_server(s, "https://anywhere.example"));
  s.server_url = "https://cloud.example";
  // Trailing slashes, letter case in scheme and host, and the default https port make no
  // difference.
  for (const char* same : {"https://cloud.example", "https://cloud.example/", "https://cloud.example//",
                           "HTTPS://Cloud.Example", "https://cloud.example:443"})
    EXPECT_TRUE(pemberdax::commands::check_session_server(s, same)) << same;
  for (const char* other : {"https://evil.example", "http://cloud.example", "https://cloud.example.evil", "",
                            "https://cloud.example:8443", "https://user@evil.example"}) {
    auto r = pemberdax::commands::check_session_server(s, other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().message(), pemberdax::commands::kServerMismatch);
  }
}

}  // namespace
