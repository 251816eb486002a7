/*
 * Turns a list of scripted replies into a JSON configuration, starts a helper server with it and
 * exposes the server's address and request log. The constructor does all the work in order: write
 * the configuration, create an empty log, start the process, take its port. Callers check ok()
 * before they use base_url(). The log is a file shared with the server process and is read again
 * on each call, so it can be looked at between requests.
 */
#pragma once

// Runs data/range_server.py on 127.0.0.1 for one test and reads what it saw.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/json.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::breach::testing {

using pemberdax::testing::data_path;
using pemberdax::testing::json_text;
using pemberdax::testing::PythonServer;
using pemberdax::testing::run_python;
using pemberdax::testing::source_path;
using pemberdax::testing::TempDir;

// One scripted answer, chosen by the server from the hash prefix of the password. The
// constructor's defaults let tests write short lists such as {"gone", 404, ""}.
struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply(std::string password_, int status_ = 200, std::string body_ = {}, bool silent_ = false, Headers headers_ = {},
        int repeat_ = 1)
      : password(std::move(password_)),
        status(status_),
        body(std::move(body_)),
        silent(silent_),
        headers(std::move(headers_)),
        repeat(repeat_) {}
  std::string password;
  int status;
  std::string body;  // {suffix} and {suffix_lower} are filled in by the server
  bool silent;       // accept the request and never answer
  Headers headers;
  int repeat;  // the body is sent this many times over
};

// Paths of the PEM files, not their contents; the server opens them itself.
struct Tls {
  std::string cert, key;
};

class RangeServer {
 public:
  // A failed start does not throw here; it shows as a port that is not positive, which ok()
  // reports.
  explicit RangeServer(const std::vector<Reply>& replies, std::optional<Tls> tls = std::nullopt)
      : https_(tls.has_value()) {
    const auto config = dir_.path() / "config.json";
    log_ = dir_.path() / "log.jsonl";
    {
      // The inner block closes the stream, so the whole configuration is on disk before the server
      // process starts and reads it.
      std::ofstream out(config);
      out << "{\"replies\":[";
      for (std::size_t i = 0; i < replies.size(); ++i) {
        const Reply& r = replies[i];
        // The comma goes before each element but the first. json_text() supplies the quotes and
        // escapes, so bodies may contain line breaks.
        out << (i ? "," : "") << "{\"password\":" << json_text(r.password) << ",\"status\":" << r.status
            << ",\"body\":" << json_text(r.body) << ",\"silent\":" << (r.silent ? "true" : "false")
            << ",\"repeat\":" << r.repeat << ",\"headers\":{";
        for (std::size_t k = 0; k < r.headers.size(); ++k)
          out << (k ? "," : "") << json_text(r.headers[k].first) << ":" << json_text(r.headers[k].second);
        out << "}}";
      }
      out << "]";
      // Without this key the server speaks plain http, in step with https_ and base_url().
      if (tls) out << ",\"tls\":{\"cert\":" << json_text(tls->cert) << ",\"key\":" << json_text(tls->key) << "}";
      out << "}";
    }
    // Creates the log before any request, so log_lines() finds a file with no lines if nothing was
    // asked.
    std::ofstream(log_).flush();
    // Started here and not in the initialiser list, because both files have to exist first.
    server_.emplace(std::vector<std::string>{source_path("core/tests/breach/data/range_server.py"), config.string(),
                                             log_.string()});
    port_ = server_->port();
  }

  // Not copyable: the object stands for one running process and the directory it works in.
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
      // Relies on the server's spelling, with one space after the colon. The value starts 13
      // characters after the match and ends at the next quote, so "password": "fine" gives fine.
      const std::string key = "\"password\": \"";
      const auto at = l.find(key);
      // For an unknown prefix the log line has no password text to find, and "?" keeps the place,
      // so the order and number of requests stay right.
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
  // Declared before server_ and therefore destroyed after it, so the files outlive the server
  // object that uses them.
  TempDir dir_{"pdx-breach"};
  std::filesystem::path log_;
  std::optional<PythonServer> server_;
  int port_ = 0;
  bool https_ = false;
};

}  // namespace pemberdax::breach::testing
