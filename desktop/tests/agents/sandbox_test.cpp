// An approved command runs in a sandbox: the program's own folders are
// empty there and the session bus is gone, however the command reads.
// Each case runs the same command outside first, as the control that
// shows the secret is there to be read.

#include "pemberdax/agents/sandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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

// A program started here in the background, ended when this goes.
struct Background {
  pid_t pid = 0;
  Background(const std::string& cmd, const fs::path& pid_file) {
    if (std::system((cmd + " >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'").c_str()) == 0)
      pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
  }
  ~Background() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
};

// Waits for a socket file to appear (the program that makes it is starting).
bool socket_appears(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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

// The session's variables are not in the command's environment, and its
// runtime folder is there but empty. The control: the same command run
// as a plain child sees both.
TEST_F(SandboxTest, NoVariableOfTheSessionAndAnEmptyRuntimeFolder) {
  const fs::path run_dir = dir.path() / "xdg-run";
  fs::create_directories(run_dir / "at-spi");
  std::ofstream(run_dir / "keyring-control") << "x\n";
  const std::pair<std::string, std::string> session[] = {
      {"DISPLAY", ":0"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"XAUTHORITY", (run_dir / "Xauthority").string()},
      {"AT_SPI_BUS_ADDRESS", "unix:path=" + (run_dir / "at-spi" / "bus").string()},
      {"SSH_AUTH_SOCK", (run_dir / "keyring" / "ssh").string()},
      {"GPG_AGENT_INFO", (run_dir / "gnupg" / "S.gpg-agent").string() + ":0:1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (run_dir / "bus").string()},
      {"SESSION_MANAGER", "local/host:@/tmp/.ICE-unix/1234,unix/host:/tmp/.ICE-unix/1234"},
      {"GNOME_KEYRING_CONTROL", (run_dir / "keyring").string()},
      {"PULSE_SERVER", "unix:" + (run_dir / "pulse" / "native").string()},
      {"PIPEWIRE_REMOTE", "pipewire-0"},
      {"TMUX", "/tmp/tmux-0/default,1,0"},
      {"XDG_SESSION_ID", "3"},
      {"VSCODE_IPC_HOOK_CLI", (run_dir / "vscode-ipc.sock").string()},
      {"SWAYSOCK", (run_dir / "sway-ipc.sock").string()},
  };
  for (const auto& [n, v] : session) child_base_env.emplace_back(n, v);
  child_base_env.emplace_back("XDG_RUNTIME_DIR", run_dir.string());
  // Its own environment, and that of the sandbox's first process.
  const auto s = script("session.sh",
                        "/usr/bin/env; tr '\\0' '\\n' < /proc/1/environ; echo listing; ls -A \"$XDG_RUNTIME_DIR\"\n");
  // The control: a plain child has them all.
  ChildLaunch plain{s.string(), {}, std::nullopt, child_base_env};
  auto there = run_child(plain, env->limits);
  ASSERT_TRUE(there);
  for (const auto& [n, v] : session) ASSERT_NE(there->out.bytes.find(n + "="), std::string::npos) << n;
  ASSERT_NE(there->out.bytes.find("listing\nat-spi\nkeyring-control\n"), std::string::npos) << there->out.bytes;

  auto r = run(payload(s.string(), {}, std::string("GitHub")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, AgentExecutionStatus::success) << r->stderr_text;
  for (const auto& [n, v] : session) EXPECT_EQ(r->stdout_text.find(n + "="), std::string::npos) << n;
  // (Its value shares a window with SSH_AUTH_SOCK's, a secret-like name: redacted.)
  EXPECT_NE(r->stdout_text.find("XDG_RUNTIME_DIR="), std::string::npos) << r->stdout_text;
  EXPECT_TRUE(r->stdout_text.ends_with("listing\n")) << r->stdout_text;
}

// The display: with its variables, its socket or its authority file the
// command captured the window, typed into it and read the clipboard. Here
// an X server of our own with a cookie: outside, a client reaches it; the
// command, given every way to name it, does not.
TEST_F(SandboxTest, TheDisplayIsNotThere) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdpyinfo", X_OK) != 0 ||
      ::access("/usr/bin/xauth", X_OK) != 0)
    GTEST_SKIP() << "no Xvfb, xdpyinfo or xauth";
  int n = 470;
  while (n < 570 &&
         (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")))
    ++n;
  const std::string display = ":" + std::to_string(n);
  const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
  const fs::path home = dir.path() / "home";
  const fs::path cookie_dir = dir.path() / "xauth";
  fs::create_directories(home);
  fs::create_directories(cookie_dir);
  const fs::path cookie = cookie_dir / "cookie";
  ASSERT_EQ(
      std::system(("/usr/bin/xauth -q -f '" + cookie.string() + "' add " + display + " . $(/usr/bin/mcookie) && cp '" +
                   cookie.string() + "' '" + (home / ".Xauthority").string() + "'")
                      .c_str()),
      0);
  Background x("/usr/bin/Xvfb " + display + " -nolisten tcp -auth '" + cookie.string() + "'", dir.path() / "x.pid");
  ASSERT_TRUE(socket_appears(socket));
  const std::string ask = "/usr/bin/xdpyinfo -display " + display;
  // The control: outside, with the cookie, the display answers.
  std::string there;
  for (int i = 0; i < 500 && there.find("screen #0") == std::string::npos; ++i) {
    there = outside("XAUTHORITY='" + cookie.string() + "' " + ask + " 2>&1");
    if (there.find("screen #0") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(there.find("screen #0"), std::string::npos) << there;
  ASSERT_NE(outside("HOME='" + home.string() + "' " + ask + " 2>&1").find("screen #0"), std::string::npos);

  child_base_env.emplace_back("DISPLAY", display);
  child_base_env.emplace_back("XAUTHORITY", cookie.string());
  child_base_env[1].second = home.string();  // HOME
  const auto s = script("display.sh", "/usr/bin/xdpyinfo; XAUTHORITY='" + cookie.string() + "' " + ask + "; HOME='" +
                                          home.string() + "' " + ask + "; " + ask + "; test -S '" + socket.string() +
                                          "' && echo socket; cat '" + cookie.string() + "' '" +
                                          (home / ".Xauthority").string() + "' | od -c | head -2; exit 0\n");
  auto r = run(payload(s.string(), {}, std::string("GitHub")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text.find("screen #0"), std::string::npos) << r->stdout_text;
  EXPECT_EQ(r->stdout_text.find("socket"), std::string::npos);
  EXPECT_EQ(r->stdout_text, "0000000\n") << "the authority files are empty";
  EXPECT_NE(r->stderr_text.find("unable to open display"), std::string::npos) << r->stderr_text;
}

// Agents and buses of the session by the path of their socket: the keyring's
// ssh socket, the accessibility bus, a second bus under /tmp, an agent's
// folder under /tmp, a control socket in the home folder. Each is an
// ssh-agent holding a key: outside, its key is listed; inside, nothing.
TEST_F(SandboxTest, NoSocketTheSessionLeftAnswers) {
  if (::access("/usr/bin/ssh-agent", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0)
    GTEST_SKIP() << "no ssh-agent";
  const fs::path run_dir = dir.path() / "xdg-run";
  const fs::path home = dir.path() / "home";
  char tmp_bus[] = "/tmp/dbus-pdxXXXXXX";
  char tmp_agent[] = "/tmp/ssh-pdxXXXXXX";
  ASSERT_NE(::mkdtemp(tmp_agent), nullptr);
  const int fd = ::mkstemp(tmp_bus);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(tmp_bus);
  struct Tidy {
    std::string a, b;
    ~Tidy() {
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove(b, ec);
    }
  } tidy{tmp_agent, tmp_bus};
  const fs::path sockets[] = {run_dir / "keyring" / "ssh", run_dir / "at-spi" / "bus", fs::path(tmp_bus),
                              fs::path(tmp_agent) / "agent.1", home / ".ssh" / "cm-host-22"};
  const fs::path key = dir.path() / "key";
  ASSERT_EQ(
      std::system(("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C pdx-sandbox-key -f '" + key.string() + "'").c_str()), 0);
  std::vector<std::unique_ptr<Background>> agents;
  for (std::size_t i = 0; i < std::size(sockets); ++i) {
    fs::create_directories(sockets[i].parent_path());
    agents.push_back(std::make_unique<Background>("/usr/bin/ssh-agent -D -a '" + sockets[i].string() + "'",
                                                  dir.path() / ("agent" + std::to_string(i) + ".pid")));
    ASSERT_TRUE(socket_appears(sockets[i])) << sockets[i];
    // The control: the key goes in and is listed outside.
    ASSERT_EQ(std::system(
                  ("SSH_AUTH_SOCK='" + sockets[i].string() + "' /usr/bin/ssh-add -q '" + key.string() + "' 2>/dev/null")
                      .c_str()),
              0);
    ASSERT_NE(outside("SSH_AUTH_SOCK='" + sockets[i].string() + "' /usr/bin/ssh-add -l").find("pdx-sandbox-key"),
              std::string::npos)
        << sockets[i];
  }
  child_base_env.emplace_back("XDG_RUNTIME_DIR", run_dir.string());
  child_base_env.emplace_back("SSH_AUTH_SOCK", sockets[0].string());
  child_base_env[1].second = home.string();  // HOME
  std::string body = "/usr/bin/ssh-add -l\n";
  for (const auto& p : sockets) body += "SSH_AUTH_SOCK='" + p.string() + "' /usr/bin/ssh-add -l\n";
  body += "exit 0\n";
  // From its own folder too, and from one beside the agents'.
  for (const std::optional<std::string>& cwd :
       {std::optional<std::string>(), std::optional(home.string()), std::optional(std::string(tmp_agent))}) {
    auto p = payload(script("agents.sh", body).string(), {}, std::string("GitHub"));
    p.cwd = cwd;
    auto r = run(p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((r->stdout_text + r->stderr_text).find("pdx-sandbox-key"), std::string::npos)
        << r->stdout_text << r->stderr_text;
    EXPECT_NE(r->stderr_text.find("Could not open a connection to your authentication agent"), std::string::npos)
        << r->stderr_text;
  }
  // What the agents' folders held besides the sockets, and the person's
  // other files in /tmp, are as they were.
  std::ofstream(fs::path(tmp_agent) / "note.txt") << "beside\n";
  auto r = run(payload("/bin/cat", {(dir.path() / "key.pub").string()}, std::string("GitHub")));
  ASSERT_TRUE(r);
  EXPECT_NE(r->stdout_text.find("pdx-sandbox-key"), std::string::npos) << r->stderr_text;
}

// Run as root, the command kept every capability: it unmounted the empty
// folder over the data folder and read the bridge token. The control shows
// that attack working in a sandbox that keeps them; ours drops them all.
TEST_F(SandboxTest, RootKeepsNoCapabilityAndCannotUnmountOurFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  const std::string attack =
      "umount '" + data.string() + "'; cat '" + (data / "bridge-token").string() +
      "'; grep -E '^(CapEff|CapBnd|NoNewPrivs):' /proc/self/status; unshare -Ur true && echo "
      "nested; mount -t tmpfs none /mnt && echo mounted; ls /dev | grep -E '^(sd|vd|nvme|loop)' ; "
      "exit 0";
  ASSERT_NE(outside("cat '" + (data / "bridge-token").string() + "'").find(token), std::string::npos);
  // The control: a sandbox that keeps root's capabilities is undone.
  const std::string weak =
      outside("/usr/bin/bwrap --die-with-parent --unshare-pid --dev-bind / / --proc /proc --tmpfs '" + data.string() +
              "' -- /bin/sh -c \"" + attack + "\" 2>&1");
  ASSERT_NE(weak.find(token), std::string::npos) << weak;
  ASSERT_NE(weak.find("CapEff:\t000001fffeffffff"), std::string::npos) << weak;

  auto r = run(payload("/bin/sh", {"-c", attack}, std::string("GitHub")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text.find(token.substr(0, 8)), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("CapEff:\t0000000000000000\n"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("CapBnd:\t0000000000000000\n"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("NoNewPrivs:\t1\n"), std::string::npos) << r->stdout_text;
  EXPECT_EQ(r->stdout_text.find("nested"), std::string::npos);
  EXPECT_EQ(r->stdout_text.find("mounted"), std::string::npos);
  EXPECT_EQ(r->stdout_text.find("\nsd"), std::string::npos) << r->stdout_text;
  EXPECT_EQ(read_text(data / "bridge-token"), token + "\n");
}

// Bubblewrap fails before the command when a folder it was to mount went
// away after the mounts were planned (another program's /tmp entry): the
// start is tried again, and a command that did run is never run twice.
TEST_F(SandboxTest, AStartThatFailsBeforeTheCommandIsTriedAgainAndTheCommandRunsOnce) {
  const fs::path failed_once = dir.path() / "failed-once";
  // Stands in for bubblewrap: its first start of a command fails as a
  // vanished mount makes it fail, then it is bubblewrap itself.
  env->sandbox.bwrap = script(
      "bwrap",
      "case \"$*\" in *--json-status-fd*)\n"
      "  if [ ! -e '" +
          failed_once.string() + "' ]; then touch '" + failed_once.string() +
          "'; echo \"bwrap: Can't mount tmpfs on /newroot/tmp/gone: No such file or directory\" >&2; exit 1; fi;;\n"
          "esac\nexec /usr/bin/bwrap \"$@\"\n");
  const fs::path runs = dir.path() / "runs";
  const auto s = script("count.sh", "echo ran >> '" + runs.string() + "'; echo done; exit \"${1:-0}\"\n");
  auto r = run(payload(s.string(), {}, std::string("GitHub")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(failed_once));
  EXPECT_EQ(*r, (forms::AgentExecutionResult{0, "done\n", "", AgentExecutionStatus::success}));
  EXPECT_EQ(read_text(runs), "ran\n");
  // A command that fails by itself ran: it is not run again.
  auto f = run(payload(s.string(), {"3"}, std::string("GitHub")));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->exit_code, 3);
  EXPECT_EQ(read_text(runs), "ran\nran\n");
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
