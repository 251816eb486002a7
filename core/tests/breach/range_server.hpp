#pragma once

// Runs data/range_server.py on 127.0.0.1 for one test and reads what it saw.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace pemberdax::breach::testing {

inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply(std::string password_, int status_ = 200, std::string body_ = {}, bool silent_ = false,
        Headers headers_ = {}, int repeat_ = 1)
      : password(std::move(password_)), status(status_), body(std::move(body_)), silent(silent_),
        headers(std::move(headers_)), repeat(repeat_) {}
  std::string password;
  int status;
  std::string body;  // {suffix} and {suffix_lower} are filled in by the server
  bool silent;       // accept the request and never answer
  Headers headers;
  int repeat;        // the body is sent this many times over
};

struct Tls {
  std::string cert, key;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pdx-breach-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string data_file(std::string_view name) { return std::string(PEMBERDAX_TEST_DATA_DIR "/") + std::string(name); }

// Runs a script with /usr/bin/python3; returns its exit status (-1 if it
// could not be started).
inline int run_python(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string python = "/usr/bin/python3";
  argv.push_back(python.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RangeServer {
 public:
  explicit RangeServer(const std::vector<Reply>& replies, std::optional<Tls> tls = std::nullopt)
      : https_(tls.has_value()) {
    if (dir_.path().empty()) return;
    const auto config = dir_.path() / "config.json";
    log_ = dir_.path() / "log.jsonl";
    {
      std::ofstream out(config);
      out << "{\"replies\":[";
      for (std::size_t i = 0; i < replies.size(); ++i) {
        const Reply& r = replies[i];
        out << (i ? "," : "") << "{\"password\":" << json_string(r.password) << ",\"status\":" << r.status
            << ",\"body\":" << json_string(r.body) << ",\"silent\":" << (r.silent ? "true" : "false")
            << ",\"repeat\":" << r.repeat << ",\"headers\":{";
        for (std::size_t k = 0; k < r.headers.size(); ++k)
          out << (k ? "," : "") << json_string(r.headers[k].first) << ":" << json_string(r.headers[k].second);
        out << "}}";
      }
      out << "]";
      if (tls) out << ",\"tls\":{\"cert\":" << json_string(tls->cert) << ",\"key\":" << json_string(tls->key) << "}";
      out << "}";
    }
    std::ofstream(log_).flush();

    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string python = "/usr/bin/python3", script = data_file("range_server.py");
    std::string config_arg = config.string(), log_arg = log_.string();
    char* argv[] = {python.data(), script.data(), config_arg.data(), log_arg.data(), nullptr};
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {};
    if (out && std::fgets(line, sizeof line, out)) port_ = std::atoi(line);
    if (out) std::fclose(out);
  }

  ~RangeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const { return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  std::vector<std::string> log_lines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    return lines;
  }
  // The configured password each request was for ("?" for an unknown prefix).
  std::vector<std::string> requested_passwords() const {
    std::vector<std::string> out;
    for (const std::string& l : log_lines()) {
      const std::string key = "\"password\": \"";
      const auto at = l.find(key);
      if (at == std::string::npos) {
        out.push_back("?");
        continue;
      }
      const auto start = at + key.size();
      out.push_back(l.substr(start, l.find('"', start) - start));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = 0;
  int port_ = 0;
  bool https_ = false;
};

}  // namespace pemberdax::breach::testing
