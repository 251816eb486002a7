// The real shell under Xvfb: the test program (the shell with a small
// command handler) runs the test page in both windows and reports what the
// pages saw; a second run checks that local storage survived.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using pemberdax::json::Value;

struct Report {
  // window -> key -> value (the last one reported)
  std::map<std::string, std::map<std::string, Value>> seen;
  // Needed because `seen` overwrites: an event that arrived twice would look the same there as one
  // that arrived once.
  std::map<std::string, int> count;  // "window/key" -> times
};

// Reads the file from the start on each call. A file that does not exist yet gives an empty
// report, so callers may poll before the program has written anything.
Report read_report(const fs::path& file) {
  Report r;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto v = pemberdax::json::json_value_from_slice(line);
    // Skips a line that does not parse, such as one caught half written while the program runs;
    // the next poll reads it whole.
    if (!v || !v->is_object()) continue;
    const auto& o = v->as_object();
    const std::string window = o.find("window")->as_string();
    const std::string key = o.find("key")->as_string();
    r.seen[window][key] = *o.find("value");
    ++r.count[window + "/" + key];
  }
  return r;
}

// Compares whole values as text. Keys come out in alphabetical order: the event sent as n, text,
// tag is expected as n, tag, text.
std::string text(const Value& v) { return pemberdax::json::to_json_string(v); }

// Starts the test program with a scenario (run 3: without end-to-end mode,
// so the single-instance guard is on).
pid_t start_app(const fs::path& dir, int run, const char* argument = nullptr) {
  // The environment is changed in the child alone, so one run's settings do not leak into the next
  // or into the suite.
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string report = (dir / "report.jsonl").string();
    setenv("PEMBERDAX_SHELL_TEST_REPORT", report.c_str(), 1);
    setenv("PEMBERDAX_SHELL_TEST_RUN", std::to_string(run).c_str(), 1);
    setenv("PEMBERDAX_SHELL_TEST_PROFILE", (dir / "profile").c_str(), 1);
    if (run == 3) {
      unsetenv("PEMBERDAX_E2E");
    } else {
      setenv("PEMBERDAX_E2E", "1", 1);
    }
    fs::create_directories(dir / "runtime");
    // The XDG rules want the runtime folder to be open to its owner alone.
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // A null `argument` ends the list right there, and the program gets no extra argument.
    execl(PEMBERDAX_SHELL_TEST_APP, PEMBERDAX_SHELL_TEST_APP, argument, static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves without running the exit handlers and stream
    // buffers copied from the test process.
    _exit(127);
  }
  return pid;
}

