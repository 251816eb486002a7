// The loopback harness: the real command dispatcher and session behind a
// small HTTP server on 127.0.0.1, so browser tests and curl drive the real
// back end without a window. Never installed; a test tool only.
//
//   pemberdax_harness [--port N] [--static DIR] [--cloud-url URL] [--data-dir DIR]
//                     [--breach-range-url URL] [--bridge] [--secret-copy-ms N]
//
// --secret-copy-ms sets how long a secret copied to the (stand-in)
// clipboard stays before the back end empties it; a minute without it.
//
// --breach-range-url points the breach check at a stand-in range service
// (https, or http on a loopback address); without it the check asks the
// public one.
//
// With --bridge it also serves the loopback bridge (extension, agent and MCP
// routes, over the same session and agent objects) on an ephemeral port, and
// prints, before the line below,
//   harness: bridge listening on http://127.0.0.1:<port>
//
// It runs in end-to-end mode (PEMBERDAX_E2E=1, device secrets in files)
// with a data folder of its own: a fresh temporary one, removed at exit,
// unless --data-dir names one. Once listening it prints
//   harness: listening on http://127.0.0.1:<port>
// on stdout, and it exits on SIGTERM or SIGINT.
//
// Protocol (all JSON is UTF-8):
//   POST /invoke   body {"name": <command name>, "args": <argument object>}
//                  ("args" may be left out: {}). Always 200 for a command
//                  call, with {"ok":true,"value":<reply>} or
//                  {"ok":false,"error":<rejection>,"kind":<kind>} (and
//                  "status" when a server answered), as the program's page
//                  gets; an unknown name is kind "not_found" with "Command
//                  <name> not found". A body that is not such an object
//                  gets 400 with kind "invalid_input". The reply's
//                  Server-Timing header gives "read" (the body's arrival
//                  once its head was read) and "call" in milliseconds.
//   GET /events    server-sent events: one "data: {"event":<name>,
//                  "payload":<payload>}" message per event, in order, from
//                  the moment the stream opened; a ": keep-alive" comment
//                  every 15 seconds.
//   GET /__pemberdax_bridge.js
//                  defines window.__PEMBERDAX__ = { invoke(name, args) ->
//                  Promise, listen(event, handler) -> unlisten, serverUrl }
//                  over fetch and EventSource, the page API the desktop
//                  shell injects (handler receives {event, payload};
//                  serverUrl is the --cloud-url, when given).
//   GET /health    "ok".
//   GET /__pemberdax_recorded
//                  what the stand-ins for the desktop kept:
//                  {"opened":[<URL handed to the system>...],
//                   "bridge_unlocks":[<e-mail unlocked or error text>...],
//                   "clipboard":<the text on the clipboard, or null>}.
//   GET /<path>    files of the --static folder; HTML gets
//                  <script src="/__pemberdax_bridge.js"></script> before its
//                  first script (or at the end of <head>). A path without a
//                  file extension that names no file is answered with
//                  index.html, as a single-page front end expects.
// Requests whose Host is not this server's loopback address, and calls to
// /invoke from another origin, are refused with 403.

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "event_hub.hpp"
#include "invoke.hpp"
#include "pemberdax/app/page_script.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/commands/services.hpp"
// The bridge the harness serves with --bridge.
#include "pemberdax/agents/bridge_routes.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "runtime.hpp"
#include "wiped_server.hpp"

namespace fs = std::filesystem;

namespace {

using pemberdax::harness::EventHub;

struct Options {
  int port = 0;
  std::optional<fs::path> static_dir;
  std::optional<std::string> cloud_url;
  std::optional<fs::path> data_dir;
  std::optional<std::string> breach_range_url;
  bool bridge = false;
  std::optional<int> secret_copy_ms;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--port" && (v = value())) {
      o.port = std::atoi(v->c_str());
    } else if (a == "--static" && (v = value())) {
      o.static_dir = fs::path(*v);
    } else if (a == "--cloud-url" && (v = value())) {
      o.cloud_url = *v;
    } else if (a == "--data-dir" && (v = value())) {
      o.data_dir = fs::path(*v);
    } else if (a == "--breach-range-url" && (v = value())) {
      if (auto ok = pemberdax::breach::check_range_base_url(*v); !ok) {
        std::cerr << "harness: --breach-range-url: " << ok.error().message() << "\n";
        return std::nullopt;
      }
      o.breach_range_url = *v;
    } else if (a == "--bridge") {
      o.bridge = true;
    } else if (a == "--secret-copy-ms" && (v = value())) {
      o.secret_copy_ms = std::atoi(v->c_str());
    } else {
      std::cerr << "usage: pemberdax_harness [--port N] [--static DIR] [--cloud-url URL] [--data-dir DIR]"
                   " [--breach-range-url URL] [--bridge] [--secret-copy-ms N]\n";
      return std::nullopt;
    }
  }
  return o;
}

