// An approved command runs in a sandbox: the program's own folders are
// empty there and the session bus is gone, however the command reads.
// Each case runs the same command outside first, as the control that
// shows the secret is there to be read.

#include "pemberdax/agents/sandbox.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent_fixture.hpp"
#include "pemberdax/agents/execution.hpp"

namespace pemberdax::agents::testing {
namespace {

using forms::AgentExecutionStatus;
namespace fs = std::filesystem;

// What a shell command prints when run here, outside any sandbox.
std::string outside(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Every file under `root` with its bytes, for a before-and-after compare.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : std::string("<dir>");
  return out;
}

class SandboxTest : public AgentFixture {
 public:
  // No word of a path in them: a piece of one must not match an error text.
  const std::string token = "Qw8zK2mV9xR4tY7uP3sL6nB1cD5fG0hJ";
  const std::string sealing = "Zr5Xq1Wp8Ev3Tb6Yn2Mc9Lk4Hs7Df0Ga";
  fs::path webview = dir.path() / "share" / "webview";
  fs::path runtime = dir.path() / "run" / "pemberdax";

  void SetUp() override {
    unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
    fs::create_directories(data / "device");
    fs::create_directories(webview);
    fs::create_directories(runtime);
    std::ofstream(data / "bridge-token") << token << "\n";
    std::ofstream(data / "device" / "sealing.key") << sealing << "\n";
    std::ofstream(webview / "localstorage.sqlite3") << "page-settings\n";
    std::ofstream(runtime / "instance.sock") << "socket\n";
    env->sandbox.hidden_folders = {webview, runtime};
  }
};

TEST_F(SandboxTest, NoTransformOfTheProgramsOwnFilesReachesTheAgent) {
  const std::string dump = ::access("/usr/bin/xxd", X_OK) == 0 ? "/usr/bin/xxd -p" : "/usr/bin/od -An -tx1";
  const std::string forms[] = {"/usr/bin/base64", "/usr/bin/rev", "/usr/bin/fold -w7", dump, "/bin/cat"};
  const fs::path files[] = {data / "bridge-token", data / "device" / "sealing.key"};
  for (const auto& form : forms)
    for (const auto& file : files) {
      // The control: outside, the command reads the file.
      const std::string there = outside(form + " '" + file.string() + "'");
      ASSERT_GE(there.size(), 8u) << form << " " << file;
      std::vector<std::string> argv;
      std::istringstream words(form);
      for (std::string w; words >> w;) argv.push_back(w);
      argv.push_back(file.string());
      const std::string program = argv.front();
      argv.erase(argv.begin());
      auto r = run(payload(program, argv, std::string("GitHub")));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(r->exit_code, 0) << form << " " << file;
      EXPECT_NE(r->stderr_text.find("such file or directory"), std::string::npos) << r->stderr_text;
      const std::string seen = r->stdout_text + r->stderr_text;
      std::istringstream lines(there);
      for (std::string line; std::getline(lines, line);) {
        if (line.size() >= 4) {
          EXPECT_EQ(seen.find(line), std::string::npos) << form << ": " << line;
        }
      }
    }
}

TEST_F(SandboxTest, TheOwnFoldersAreEmptyAndWhatIsWrittenThereStaysInTheRun) {
  const auto before = snapshot(dir.path());
  const fs::path folders[] = {data, data / "device", webview, runtime};
  std::string body;
  for (const auto& f : folders) {
    ASSERT_FALSE(outside("ls -A '" + f.string() + "'").empty()) << f;  // the control
    body += "ls -A '" + f.string() + "'\n";
  }
  // Then write where the program keeps its files, and read it back.
  body += "echo planted > '" + (data / "bridge-token").string() + "' && touch '" + (data / "planted").string() +
          "' && mkdir -p '" + (data / "device").string() + "' && echo more > '" + (webview / "x").string() +
          "' && ls -A '" + data.string() + "' && cat '" + (data / "bridge-token").string() + "'\n";
  const auto s = script("write.sh", body);
  auto r = run(payload(s.string(), {}, std::string("GitHub")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, AgentExecutionStatus::success) << r->stderr_text;
  EXPECT_EQ(r->stdout_text, "bridge-token\ndevice\nplanted\nplanted\n");  // only what it wrote
  // The program's own audit lines aside, every file is as it was.
  auto after = snapshot(dir.path());
  after.erase(s.string());
  after.erase((data / kAuditFileName).string());
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_text(data / "bridge-token"), token + "\n");
  // The agent's working folder and other files are as they are.
  auto p = payload("/bin/sh", {"-c", "echo kept > mine.txt"}, std::string("GitHub"));
  p.cwd = dir.path().string();
  ASSERT_TRUE(run(std::move(p)));
  EXPECT_EQ(read_text(dir.path() / "mine.txt"), "kept\n");
}

TEST_F(SandboxTest, TheSessionBusIsNotThere) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-send", X_OK) != 0)
    GTEST_SKIP() << "no dbus-daemon";
  const fs::path run_dir = dir.path() / "xdg-run";
  fs::create_directories(run_dir);
  const fs::path socket = run_dir / "bus";
  const fs::path pid_file = dir.path() / "bus.pid";
  const std::string address = "unix:path=" + socket.string();
  ASSERT_EQ(std::system(("/usr/bin/dbus-daemon --session --nofork --nopidfile --address=" + address +
                         " >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'")
                            .c_str()),
            0);
  struct StopBus {
    fs::path pid_file;
    ~StopBus() { ::kill(static_cast<pid_t>(std::stol(read_text(pid_file))), SIGTERM); }
  } stop{pid_file};
  const std::string ask =
      " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListNames";
  std::string there;
  for (int i = 0; i < 500 && there.find("org.freedesktop.DBus") == std::string::npos; ++i) {
    there = outside("DBUS_SESSION_BUS_ADDRESS=" + address + " /usr/bin/dbus-send --session" + ask + " 2>&1");
    if (there.find("org.freedesktop.DBus") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(there.find("org.freedesktop.DBus"), std::string::npos) << there;  // the control

  child_base_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
  child_base_env.emplace_back("XDG_RUNTIME_DIR", run_dir.string());
  std::vector<std::string> by_env{"--session"}, by_path{"--address=" + address};
  for (auto* args : {&by_env, &by_path}) {
    std::istringstream words(ask);
    for (std::string w; words >> w;) args->push_back(w);
    auto r = run(payload("/usr/bin/dbus-send", *args, std::string("GitHub")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->exit_code, 0) << r->stdout_text;
    EXPECT_EQ(r->stdout_text.find("org.freedesktop.DBus"), std::string::npos) << r->stdout_text;
  }
}

// Under with_keyring.sh (never the person's own keyring): the Secret
// Service holds an item of ours.
TEST_F(SandboxTest, SecretToolFindsNoKeyringItem) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (std::getenv("PEMBERDAX_TEST_PRIVATE_KEYRING") == nullptr || bus == nullptr ||
      ::access("/usr/bin/secret-tool", X_OK) != 0)
    GTEST_SKIP() << "no session bus";
  const std::string secret = "A3-KEYRING-SECRET-KEY-7Hq2Lm9Xw4";
  outside("printf %s '" + secret + "' | /usr/bin/secret-tool store --label=test service pdx-sandbox key k 2>&1");
  const std::string there = outside("/usr/bin/secret-tool lookup service pdx-sandbox key k 2>&1");
  if (there.find(secret) == std::string::npos) GTEST_SKIP() << "no Secret Service here: " << there;  // the control
  child_base_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) child_base_env.emplace_back("XDG_RUNTIME_DIR", runtime);
  auto r = run(payload("/usr/bin/secret-tool", {"lookup", "service", "pdx-sandbox", "key", "k"}, "GitHub"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->exit_code, 0);
  EXPECT_EQ((r->stdout_text + r->stderr_text).find(secret.substr(0, 8)), std::string::npos);
}

TEST_F(SandboxTest, WithoutBubblewrapNothingRuns) {
  env->sandbox.bwrap = dir.path() / "no-bwrap";
  const auto s = script("ran.sh", "touch '" + (dir.path() / "ran").string() + "'\n");
  auto r = run(payload(s.string(), {}, std::string("GitHub")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (forms::AgentExecutionResult{1, "", std::string(kSandboxUnavailable), AgentExecutionStatus::failed}));
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  ChildLaunch launch{s.string(), {}, std::nullopt, {}};
  auto made = sandbox_launch(launch, data, env->sandbox);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::unavailable);
  // The control: with it, the same command runs.
  env->sandbox.bwrap = SandboxPlan{}.bwrap;
  ASSERT_TRUE(run(payload(s.string(), {}, std::string("GitHub"))));
  EXPECT_TRUE(fs::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace pemberdax::agents::testing
