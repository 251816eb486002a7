#pragma once

// Runs the host program as the browser does: bytes on its stdin, frames
// read back from its stdout.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pemberdax::native_host::testing {

inline std::string frame(std::string_view text) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(text);
  return out;
}

// The texts of the frames in `out`; a cut-off tail is returned as a last
// element starting with "<cut>".
inline std::vector<std::string> split_frames(std::string_view out) {
  std::vector<std::string> texts;
  while (!out.empty()) {
    if (out.size() < 4) {
      texts.push_back("<cut>" + std::string(out));
      break;
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[i])) << (8 * i);
    if (out.size() - 4 < n) {
      texts.push_back("<cut>" + std::string(out));
      break;
    }
    texts.emplace_back(out.substr(4, n));
    out.remove_prefix(4 + n);
  }
  return texts;
}

struct HostRun {
  std::string out;
  std::string err;
  int exit_code = -1;
  std::vector<std::string> frames() const { return split_frames(out); }
};

struct HostOptions {
  std::string program = PEMBERDAX_NATIVE_HOST_EXE;
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  int stdin_fd = -1;             // instead of `input`, when set
  bool close_stdout = false;     // stdout is a pipe nobody reads
};

inline std::string read_all_fd(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

inline HostRun run_host(const std::string& input, const HostOptions& opt = {}) {
  HostRun run;
  // A host that stops reading must not take the test down with it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, opt.stdin_fd >= 0 ? opt.stdin_fd : in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string program = opt.program;
  std::vector<char*> argv{program.data(), nullptr};
  std::vector<std::string> env = opt.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (opt.close_stdout) ::close(out[0]);
  if (rc != 0) {
    ::close(in[1]);
    if (!opt.close_stdout) ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::thread err_reader([&] { run.err = read_all_fd(err[0]); });
  if (!opt.close_stdout) run.out = read_all_fd(out[0]);
  feeder.join();
  err_reader.join();
  if (!opt.close_stdout) ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace pemberdax::native_host::testing
