// The real program under Xvfb, started the way a person starts it and asked
// to end the ways a desktop asks: SIGTERM (a logout, `kill`), SIGINT
// (Ctrl-C in a terminal), and the main window's close button when no tray
// icon is on screen (a bare X server has no status-notifier host and no
// system tray). Each run must end by itself with status 0: not killed by
// the signal, not crashed while tearing down, not left running.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/net.hpp"
#include "pemberdax/testing/process.hpp"

// close_request.cpp: what a window manager sends when the person clicks a
// window's close button (apart: Xlib's macros clash with GoogleTest's names).
bool send_close_request(unsigned long window);

namespace {

namespace fs = std::filesystem;
using pemberdax::testing::run_filter;

std::uint16_t free_port() { return pemberdax::testing::free_loopback_port(); }

class ProgramEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"data", "xdg/data", "xdg/cache", "xdg/config", "xdg/runtime", "home"})
      fs::create_directories(dir_.path() / sub);
    fs::permissions(dir_.path() / "xdg/runtime", fs::perms::owner_all);
    port_ = free_port();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void start() {
    const fs::path root = dir_.path();
    const fs::path data = root / "data";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("PEMBERDAX_E2E", "1", 1);
      setenv("PEMBERDAX_E2E_DATA_DIR", data.c_str(), 1);
      setenv("PEMBERDAX_TEST_DATA_DIR", data.c_str(), 1);
      setenv("PEMBERDAX_E2E_BRIDGE_PORT", std::to_string(port_).c_str(), 1);
      setenv("APPDATA", data.c_str(), 1);
      setenv("HOME", (root / "home").c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "xdg/data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (root / "xdg/cache").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root / "xdg/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "xdg/runtime").c_str(), 1);
      const std::string log = (root / "program.log").string();
      if (freopen(log.c_str(), "w", stderr) == nullptr) _exit(126);
      execl(PEMBERDAX_PROGRAM, PEMBERDAX_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  std::string log() const { return pemberdax::testing::read_file(dir_.path() / "program.log"); }

  bool bridge_answers() {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const auto lines = run_filter("curl -s -m 5 -H 'Host: " + host + "' http://" + host + "/status", "");
    return !lines.empty() && lines.front().starts_with("{\"unlocked\":");
  }

  // The program's visible top-level window once its page and its bridge
  // are up (the setup step has run), or empty.
  std::string main_window() {
    for (int i = 0; i < 600; ++i) {
      const auto ids = run_filter("xdotool search --onlyvisible --pid " + std::to_string(pid_) + " 2>/dev/null", "");
      if (!ids.empty() && bridge_answers()) return ids.front();
      usleep(100 * 1000);
    }
    return "";
  }

  // The exit status, or nullopt when the program did not end by itself
  // (killed by a signal, or still running after a bound far above an end).
  std::optional<int> wait_exit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        ADD_FAILURE() << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return std::nullopt;
      }
      usleep(100 * 1000);
    }
    ADD_FAILURE() << "still running";
    return std::nullopt;
  }

  pemberdax::testing::TempDir dir_{"pdx-program"};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ProgramEnd, ASignalOrTheMainWindowsCloseWithoutATrayEndsItWithStatusZero) {
  struct Case {
    const char* name;
    std::function<void(const std::string& window, pid_t pid)> ask;
  };
  const Case cases[] = {
      {"SIGTERM", [](const std::string&, pid_t pid) { kill(pid, SIGTERM); }},
      {"SIGINT", [](const std::string&, pid_t pid) { kill(pid, SIGINT); }},
      {"close button, no tray",
       [](const std::string& window, pid_t) { ASSERT_TRUE(send_close_request(std::stoul(window))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const std::string window = main_window();
    ASSERT_FALSE(window.empty()) << log();
    c.ask(window, pid_);
    EXPECT_EQ(wait_exit(), std::optional<int>(0)) << log();
    // The bridge went with it, and nothing reported a fault on the way out.
    EXPECT_FALSE(bridge_answers());
    const std::string text = log();
    for (const char* fault : {"Sanitizer", "terminate called", "Segmentation", "CRITICAL", "double free"})
      EXPECT_EQ(text.find(fault), std::string::npos) << text;
  }
}

}  // namespace
