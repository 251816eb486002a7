#include "pemberdax/agents/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::agents {

std::string errno_text(int err) { return std::strerror(err); }

namespace {

using storage::FileHandle;

Result<std::pair<FileHandle, FileHandle>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno), ErrorKind::io);
  return std::pair{FileHandle(p[0]), FileHandle(p[1])};
}

// The two readers report here when they are done.
struct ReaderLatch {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  void arrive() {
    std::lock_guard lock(mutex);
    ++done;
    cv.notify_all();
  }
  bool wait_for(int n, std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, d, [&] { return done >= n; });
  }
};

void kill_group(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
}

}  // namespace

OutputCapture read_pipe_capped(storage::FileHandle handle, std::size_t limit, int stop_fd) {
  const int fd = handle.fd();
  OutputCapture cap;
  const std::size_t keep = limit + kCaptureHeadroom;
  // Made once at its largest: a regrowth would leave the output so far,
  // injected secrets and all, in the block it let go.
  cap.bytes.reserve(keep);
  // Read straight into the capture while it has room, then into a block
  // that is zeroed: no stack buffer keeps what the child printed.
  WipedText spill(kPipeReadSize, '\0');
  bool draining = false;
  while (true) {
    if (!draining) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0 && (fds[0].revents & (POLLIN | POLLHUP)) == 0) {
        // Asked to stop: take what is already in the pipe, never wait again.
        draining = true;
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        continue;
      }
    }
    const std::size_t held = cap.bytes.size();
    const std::size_t room = std::min(kPipeReadSize, keep - held);
    if (room > 0) cap.bytes.resize(held + room);
    char* into = room > 0 ? cap.bytes.data() + held : spill.data();
    const ssize_t n = ::read(fd, into, room > 0 ? room : spill.size());
    if (room > 0) cap.bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  handle.close();
  cap.truncated = cap.bytes.size() > limit;
  return cap;
}

namespace {

// A short report, read once the child is gone: never waits, whoever may
// still hold the pipe's other end.
std::string read_status(FileHandle& fd) {
  (void)::fcntl(fd.fd(), F_SETFL, ::fcntl(fd.fd(), F_GETFL) | O_NONBLOCK);
  std::string text;
  char block[512];
  while (text.size() < 4096) {
    const ssize_t n = ::read(fd.fd(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Result<ChildOutcome> run_child(const ChildLaunch& launch, const ExecutionLimits& limits) {
  auto out = PDX_TRY(make_pipe());
  auto err = PDX_TRY(make_pipe());
  auto stop = PDX_TRY(make_pipe());
  std::optional<std::pair<FileHandle, FileHandle>> status;
  if (launch.status_pipe) status = PDX_TRY(make_pipe());

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // Standard input is not the desktop program's: nothing to read there.
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out.second.fd(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, err.second.fd(), 2);
  if (launch.cwd) ::posix_spawn_file_actions_addchdir_np(&fa, launch.cwd->c_str());
  if (status) ::posix_spawn_file_actions_adddup2(&fa, status->second.fd(), 3);
  // Our sockets and files stay ours.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, status ? 4 : 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out takes every descendant
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{launch.program};
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  env_s.reserve(launch.environment.size());
  for (const auto& [n, v] : launch.environment) env_s.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  for (auto& e : env_s) zeroize_string(e);
  if (rc != 0) return fail(errno_text(rc), ErrorKind::io);
  out.second.close();
  err.second.close();
  if (status) status->second.close();

  ChildOutcome o;
  o.pid = pid;
  ReaderLatch latch;
  // The readers' frames hold what the command printed, secrets and all:
  // their stacks are the program's, wiped when they are joined.
  OwnedStackThread out_reader, err_reader;
  const int stop_fd = stop.first.fd();
  // A thread's body must be copyable; the pipe's one owner travels inside.
  auto out_end = std::make_shared<FileHandle>(std::move(out.first));
  auto err_end = std::make_shared<FileHandle>(std::move(err.first));
  try {
    out_reader = OwnedStackThread([&, out_end] {
      o.out = read_pipe_capped(std::move(*out_end), kOutputLimit, stop_fd);
      latch.arrive();
    });
    err_reader = OwnedStackThread([&, err_end] {
      o.err = read_pipe_capped(std::move(*err_end), kOutputLimit, stop_fd);
      latch.arrive();
    });
  } catch (const std::system_error& e) {
    kill_group(pid);
    int st = 0;
    (void)::waitpid(pid, &st, 0);
    (void)::write(stop.second.fd(), "x", 1);
    return fail(std::string("failed to start a reader thread: ") + e.what(), ErrorKind::failure);
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFSIGNALED(st)) {
        o.kind = WaitKind::signaled;
        o.signal = WTERMSIG(st);
      } else {
        o.kind = WaitKind::exited;
        o.exit_code = WEXITSTATUS(st);
      }
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      o.kind = WaitKind::wait_failed;
      o.wait_error = "wait failed: " + errno_text(errno);
      kill_group(pid);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_group(pid);
      (void)::waitpid(pid, &st, 0);
      o.kind = WaitKind::timed_out;
      break;
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  // Whatever still holds the pipes (a grandchild) gets a short grace, then
  // the group goes and the readers stop.
  if (!latch.wait_for(2, limits.exit_grace)) kill_group(pid);
  (void)::write(stop.second.fd(), "x", 1);
  out_reader.join();
  err_reader.join();
  if (status) o.status = read_status(status->first);
  return o;
}

std::string cut_output(std::string text, bool truncated) {
  if (text.size() > kOutputLimit) {
    std::size_t cut = kOutputLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  if (truncated) text += "\n[output truncated at " + std::to_string(kOutputLimit) + " bytes]";
  return text;
}

std::string truncate_output(const OutputCapture& capture, const RedactionList& list) {
  // Redacted whole, before the cut to the output limit.
  return cut_output(redact_output(capture.bytes, list), capture.truncated);
}

std::optional<std::string> resolve_program(std::string_view command, const std::optional<std::string>& cwd,
                                           const EnvironmentList& own_env) {
  namespace fs = std::filesystem;
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string_view::npos) {
    fs::path p(command);
    if (p.is_relative()) {
      std::error_code ec;
      fs::path base = cwd ? fs::path(*cwd) : fs::current_path(ec);
      if (base.is_relative()) base = fs::current_path(ec) / base;
      p = base / p;
    }
    return p.lexically_normal().string();
  }
  std::string_view path;
  for (const auto& [n, v] : own_env)
    if (n == "PATH") path = v;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would make the lookup depend on the folder.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/" + std::string(command);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return fs::path(candidate).lexically_normal().string();
  }
  return std::nullopt;
}

}  // namespace pemberdax::agents