// Its exit status, or -1. A hung program must not hang the suite: the
// bound is far above a run.
int wait_app(pid_t pid) {
  // 1200 waits of 100 ms make a bound of about two minutes. WNOHANG returns 0 while the child
  // still runs, and death by a signal is reported as -1.
  for (int waited = 0; waited < 1200; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(100 * 1000);
  }
  // The second waitpid blocks until the killed child is gone and collects it, so no zombie stays
  // behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

int run_app(const fs::path& dir, int run) { return wait_app(start_app(dir, run)); }

class WindowTest : public ::testing::Test {
 protected:
  // Both runs happen once, here; most tests below just compare what was recorded. They share one
  // folder, so run 2 starts with the profile and data that run 1 left.
  static void SetUpTestSuite() {
    dir_ = new pemberdax::testing::TempDir("pdx-shell");
    shots_ = fs::path(PEMBERDAX_SHELL_TEST_OUTPUT);
    fs::create_directories(shots_);
    // The output folder outlives the suite, and pictures from an earlier run would let the
    // screenshot tests pass without new ones.
    for (const char* f : {"main.png", "unlock.png", "main.tree", "unlock.tree"}) fs::remove(shots_ / f);
    setenv("PEMBERDAX_SHELL_TEST_SHOTS", shots_.c_str(), 1);
    first_exit_ = run_app(dir_->path(), 1);
    first_ = read_report(dir_->path() / "report.jsonl");
    // The program appends to its report, so without this the second report would contain the first
    // run's lines as well.
    fs::remove(dir_->path() / "report.jsonl");
    second_exit_ = run_app(dir_->path(), 2);
    second_ = read_report(dir_->path() / "report.jsonl");
  }
  static void TearDownTestSuite() { delete dir_; }

  static const Value& seen(const Report& r, const std::string& window, const std::string& key) {
    // Static, because the function returns a reference. A missing report then shows up as this
    // text in the failed comparison instead of ending the test program.
    static const Value missing = Value("<not reported>");
    auto w = r.seen.find(window);
    if (w == r.seen.end()) return missing;
    auto k = w->second.find(key);
    return k == w->second.end() ? missing : k->second;
  }

  static inline pemberdax::testing::TempDir* dir_ = nullptr;
  static inline fs::path shots_;
  static inline int first_exit_ = -1, second_exit_ = -1;
  static inline Report first_, second_;
};

TEST_F(WindowTest, BothRunsEndWithStatusZero) {
  EXPECT_EQ(first_exit_, 0);
  EXPECT_EQ(second_exit_, 0);
}

TEST_F(WindowTest, PagesComeFromTheAppSchemeAndTheirHashedInlineScriptRuns) {
  EXPECT_EQ(text(seen(first_, "main", "loaded")), R"({"href":"pemberdax://localhost/index.html","inline":"ran"})");
  EXPECT_EQ(text(seen(first_, "unlock", "loaded")), R"({"href":"pemberdax://localhost/unlock","inline":"ran"})");
}

TEST_F(WindowTest, ATamperedInlineScriptIsBlockedByThePolicy) {
  // The page loaded and reported, yet its inline script left no mark: one changed letter no longer
  // fits the hash kept from the main page.
  EXPECT_EQ(text(seen(first_, "tampered", "loaded")),
            R"({"href":"pemberdax://localhost/tampered.html","inline":null})");
}

TEST_F(WindowTest, CommandsResolveWithTheirReplyAndRejectWithTheirTextAndKind) {
  for (const char* window : {"main", "unlock"}) {
    SCOPED_TRACE(window);
    // The reply includes U+2028, which JSON allows inside a string but older JavaScript treated as
    // a line end, together with quotes and accented letters. All must come back unchanged.
    EXPECT_EQ(text(seen(first_, window, "echo")),
              "{\"resolved\":{\"list\":[1,null],\"n\":3,\"text\":\"a\xC3\xA7\xC3\xA3o \xE2\x80\xA8 \\\"q\\\"\"}}");
    EXPECT_EQ(
        text(seen(first_, window, "fail")),
        "{\"rejected\":{\"kind\":\"failure\",\"message\":\"deliberate failure: a\xC3\xA7\xC3\xA3o\",\"status\":0},"
        "\"type\":\"object\"}");
    EXPECT_EQ(
        text(seen(first_, window, "unknown")),
        R"({"rejected":{"kind":"not_found","message":"Command no_such_cmd not found","status":0},"type":"object"})");
  }
}

TEST_F(WindowTest, FrameworkCommandsFollowTheCapability) {
  for (const char* window : {"main", "unlock"}) {
    SCOPED_TRACE(window);
    // The handler does not know this command either, but the answer is the refusal and not "not
    // found" as for no_such_cmd.
    EXPECT_EQ(
        text(seen(first_, window, "refused")),
        R"({"rejected":{"kind":"invalid_input","message":"Command plugin:process|exit not allowed by ACL","status":0},)"
        R"("type":"object"})");
    EXPECT_EQ(text(seen(first_, window, "version")), R"({"resolved":"0.1.86"})");
  }
}

TEST_F(WindowTest, AnEventReachesBothWindowsAndNotAnEndedSubscription) {
  for (const char* window : {"main", "unlock"}) {
    SCOPED_TRACE(window);
    // The closing script tag in the data must arrive as plain text and not end a script element on
    // the way.
    EXPECT_EQ(text(seen(first_, window, "event")), "{\"n\":42,\"tag\":\"</script>\",\"text\":\"a\xC3\xA7\xC3\xA3o\"}");
    // The program sends the unlistened event before the ping and delivery keeps order, so once the
    // ping has arrived this one would have too.
    EXPECT_EQ(first_.count.count(std::string(window) + "/unlistened-event-arrived"), 0u);
  }
}

// Sent while the pages loaded, before either had called or listened: each
// hears it, once, when it listens.
TEST_F(WindowTest, AnEventSentWhileThePagesLoadReachesEachOnceItListens) {
  for (const char* window : {"main", "unlock"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(text(seen(first_, window, "early")), R"({"sent":"while loading"})");
    EXPECT_EQ(first_.count[std::string(window) + "/early"], 1);
  }
}

TEST_F(WindowTest, LocalStorageIsSharedByBothWindowsAndSurvivesARestart) {
  EXPECT_EQ(text(seen(first_, "main", "storage")), R"("tok-7f3a")");
  // Run 2 is a new process, so the token handed out in run 1 must have come from disk.
  EXPECT_EQ(text(seen(second_, "main", "storage")), R"("tok-7f3a")");
  EXPECT_EQ(text(seen(second_, "unlock", "storage")), R"("tok-7f3a")");
}

TEST_F(WindowTest, ShowingTheUnlockWindowRaisesItCentredAtItsSizeAndSignalsThePage) {
  EXPECT_EQ(text(seen(first_, "unlock", "unlock-focus")), "true");
  // xwininfo's view of the mapped top-level windows at the screenshot.
  const std::string tree = pemberdax::testing::read_file(shots_ / "unlock.tree");
  EXPECT_NE(tree.find("\"Pemberdax\""), std::string::npos) << tree;
  // (1400 - 420) / 2 = 490 and (900 - 520) / 2 = 190; another screen size or window size changes
  // these offsets.
  EXPECT_NE(tree.find("420x520+490+190"), std::string::npos) << tree;  // centred on 1400x900
}

TEST_F(WindowTest, ScreenshotsOfBothWindowsShowAPaintedPage) {
  for (const char* shot : {"main.png", "unlock.png"}) {
    SCOPED_TRACE(shot);
    const fs::path file = shots_ / shot;
    ASSERT_TRUE(fs::exists(file));
    // A blank window has one or two colours; text and badges bring many.
    const auto colours = pemberdax::testing::run_filter("identify -format %k " + file.string(), "");
    // No output means identify failed, and front() below needs at least one line.
    ASSERT_FALSE(colours.empty());
    EXPECT_GT(std::stoi(colours.front()), 16);
  }
}

TEST(Restart, TheProcessPluginExecsTheProgramAgainInTheSameProcess) {
  pemberdax::testing::TempDir dir("pdx-restart");
  // exec keeps the process id, so waiting for the forked pid also covers the restarted program.
  EXPECT_EQ(wait_app(start_app(dir.path(), 4)), 0);
  Report r = read_report(dir.path() / "report.jsonl");
  EXPECT_EQ(r.count["main/restart-failed"], 0);
  // An ASSERT, because two absent values would compare equal in the check after it.
  ASSERT_EQ(r.count["main/restarted"], 1);
  EXPECT_EQ(text(r.seen["main"]["restarted"]), text(r.seen["main"]["restarting"]));  // one pid: exec, not a new process
}

TEST(SecondLaunch, IsHandedToTheRunningProgramWhichRaisesTheUnlockWindow) {
  pemberdax::testing::TempDir dir("pdx-instance");
  const pid_t first = start_app(dir.path(), 3);
  // Both pages listening means the first program is up, guard and all.
  for (int i = 0; i < 1200 && read_report(dir.path() / "report.jsonl").count["unlock/listening"] == 0; ++i) {
    usleep(100 * 1000);
  }
  // Waits for each page separately, as either may be first, and each wait ends after about two
  // minutes at the latest.
  for (int i = 0; i < 1200 && read_report(dir.path() / "report.jsonl").count["main/listening"] == 0; ++i) {
    usleep(100 * 1000);
  }
  // Uses the same folder as the first launch, so both share one profile and one runtime folder.
  // Its own exit with 0 shows that it handed over and did not stay open.
  const int second = wait_app(start_app(dir.path(), 3, "--extension-wake"));
  EXPECT_EQ(second, 0);
  EXPECT_EQ(wait_app(first), 0);  // it quits once the unlock page saw "unlock-focus"
  Report r = read_report(dir.path() / "report.jsonl");
  EXPECT_EQ(r.count["unlock/unlock-focus"], 1);
  EXPECT_EQ(r.count["main/loaded"] + r.count["unlock/loaded"], 2);  // the second launch opened no window
}

}  // namespace
