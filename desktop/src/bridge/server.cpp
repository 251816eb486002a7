// The server's life and its adapter to cpp-httplib. Every request is
// handled once, by our own pipeline, on the raw request target: the
// library's routing (regular expressions over a decoded path) is bypassed
// with one catch-all per method.

#include "pemberdax/bridge/server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "connections.hpp"
#include "context.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge_files/bridge_files.hpp"

namespace pemberdax::bridge {

namespace {
// Set while a request is served when its answer must be the last on its
// connection: the library ends a connection only when the client asks.
thread_local bool close_after_answer = false;
}  // namespace

// The library's server with our own connection loop: each connection is
// held within ConnectionLimits and closed by the table on stop.
class BridgeHttp final : public httplib::Server {
 public:
  explicit BridgeHttp(const ConnectionLimits& limits) : limits_(limits), table_(limits.max_connections) {
    // A few threads beyond the cap, for the newcomers that are turned away.
    new_task_queue = [n = limits.max_connections + 16] { return new ConnectionThreads(n); };
    set_keep_alive_max_count(limits.max_requests);
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.idle).count()));
  }
  socket_t listening_socket() const { return svr_sock_; }
  ConnectionTable& table() { return table_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    hold_connection(sock, table_, limits_,
                    [this](WipedStream& stream, const std::function<void()>& head_read, bool last, bool& closed) {
                      close_after_answer = false;
                      const bool go_on = process_request(stream, last, closed, [&head_read](httplib::Request& req) {
                        head_read();
                        // The library compresses any text or JSON reply the client accepts
                        // so (brotli at its top quality): for small replies on loopback that
                        // costs far more than it saves. Every reply goes out as it is.
                        req.headers.erase("Accept-Encoding");
                      });
                      if (std::exchange(close_after_answer, false)) closed = true;
                      return go_on;
                    });
    return true;
  }

  ConnectionLimits limits_;
  ConnectionTable table_;
};

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

RequestView view_of(const httplib::Request& req) {
  RequestView v;
  v.method = req.method;
  auto [path, query] = split_target(req.target);
  v.path = path;
  v.query = query;
  v.headers.reserve(req.headers.size());
  for (const auto& [k, val] : req.headers) v.headers.emplace_back(k, val);
  return v;
}

bool announces_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  return req.get_header_value("Content-Length") != "0";
}

// A reply's bytes, zeroed when the library lets them go: an entry
// look-up's body holds passwords, and the library's own string for a body
// is freed as it is.
struct SentBody {
  std::string text;
  AnswerBudget::Hold hold;     // its bytes counted until the library lets it go
  std::shared_ptr<void> room;  // or the room its handler took
  SentBody(std::string&& t, AnswerBudget::Hold h, std::shared_ptr<void> r)
      : text(std::move(t)), hold(std::move(h)), room(std::move(r)) {}
  SentBody(const SentBody&) = delete;
  SentBody& operator=(const SentBody&) = delete;
  ~SentBody() { zeroize_string(text); }
};

void write_reply(httplib::Response& res, BridgeReply reply, AnswerBudget::Hold hold, bool close) {
  res.status = reply.status;
  if (!reply.content_type.empty()) {
    auto body = std::make_shared<const SentBody>(std::move(reply.body), std::move(hold), std::move(reply.room));
    if (body->text.empty()) {
      // A sized provider of nothing is never done.
      res.set_content("", reply.content_type.c_str());
    } else {
      // Written from our buffer as it is, never copied into the library's.
      res.set_content_provider(
          body->text.size(), reply.content_type.c_str(),
          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->text.data() + offset, length);
          },
          [body](bool) {});
    }
  }
  // Bytes of a body we did not read are still on the connection; the next
  // request on it could not be told apart from them.
  if (close) {
    res.set_header("Connection", "close");
    close_after_answer = true;
  }
}

void serve_one(BridgeContext& ctx, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) {
  const RequestView view = view_of(req);
  RequestBody body;
  body.present = announces_body(req);
  if (auto ct = view.first_header("content-type")) body.content_type = *ct;
  bool fully_read = !body.present;
  body.source = [&](const forms::BodyChunkSink& sink) -> Result<void> {
    if (!body.present) return {};
    if (reader == nullptr) return {};  // a method without a body reader: nothing is read
    bool refused = false;
    const bool ok = (*reader)([&](const char* data, std::size_t size) {
      refused = !sink(std::string_view(data, size));
      return !refused;
    });
    if (!ok && !refused) return fail("error reading a body from connection");
    fully_read = ok && !refused;
    return {};
  };
  BridgeReply reply;
  try {
    reply = handle_bridge_request(ctx, view, body);
  } catch (const std::exception&) {
    reply = plain_reply(500, "internal error");
  }
  // The library read the body into buffers on the stack below us.
  if (body.present) wipe_stack_below();
  bool close = reply.close || (body.present && !fully_read);
  // A handler that took room for its answer before making it holds that.
  auto hold =
      reply.room ? std::optional<AnswerBudget::Hold>(AnswerBudget::Hold{}) : ctx.answers.reserve(reply.body.size());
  if (!hold) {
    // Past the bound, the answer goes unsent rather than held.
    zeroize_string(reply.body);
    reply = error_reply(503, kAnswersBusy);
    hold.emplace();
    close = true;
  }
  if (ctx.deps.on_reply) ctx.deps.on_reply(view, reply);
  write_reply(res, std::move(reply), std::move(*hold), close);
}

std::ostream& diag(const BridgeServerOptions& o) { return o.diagnostics != nullptr ? *o.diagnostics : std::cerr; }

}  // namespace

