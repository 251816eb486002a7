#pragma once

// Running independent programs: filters that read a file on stdin, Python
// scripts, and Python servers on 127.0.0.1 that say their port.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace pemberdax::testing {

// Debian's interpreter: the one that has the Debian Python packages.
inline constexpr const char* kDebianPython = "/usr/bin/python3";

// Debian's interpreter when present, else the one on PATH.
inline std::string python3() { return access(kDebianPython, X_OK) == 0 ? kDebianPython : "python3"; }

// Runs `command` through the shell with `input` on its standard input and
// returns its output lines (an unterminated last line included).
inline std::vector<std::string> run_filter(const std::string& command, const std::string& input) {
  char tmpl[] = "/tmp/pemberdax-filter-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  {
    std::ofstream f(tmpl, std::ios::binary);
    f << input;
  }
  close(fd);
  std::vector<std::string> lines;
  const std::string cmd = command + " < " + tmpl;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string line;
    char buf[65536];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        lines.push_back(line);
        line.clear();
      }
    }
    if (!line.empty()) lines.push_back(line);
    pclose(p);
  }
  std::remove(tmpl);
  return lines;
}

// argv for kDebianPython and `args`; the strings must outlive the result.
inline std::vector<char*> python_argv(std::string& python, std::vector<std::string>& args) {
  python = kDebianPython;
  std::vector<char*> argv{python.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs kDebianPython with the arguments; its stdout, or nullopt when it
// could not be started or did not exit with 0.
inline std::optional<std::string> run_python(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string python;
  std::vector<char*> argv = python_argv(python, args);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A server script run with kDebianPython that prints "PORT <n>" once
// listening and exits when its stdin closes, which happens when this
// object dies (or the test process does).
class PythonServer {
 public:
  explicit PythonServer(std::vector<std::string> args) {
    // Close-on-exec everywhere: a second child must not hold this one's
    // stdin open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string python;
    std::vector<char*> argv = python_argv(python, args);
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = 0;
      close(out[0]);
      return;
    }
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (f && std::fgets(line, sizeof line, f) && std::strncmp(line, "PORT ", 5) == 0) port_ = std::atoi(line + 5);
    if (f) std::fclose(f);
  }
  ~PythonServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  // 0 when the server did not come up.
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace pemberdax::testing