std::string error_envelope(std::string_view text) {
  pemberdax::app::CommandAnswer refused;
  refused.kind = pemberdax::ErrorKind::invalid_input;
  pemberdax::json::write_json_string(refused.json, text);
  std::string out;
  pemberdax::app::append_reply_envelope(out, refused);
  return out;
}

// cpp-httplib compresses a set_content body whenever the client accepts it,
// with brotli at its slowest setting: about 1 MB/s, so a browser (which asks
// for br; Node's fetch does not) waited seconds for a large vault. Loopback
// gains nothing from compression, and a body given as a sized provider is
// sent as it is. Every reply goes through here.
template <class Body>
void respond(httplib::Response& res, std::shared_ptr<Body> body, const std::string& type) {
  const std::size_t size = body->size();
  // A sized provider of nothing is never done; an empty body has nothing to compress.
  if (size == 0) return res.set_content("", type);
  res.set_content_provider(
      size, type,
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      },
      [body](bool) {});
}
void respond(httplib::Response& res, std::string body, const std::string& type) {
  respond(res, std::make_shared<const std::string>(std::move(body)), type);
}

// Where a call's time went, for the page benchmark (the page reads it in
// its resource timing).
std::string server_timing(std::chrono::steady_clock::duration read, std::chrono::steady_clock::duration call) {
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  char text[96];
  std::snprintf(text, sizeof text, "read;dur=%.2f, call;dur=%.2f", ms(read), ms(call));
  return text;
}

std::string bridge_script(const std::optional<std::string>& cloud_url) {
  std::string server = "undefined";
  if (cloud_url) {
    server.clear();
    pemberdax::json::write_json_string(server, *cloud_url);
  }
  std::string s = R"JS((() => {
  "use strict";
  if (window.__PEMBERDAX__) return;)JS";
  s += pemberdax::app::kPageListenersScript;
  s += R"JS(  let source = null;
  function connect() {
    if (source) return;
    source = new EventSource("/events");
    source.onmessage = (message) => {
      let m;
      try {
        m = JSON.parse(message.data);
      } catch (e) {
        return;
      }
      deliver(m.event, m.payload);
    };
  }
  const api = {
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      // Chromium sends a large string body far slower than a Blob of the
      // same bytes: 7.5 MB took about 280 ms against 90 under the driver.
      const body = text.length > 65536 ? new Blob([text]) : text;
      return fetch("/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body })
        .then((r) => r.json())
        .then(unwrap);
    },
    listen(event, handler) {
      connect();
      return listen(event, handler);
    },
    serverUrl: )JS";
  s += server;
  s += R"JS(,
  };
  connect();
  Object.defineProperty(window, "__PEMBERDAX__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
  return s;
}

constexpr std::string_view kBridgeTag = "<script src=\"/__pemberdax_bridge.js\"></script>";

// Before the first <script, else before </head>, else at the front.
std::string inject_bridge(std::string html) {
  auto lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("<script");
  if (at == std::string::npos) at = lower.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, kBridgeTag);
  return html;
}