struct BridgeServer::State {
  explicit State(const ConnectionLimits& limits) : http(limits) {}
  std::unique_ptr<BridgeContext> ctx;
  BridgeHttp http;
  std::uint16_t port = 0;
  std::thread serve;
  std::thread sweep;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool served = false;
};

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeDeps deps, BridgeServerOptions options) {
  SecretString token = options.token ? std::move(*options.token) : bridge_files::read_or_create_bridge_token();
  const std::uint16_t wanted = options.port ? *options.port : bridge_files::bridge_port();
  std::unique_ptr<BridgeServer> server(new BridgeServer());
  ConnectionLimits limits;
  limits.idle = options.idle_timeout;
  limits.request = options.request_timeout;
  limits.write = options.write_timeout;
  limits.max_connections = std::max<std::size_t>(1, options.max_connections);
  limits.max_requests = std::max<std::size_t>(1, options.max_requests_per_connection);
  limits.send_buffer = options.send_buffer_bytes;
  limits.on_entered = options.on_connection;
  server->state_ = std::make_unique<State>(limits);
  State& st = *server->state_;
  st.ctx = std::make_unique<BridgeContext>(std::move(deps), std::move(token), wanted);
  BridgeContext& ctx = *st.ctx;
  ctx.answers.configure(options.max_answer_bytes, options.max_answer_bytes_in_all);
  keep_large_blocks_off_the_heaps();

  // SO_REUSEADDR only: a second server on a port in use must fail to bind,
  // never share it (the library's default asks for SO_REUSEPORT).
  st.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  st.http.set_tcp_nodelay(true);
  st.http.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
      return httplib::Server::HandlerResponse::Unhandled;  // served with a body reader below
    serve_one(ctx, req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_reader = [&ctx](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    serve_one(ctx, req, res, &reader);
  };
  st.http.Post(".*", with_reader);
  st.http.Put(".*", with_reader);
  st.http.Patch(".*", with_reader);
  st.http.Delete(".*", with_reader);

  int bound;
  errno = 0;
  if (wanted == 0) {
    bound = st.http.bind_to_any_port(std::string(kLoopback));
  } else {
    bound = st.http.bind_to_port(std::string(kLoopback), wanted) ? wanted : -1;
  }
  if (bound <= 0) {
    const std::string reason = errno != 0 ? std::strerror(errno) : "address unavailable";
    std::string line = "bridge: failed to bind 127.0.0.1:" + std::to_string(wanted) + ": " + reason;
    diag(options) << line << std::endl;
    return fail(std::move(line), ErrorKind::io);
  }
  // The library listens with a backlog of 5; a burst of clients needs more.
  ::listen(st.http.listening_socket(), SOMAXCONN);
  st.port = static_cast<std::uint16_t>(bound);
  ctx.port = st.port;
  ctx.deps.pairings->set_server_token(ctx.token);
  diag(options) << "bridge: listening on 127.0.0.1:" << st.port << std::endl;

  std::ostream* out = &diag(options);
  // Ordinary: it accepts and queues; every byte of a request is read on a connection thread.
  st.serve = std::thread([&st, out] {
    const bool ok = st.http.listen_after_bind();
    std::lock_guard lock(st.mutex);
    if (!ok && !st.stopping) *out << "bridge: serve error: listening ended" << std::endl;
    st.served = true;
    st.wake.notify_all();
  });
  // The library ignores a stop() that comes before its loop runs; wait for
  // the loop so a quick stop cannot leave it serving for ever.
  while (!st.http.is_running()) {
    {
      std::lock_guard lock(st.mutex);
      if (st.served) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto interval = options.sweep_interval;
  // Ordinary: it erases expired pairings in the map; none of their secrets passes through its frames.
  st.sweep = std::thread([&st, interval] {
    std::unique_lock lock(st.mutex);
    while (!st.stopping) {
      lock.unlock();
      purge_expired_pairings(*st.ctx->deps.pairings);
      lock.lock();
      st.wake.wait_for(lock, interval, [&] { return st.stopping; });
    }
  });
  return server;
}

std::uint16_t BridgeServer::port() const noexcept { return state_->port; }

void BridgeServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->wake.notify_all();
  }
  state_->http.stop();
  // Idle connections would hold the join until their time-out.
  state_->http.table().close_all();
  if (state_->serve.joinable()) state_->serve.join();
  if (state_->sweep.joinable()) state_->sweep.join();
  state_->ctx->deps.pairings->clear_server_token();
}

void BridgeServer::wait() {
  std::unique_lock lock(state_->mutex);
  state_->wake.wait(lock, [&] { return state_->served; });
}

BridgeServer::~BridgeServer() {
  if (state_) stop();
}

void bridge_server_thread(BridgeDeps deps) {
  auto server = BridgeServer::start(std::move(deps));
  if (!server) return;  // already reported
  (*server)->wait();
}

Result<void> register_extension_beside_running_program(std::string_view extension_id) {
  bridge_files::RegistrationContext ctx;
  ctx.integration_dir = bridge_files::native_host_data_dir();
  if (auto exe = bridge_files::running_executable())
    ctx.host_exe = bridge_files::sibling_executable(*exe, bridge_files::kNativeHostExecutableName);
  ctx.browsers = bridge_files::installed_browser_host_folders();
  return bridge_files::register_native_host_for_extension(extension_id, ctx);
}

SecretString get_bridge_token_cmd() { return bridge_files::read_or_create_bridge_token(); }

}  // namespace pemberdax::bridge
