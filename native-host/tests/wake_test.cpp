// wake_desktop's decisions, with the world replaced by a recording.

#include <gtest/gtest.h>

#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/desktop.hpp"

namespace pemberdax::native_host {
namespace {

namespace fs = std::filesystem;

// Replaces the calls wake_desktop makes to the outside with lambdas that write each relay, pause
// and launch to a log, so the tests can compare the exact order of steps without a bridge, a wait
// or a real program. A test sets the fields first, passes seams() to wake_desktop and then checks
// the result and the log. The Launch test at the end is different: it starts real processes
// through launch_detached.
struct Recording {
  // With 3, the first two probes fail and the third and later ones succeed.
  int answer_from_probe = 0;  // 0: no probe is answered
  bool focus_fails = false;
  bool no_program = false;
  std::optional<Error> launch_error;

  std::vector<std::string> log;
  // Runs on across calls and is never reset, so each wake needs its own Recording.
  int probes = 0;

  // The lambdas capture this, so the Recording must stay in place for as long as the seams are
  // used.
  WakeSeams seams() {
    WakeSeams s;
    s.relay = [this](const RelayCall& c) -> Result<json::Value> {
      // Gives lines such as "GET /status 250ms". A body or token would add a suffix, so the
      // expected logs also show that neither is passed.
      log.push_back(std::string(c.method) + " " + std::string(c.path) + " " +
                    std::to_string(c.connect_timeout.count()) + "ms" + (c.body ? " body" : "") +
                    (c.token ? " token" : ""));
      if (c.path == "/status") {
        ++probes;
        if (answer_from_probe != 0 && probes >= answer_from_probe) return json::Value("up");
        return fail("bridge request failed: refused", ErrorKind::transport);
      }
      // Any path other than /status is treated as the focus request.
      if (focus_fails) return fail("bridge HTTP 429: ", ErrorKind::http_status, 429);
      return json::Value();
    };
    s.pause = [this](std::chrono::milliseconds d) { log.push_back("pause " + std::to_string(d.count()) + "ms"); };
    s.launch = [this](const fs::path& p, std::span<const std::string> args) -> Result<void> {
      std::string line = "launch " + p.string();
      for (const auto& a : args) line += " " + a;
      // Logged before the error is returned, so a failed launch still shows up as an attempt.
      log.push_back(line);
      if (launch_error) return std::unexpected(*launch_error);
      return {};
    };
    s.desktop_program = [this]() -> Result<fs::path> {
      if (no_program) return fail("cannot find the running program", ErrorKind::io);
      return fs::path("/opt/p/pemberdax");
    };
    return s;
  }
};

// Compared as text with the compact JSON, so key order and spacing matter.
constexpr std::string_view kRunning = R"({"desktopInstalled":true,"desktopRunning":true,"launched":false})";
constexpr std::string_view kLaunched =
    R"({"desktopInstalled":true,"desktopRunning":false,"launched":true,"starting":true})";

TEST(Wake, NothingAnswersFourProbesThenLaunch) {
  Recording rec;
  auto r = wake_desktop(rec.seams());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_json_string(*r), kLaunched);
  // Four probes have only three pauses between them: after the last failure the launch follows at
  // once. That bounds the pauses at 300 ms and the connect timeouts at 4 x 250 ms.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"GET /status 250ms", "pause 100ms", "GET /status 250ms", "pause 100ms",
                                               "GET /status 250ms", "pause 100ms", "GET /status 250ms",
                                               "launch /opt/p/pemberdax --extension-wake"}));
}

TEST(Wake, AnsweredProbeFocusesWhateverFocusSays) {
  // An answered probe already proves the desktop is running, so a focus request refused with 429
  // must not change the result or cause a launch.
  for (const bool focus_fails : {false, true}) {
    Recording rec;
    rec.answer_from_probe = 3;
    rec.focus_fails = focus_fails;
    auto r = wake_desktop(rec.seams());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_json_string(*r), kRunning);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"GET /status 250ms", "pause 100ms", "GET /status 250ms", "pause 100ms",
                                                 "GET /status 250ms", "POST /extension/focus 2000ms"}));
  }
  // When the first probe is answered there must be no pause at all.
  Recording first;
  first.answer_from_probe = 1;
  ASSERT_TRUE(wake_desktop(first.seams()));
  EXPECT_EQ(first.log, (std::vector<std::string>{"GET /status 250ms", "POST /extension/focus 2000ms"}));
}

TEST(Wake, Failures) {
  Recording none;
  none.no_program = true;
  auto r = wake_desktop(none.seams());
  ASSERT_FALSE(r);
  // The lookup's own error text is replaced by this fixed one, whereas a launch error further down
  // is kept behind a prefix.
  EXPECT_EQ(r.error().message(), "Pemberdax desktop path is not registered");

  Recording refused;
  refused.launch_error = Error("Permission denied (os error 13)", ErrorKind::io);
  r = wake_desktop(refused.seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to launch desktop: Permission denied (os error 13)");
}

}  // namespace
}  // namespace pemberdax::native_host

#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "pemberdax/testing/files.hpp"

namespace pemberdax::native_host {
namespace {

TEST(Launch, DetachedAndReported) {
  pemberdax::testing::TempDir tmp;
  const fs::path mark = tmp.path() / "mark";
  // With sh -c, the argument after the script becomes $0, so "one" lands there and $1 is empty.
  // That is why the file holds "one", a blank and a newline.
  const std::string script = "echo \"$0 $1\" > '" + mark.string() + "'";
  const std::string args[] = {"-c", script, "one"};
  ASSERT_TRUE(launch_detached("/bin/sh", args));
  // Nothing is left to reap: the program is not our child.
  int status = 0;
  // A child still running would give 0 and an exited one its pid; -1 with ECHILD means there is no
  // child at all, including any helper process used for the launch.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The script runs on its own time, so this polls for up to 1000 x 10 ms, or about 10 seconds,
  // and stops once the file has content.
  for (int i = 0; i < 1000 && pemberdax::testing::read_file(mark).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pemberdax::testing::read_file(mark), "one \n");

  const fs::path plain = tmp.path() / "plain";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // launch. It is created without execute permission, hence error 13.
  std::ofstream(plain) << "not a program";
  const std::pair<fs::path, std::string> refusals[] = {
      {tmp.path() / "missing", "No such file or directory (os error 2)"},
      {plain, "Permission denied (os error 13)"},
  };
  for (const auto& [program, want] : refusals) {
    // Though the program is detached, a failure to start it must still come back to the caller
    // with the system's error.
    auto r = launch_detached(program, {});
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace pemberdax::native_host