std::string content_type(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file a request path names inside `root`; nothing outside it.
std::optional<fs::path> resolve_static(const fs::path& root, std::string_view request_path) {
  std::error_code ec;
  fs::path rel = fs::path(std::string(request_path)).relative_path();
  fs::path candidate = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  const std::string r = root.string(), c = candidate.string();
  if (c.compare(0, r.size(), r) != 0 || (c.size() > r.size() && c[r.size()] != '/')) return std::nullopt;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (fs::is_regular_file(candidate, ec)) return candidate;
  if (!rel.has_extension()) {
    fs::path index = root / "index.html";
    if (fs::is_regular_file(index, ec)) return index;
  }
  return std::nullopt;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return 2;

  // Every thread started from here on leaves the stop signals to sigwait.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::optional<fs::path> temp_dir;
  fs::path data_dir;
  if (options->data_dir) {
    data_dir = *options->data_dir;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "pemberdax-harness-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::cerr << "harness: cannot create a data folder\n";
      return 1;
    }
    temp_dir = fs::path(tmpl);
    data_dir = *temp_dir;
  }
  data_dir = fs::absolute(data_dir);
  // End-to-end mode, everything in the data folder: vault, device secrets,
  // integration files (APPDATA/pemberdax).
  ::setenv("PEMBERDAX_E2E", "1", 1);
  ::setenv("PEMBERDAX_TEST_DATA_DIR", data_dir.c_str(), 1);
  ::setenv("PEMBERDAX_E2E_DATA_DIR", data_dir.c_str(), 1);
  ::setenv("APPDATA", data_dir.c_str(), 1);

  EventHub hub;
  pemberdax::app::NullWindowControl windows;
  auto runtime = pemberdax::harness::make_runtime(hub, windows);
  if (options->breach_range_url) runtime->services().breach_range.base_url = *options->breach_range_url;
  if (options->secret_copy_ms)
    runtime->clipboard().set_secret_lifetime(std::chrono::milliseconds(*options->secret_copy_ms));
  auto dispatcher = std::make_shared<const pemberdax::commands::Dispatcher>(runtime->services());
  const pemberdax::app::CommandHandler handler = pemberdax::commands::make_command_handler(dispatcher);

  std::optional<fs::path> static_root;
  if (options->static_dir) {
    std::error_code ec;
    static_root = fs::weakly_canonical(fs::absolute(*options->static_dir), ec);
  }
  const std::string script = bridge_script(options->cloud_url);

  pemberdax::harness::WipedServer server;
  // Workers for every connection a few pages hold at once: a browser keeps
  // up to six idle per page for the keep-alive time, and each event stream
  // one more, so the library's default of eight made a new page's requests
  // wait seconds for a closed page's connections to time out.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A reply's head and body leave in two writes; with Nagle the second
  // waited for the peer's delayed acknowledgement (40 ms a call).
  server.set_tcp_nodelay(true);
  int port = 0;

  // Only this loopback server by name: a page elsewhere cannot aim a
  // browser's requests at the harness through a name of its own.
  server.set_pre_routing_handler([&port](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      res.status = 403;
      respond(res, error_envelope("Host not allowed"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The body is read into a wiped buffer (not the request's own string) and
  // the envelope is sent from one, released once it is written.
  server.Post("/invoke",
              [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
                if (req.has_header("Origin")) {
                  const std::string origin = req.get_header_value("Origin");
                  const std::string p = std::to_string(port);
                  if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
                    res.status = 403;
                    respond(res, error_envelope("Origin not allowed"), "application/json");
                    return;
                  }
                }
                using Clock = std::chrono::steady_clock;
                const Clock::time_point started = Clock::now();
                // One block of the announced size, within a bound, in place of a
                // dozen regrowths each copied and wiped.
                std::size_t announced = 0;
                const std::string length = req.get_header_value("Content-Length");
                std::from_chars(length.data(), length.data() + length.size(), announced);
                pemberdax::WipedText body;
                body.reserve(std::clamp<std::size_t>(announced, 4096, std::size_t{32} << 20));
                content([&body](const char* data, std::size_t n) {
                  body.append(data, n);
                  return true;
                });
                const Clock::time_point read = Clock::now();
                auto reply = std::make_shared<pemberdax::harness::InvokeReply>(
                    pemberdax::harness::invoke_body(handler, std::string_view(body.data(), body.size())));
                pemberdax::secure_wipe(body.data(), body.capacity());
                res.set_header("Server-Timing", server_timing(read - started, Clock::now() - read));
                res.status = reply->status;
                respond(res, std::shared_ptr<const pemberdax::WipedText>(reply, &reply->body), "application/json");
              });

  server.Get("/events", [&hub](const httplib::Request&, httplib::Response& res) {
    const std::uint64_t id = hub.subscribe();
    res.set_header("Cache-Control", "no-store");
    auto greeted = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, id, greeted](std::size_t, httplib::DataSink& sink) {
          // An opening comment first, so the client sees the stream open.
          if (!*greeted) {
            *greeted = true;
            static constexpr std::string_view hello = ": open\n\n";
            if (!sink.write(hello.data(), hello.size())) return false;
          }
          auto line = hub.next(id, std::chrono::seconds(15));
          if (hub.closing()) return false;
          std::string chunk = line ? "data: " + *line + "\n\n" : std::string(": keep-alive\n\n");
          return sink.write(chunk.data(), chunk.size());
        },
        [&hub, id](bool) { hub.unsubscribe(id); });
  });

  server.Get("/__pemberdax_bridge.js", [&script](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    respond(res, script, "text/javascript; charset=utf-8");
  });

  server.Get("/health", [](const httplib::Request&, httplib::Response& res) { respond(res, "ok", "text/plain"); });

  server.Get("/__pemberdax_recorded", [&runtime](const httplib::Request&, httplib::Response& res) {
    const auto list = [](std::string& out, const std::vector<std::string>& items) {
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        pemberdax::json::write_json_string(out, items[i]);
      }
      out += ']';
    };
    std::string out = "{\"opened\":";
    list(out, runtime->opener().opened());
    out += ",\"bridge_unlocks\":";
    list(out, runtime->bridge_unlocks());
    out += ",\"clipboard\":";
    if (const std::optional<std::string> held = runtime->clipboard().text()) {
      pemberdax::json::write_json_string(out, *held);
    } else {
      out += "null";
    }
    out += '}';
    res.set_header("Cache-Control", "no-store");
    respond(res, std::move(out), "application/json");
  });

  server.Get(R"(/.*)", [&static_root](const httplib::Request& req, httplib::Response& res) {
    std::optional<fs::path> file;
    if (static_root) file = resolve_static(*static_root, req.path);
    std::optional<std::string> body;
    if (file) body = read_whole(*file);
    if (!body) {
      res.status = 404;
      respond(res, "not found", "text/plain");
      return;
    }
    const std::string type = content_type(*file);
    res.set_header("Cache-Control", "no-store");
    respond(res, type.starts_with("text/html") ? inject_bridge(std::move(*body)) : std::move(*body), type);
  });

  port = options->port > 0 ? (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1)
                           : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "harness: cannot listen on 127.0.0.1\n";
    return 1;
  }

  std::unique_ptr<pemberdax::bridge::BridgeServer> bridge;
  if (options->bridge) {
    pemberdax::bridge::BridgeDeps deps;
    deps.session = runtime->session();
    deps.pairings = runtime->pairings();
    deps.app.emplace(pemberdax::app::AppHandle{hub, windows});
    auto agent_bridge = std::make_shared<pemberdax::agents::AgentBridge>(runtime->agents());
    deps.agents = agent_bridge;
    deps.agent_routes = agent_bridge;
    deps.unlock_vault = [&runtime](const pemberdax::SecretString& password) {
      return runtime->bridge_unlock_vault(password);
    };
    pemberdax::bridge::BridgeServerOptions bridge_options;
    bridge_options.port = 0;
    auto started = pemberdax::bridge::BridgeServer::start(std::move(deps), std::move(bridge_options));
    if (!started) {
      std::cerr << "harness: " << started.error().message() << "\n";
      return 1;
    }
    bridge = std::move(*started);
    std::cout << "harness: bridge listening on http://127.0.0.1:" << bridge->port() << std::endl;
  }

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    hub.close();
    server.stop();
  });

  std::cout << "harness: listening on http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();

  // A stop that did not come from a signal: wake the signal thread too.
  hub.close();
  kill(getpid(), SIGTERM);
  stopper.join();
  if (bridge) bridge->stop();
  bridge.reset();
  runtime.reset();
  if (temp_dir) {
    std::error_code ec;
    fs::remove_all(*temp_dir, ec);
  }
  return 0;
}
