// The host program against the desktop program's real bridge server,
// in-process on an ephemeral port over a session of fakes.

#include <gtest/gtest.h>

#include <regex>

#include "bridge_fixture.hpp"
#include "host_process.hpp"

namespace pemberdax::native_host::testing {
namespace {

using bridge::testing::kToken;

// Connects the host program to a live bridge server that the fixture runs inside the test process.
// The tests set up the vault directly, send requests through a child host or a browser, and then
// check the replies and which windows the desktop side was asked to show. The vault starts out
// locked, so a test that needs entries must call unlock_with before it sends anything. The two
// browser tests pass the port and token to a shell script through the environment.
class HostToBridge : public bridge::testing::BridgeFixture {
 protected:
  HostRun host(const std::string& input) {
    HostOptions o;
    // The host gets a data folder of its own below the fixture's, and the port variable leads it
    // to the server of this test.
    o.env = {"PEMBERDAX_TEST_DATA_DIR=" + (dir.path() / "host-data").string(), "HOME=" + dir.path().string(),
             "PATH=/usr/bin:/bin", "PEMBERDAX_E2E=1", "PEMBERDAX_E2E_BRIDGE_PORT=" + std::to_string(port)};
    return run_host(input, o);
  }
  // The path and token go into the JSON without escaping, so they must not hold quotes or
  // backslashes.
  static std::string bridge_call(int id, const std::string& path, bool with_token) {
    return frame(R"({"id":)" + std::to_string(id) + R"(,"action":"bridge","path":")" + path + "\"" +
                 (with_token ? R"(,"token":")" + kToken + "\"" : "") + "}");
  }
};

TEST_F(HostToBridge, LockedVault) {
  // Status needs no token. The third request is wrong in two ways, with no token and a locked
  // vault, and gets the 401: the token is checked first, so a caller without one does not learn
  // the vault's state from this answer.
  const HostRun r =
      host(bridge_call(1, "/status", false) + bridge_call(2, "/entries?origin=https%3A%2F%2Fexample.com", true) +
           bridge_call(3, "/entries", false));
  EXPECT_EQ(r.frames(), (std::vector<std::string>{
                            R"({"id":1,"ok":true,"data":{"email":null,"unlocked":false}})",
                            R"({"id":2,"ok":false,"error":"bridge HTTP 403: {\"error\":\"vault is locked\"}"})",
                            R"({"id":3,"ok":false,"error":"bridge HTTP 401: missing bearer token"})",
                        }));
}

TEST_F(HostToBridge, EntriesOfAnUnlockedVault) {
  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(session::testing::login("Example", "pw-1", "https://www.example.com/login"));
  v.entries.push_back(session::testing::login("Other", "pw-2", "https://other.org"));
  unlock_with(std::move(v));
  const HostRun r = host(bridge_call(1, "/entries?origin=https%3A%2F%2Fexample.com", true));
  ASSERT_EQ(r.frames().size(), 1u);
  // Entry ids are new on every run, so a 36-character id is replaced by a fixed word. An id of
  // another shape is left as it is and fails the comparison.
  const std::string masked = std::regex_replace(r.frames()[0], std::regex(R"("id":"[0-9a-f-]{36}")"), R"("id":"ID")");
  EXPECT_EQ(masked, R"({"id":1,"ok":true,"data":[{"id":"ID","name":"Example","password":"pw-1","totp_code":null,)"
                    R"("url":"https://www.example.com/login","username":"user"}]})");
}

TEST_F(HostToBridge, WakeFocusesTheRunningDesktop) {
  const HostRun r = host(frame(R"({"id":7,"action":"wakeDesktop"})"));
  EXPECT_EQ(r.frames(),
            std::vector<std::string>{
                R"({"id":7,"ok":true,"data":{"desktopInstalled":true,"desktopRunning":true,"launched":false}})"});
  // With the vault locked, focusing brings up the unlock window; an unlocked vault leads to the
  // main one, as the last test shows.
  EXPECT_EQ(windows.shown(), std::vector<app::WindowLabel>{app::WindowLabel::unlock});
}

}  // namespace
}  // namespace pemberdax::native_host::testing

namespace pemberdax::native_host::testing {
namespace {

// The whole road: a Chromium extension, the host the browser starts, and
// the bridge server. The last line of the browser run, or SKIP.
std::string run_chromium(std::uint16_t port, bool unlocked, std::string& all) {
  ::setenv("PDX_REAL_BRIDGE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("PDX_REAL_BRIDGE_TOKEN", kToken.c_str(), 1);
  ::setenv("PDX_REAL_BRIDGE_UNLOCKED", unlocked ? "1" : "0", 1);
  // The script inherits the variables set above, and they are removed afterwards so that later
  // child processes do not see them. Its stderr is merged into the output, so error lines also
  // reach the text shown on failure.
  const auto lines = pemberdax::testing::run_filter(
      "bash " + pemberdax::testing::source_path("native-host/tests/browser/run-browser-test.sh") + " " +
          PEMBERDAX_NATIVE_HOST_EXE + " 2>&1",
      "");
  ::unsetenv("PDX_REAL_BRIDGE_PORT");
  ::unsetenv("PDX_REAL_BRIDGE_TOKEN");
  ::unsetenv("PDX_REAL_BRIDGE_UNLOCKED");
  for (const auto& l : lines) all += l + "\n";
  return lines.empty() ? "" : lines.back();
}

TEST_F(HostToBridge, ChromiumExtensionReachesTheBridge) {
  std::string all;
  const std::string last = run_chromium(port, false, all);
  // The skip has to be looked for before the count, or a run that was skipped would be reported as
  // a failure.
  if (last.starts_with("SKIP:")) GTEST_SKIP() << last;
  EXPECT_EQ(last, "7 passed, 0 failed") << all;  // 3 for the registration, 4 through the bridge
  EXPECT_EQ(windows.shown(), std::vector<app::WindowLabel>{app::WindowLabel::unlock});
}

TEST_F(HostToBridge, ChromiumExtensionGetsALoginOfTheUnlockedVault) {
  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(session::testing::login("Example", "pw-1", "https://www.example.com/login"));
  v.entries.push_back(session::testing::login("Other", "pw-2", "https://other.org"));
  // The vault must be open before the browser starts, as the script is told through its
  // environment that it is unlocked.
  unlock_with(std::move(v));
  std::string all;
  const std::string last = run_chromium(port, true, all);
  if (last.starts_with("SKIP:")) GTEST_SKIP() << last;
  EXPECT_EQ(last, "7 passed, 0 failed") << all;
  EXPECT_EQ(windows.shown(), std::vector<app::WindowLabel>{app::WindowLabel::main});
}

}  // namespace
}  // namespace pemberdax::native_host::testing
