/*
 * Finds out whether the desktop program runs by asking its bridge for /status, and starts it if no
 * probe succeeds. wake_desktop works only through WakeSeams, which real_wake_seams fills with the
 * HTTP relay, a sleep and launch_detached. The launch forks twice and learns through a pipe
 * whether exec worked, so a program that cannot be started is an error and not a silent loss.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "pemberdax/bridge_files/bridge_files.hpp"
#include "pemberdax/native_host/desktop.hpp"
#include "pemberdax/storage/file_layer.hpp"

extern char** environ;

namespace pemberdax::native_host {
namespace {

namespace fs = std::filesystem;

// Only async-signal-safe calls between fork and exec. The error number goes
// back through a close-on-exec pipe: a successful exec closes it unwritten.
[[noreturn]] void exec_grandchild(const char* program, char* const* argv, int report) {
  // The host's stdin and stdout carry the browser's frames, so the desktop program must not
  // inherit them: its output would corrupt the stream.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // If one of 0 to 2 was closed before, open may have returned that number, and closing it would
  // undo the dup2.
  if (null > 2) ::close(null);
  // The host ignores SIGPIPE; an ignored signal would stay ignored in the
  // desktop program too.
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program, argv, environ);
  // Reached only when execve failed. The number is saved first, as later calls may change errno.
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<void> launch_detached(const fs::path& program, std::span<const std::string> args) {
  std::string program_text = program.string();
  // Copied and laid out before the fork, because allocating memory in the child is not
  // async-signal-safe. `argv` points into these strings, so they must not change afterwards.
  std::vector<std::string> strings(args.begin(), args.end());
  std::vector<char*> argv{program_text.data()};
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(storage::io_error_from_errno(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(storage::io_error_from_errno(e));
  }
  if (child == 0) {
    // The middle process starts a new session and leaves at once, so the
    // desktop program is nobody's child here and leaves no zombie behind.
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_grandchild(program_text.c_str(), argv.data(), report[1]);
    if (grandchild < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // The middle process exits right after its fork, so this wait is short and does not last as long
  // as the desktop program.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The read blocks until exec or an exit has closed the last write end; this process closed its
  // own above, or the end would never come. Nothing read means success, while a whole int is the
  // errno, such as ENOENT for a missing program.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(storage::io_error_from_errno(err));
  return {};
}

WakeSeams real_wake_seams(storage::EnvironmentLookup env) {
  WakeSeams s;
  // The port is looked up at each call, so later probes notice if it has changed. `env` is
  // captured by value because the lambda outlives this function.
  s.relay = [env](const RelayCall& call) { return relay_to_bridge(call, bridge_files::bridge_port(env)); };
  s.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.launch = &launch_detached;
  s.desktop_program = []() -> Result<fs::path> {
    const fs::path self = PDX_TRY(bridge_files::running_executable());
    return bridge_files::sibling_executable(self, bridge_files::kDesktopExecutableName);
  };
  return s;
}

namespace {

json::Value wake_answer(bool running) {
  json::Object o;
  o.insert_or_assign("desktopInstalled", true);
  o.insert_or_assign("desktopRunning", running);
  o.insert_or_assign("launched", !running);
  if (!running) o.insert_or_assign("starting", true);
  return json::Value(std::move(o));
}

}  // namespace

json::Value focus_desktop(const WakeSeams& seams) {
  // Whether the window came forward is not the extension's concern.
  (void)seams.relay(RelayCall{"POST", "/extension/focus", nullptr, nullptr, kRelayConnectTimeout});
  return wake_answer(true);
}

Result<json::Value> wake_desktop(const WakeSeams& seams) {
  // Any relay error counts as not running, including an HTTP error status. The pause falls only
  // between probes: three probes would make two pauses.
  for (int probe = 1; probe <= kWakeProbes; ++probe) {
    if (seams.relay(RelayCall{"GET", "/status", nullptr, nullptr, kProbeConnectTimeout})) return focus_desktop(seams);
    if (probe < kWakeProbes) seams.pause(kProbePause);
  }
  Result<fs::path> program = seams.desktop_program();
  if (!program) return fail("Pemberdax desktop path is not registered", ErrorKind::not_found);
  const std::string arg(kWakeArgument);
  if (auto r = seams.launch(*program, std::span<const std::string>(&arg, 1)); !r)
    return std::unexpected(r.error().prefixed("failed to launch desktop: "));
  // Returned as soon as exec has worked, without waiting for the bridge to come up, hence
  // "starting" in the answer.
  return wake_answer(false);
}

}  // namespace pemberdax::native_host
