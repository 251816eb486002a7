#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge_fixture.hpp"

namespace pemberdax::bridge::testing {
namespace {

class ChromiumTest : public BridgeFixture {};

// A hostile page in a real browser: served from http://evil.test (mapped to
// loopback, as DNS rebinding would), it calls every route with fetch().
TEST_F(ChromiumTest, AWebPageReachesNothing) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  pemberdax::testing::PythonServer page(
      {pemberdax::testing::source_path("desktop/tests/bridge/page_server.py"), std::to_string(port)});
  ASSERT_NE(page.port(), 0);
  const auto profile = dir.path() / "chromium-profile";
  const std::string cmd =
      "/usr/bin/chromium --headless=new --no-sandbox --disable-gpu --no-first-run --disable-extensions "
      "--user-data-dir=" +
      shell_quote(profile.string()) +
      " --host-resolver-rules='MAP evil.test 127.0.0.1' --virtual-time-budget=20000 --dump-dom "
      "http://evil.test:" +
      std::to_string(page.port()) + "/ 2>/dev/null";
  const auto dom = pemberdax::testing::run_filter(cmd, "");
  std::string text;
  for (const auto& l : dom) text += l + "\n";
  ASSERT_NE(text.find("DONE"), std::string::npos) << text;
  // The page could read no answer at all.
  const std::string out = text.substr(0, text.find("DONE"));
  EXPECT_EQ(out.find(" read "), std::string::npos) << out;

  const auto log = seen();
  ASSERT_FALSE(log.empty());
  int invalid_host = 0, invalid_origin = 0;
  for (const auto& s : log) {
    if (s.host.starts_with("evil.test")) {
      EXPECT_EQ(s.status, 403) << s.method << " " << s.path;
      EXPECT_EQ(s.body, "invalid host");
      ++invalid_host;
      continue;
    }
    if (s.body == "invalid origin") ++invalid_origin;
    // Preflights fail; what got through as a simple request is only the
    // status, and the page cannot read that.
    if (s.status == 200) {
      EXPECT_EQ(s.method + " " + s.path, "GET /status");
    }
    if (s.method == "OPTIONS") {
      EXPECT_GE(s.status, 400) << s.path;
    }
  }
  EXPECT_GT(invalid_host, 0);
  // Preflights of the pairing and focus routes, the pairing poll, and the
  // simple no-cors pairing start.
  EXPECT_GE(invalid_origin, 4);
  EXPECT_EQ(pairing_count(*pairings), 0u);
  EXPECT_TRUE(app_events.events().empty());
  EXPECT_TRUE(windows.shown().empty());
}

}  // namespace
}  // namespace pemberdax::bridge::testing
