#pragma once

// The loopback bridge server: one HTTP server on 127.0.0.1 on a thread of
// its own, with the route table, the guard and the authentication layer in
// front of every route. The shell starts it once with `bridge_server_thread`
// (or `BridgeServer::start` when it wants the handle); tests start it on an
// ephemeral port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge/agent_routes.hpp"
#include "pemberdax/bridge/auth.hpp"
#include "pemberdax/bridge/guard.hpp"
#include "pemberdax/bridge/inputs.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::bridge {

// The shared objects and seams the bridge works with. The shell owns the
// objects for the life of the process; the bridge never replaces them.
struct BridgeDeps {
  std::shared_ptr<session::Session> session;
  std::shared_ptr<PairingMap> pairings;
  // Events and windows; absent in headless runs (no event, no window).
  std::optional<app::AppHandle> app;
  // Approved agents' tokens; none until the agent module provides them.
  std::shared_ptr<const AgentTokenCheck> agents = std::make_shared<NoAgents>();
  // The agent and MCP routes (the agent module); unset: those rows answer 404.
  std::shared_ptr<AgentRoutes> agent_routes;
  // Admits an extension id to the native host (POST /extension/register);
  // unset: `register_extension_beside_running_program`.
  std::function<Result<void>(std::string_view extension_id)> register_extension;
  // The session's cloud-aware unlock with the master password (POST
  // /unlock); the signed-in e-mail, or the unlock's own message.
  std::function<Result<std::string>(const SecretString& master_password)> unlock_vault;
  // Told of every request and its answer; for diagnostics and tests.
  // Called on the worker thread, must not block.
  std::function<void(const RequestView& request, const BridgeReply& reply)> on_reply;
  RandomSource* random = nullptr;  // nullptr: the system's source
  const Clock* clock = nullptr;    // wall clock for TOTP codes; nullptr: the system clock
};

struct BridgeServerOptions {
  // nullopt: the bridge port rule (37421, or the end-to-end override). 0
  // binds an ephemeral port; the bound one is then used everywhere.
  std::optional<std::uint16_t> port;
  // nullopt: read or create the token file in the bridge data folder.
  std::optional<SecretString> token;
  std::chrono::nanoseconds sweep_interval = std::chrono::seconds(15);
  // Any local process can connect: a connection is closed when its next
  // request does not begin within `idle_timeout`, or does not arrive whole
  // (head and body) within `request_timeout` of its first byte. At most
  // `max_connections` are held at once; a newcomer beyond them takes the
  // place of the one that has waited longest.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // How long one write of an answer may wait for the client to take bytes.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  std::size_t max_connections = 256;
  std::size_t max_requests_per_connection = 100;
  // An answer is held from when it is made until it has left: one larger
  // than `max_answer_bytes`, or one that would take the answers held at
  // once past `max_answer_bytes_in_all`, is refused (503, its connection
  // closed). Bodies of 16 KiB or less are not counted.
  std::size_t max_answer_bytes = 32u << 20;
  std::size_t max_answer_bytes_in_all = 64u << 20;
  // The kernel's send buffer for each connection; 0 leaves it to the system.
  std::size_t send_buffer_bytes = 0;
  // Told of each new connection once it is admitted (`made_room`: after the
  // longest waiting one was closed for it) or refused, the closing done;
  // for tests. Called on the connection's thread, must not block.
  std::function<void(bool admitted, bool made_room)> on_connection;
  std::ostream* diagnostics = nullptr;  // nullptr: standard error
};

class BridgeHttp;  // the HTTP library behind it

// A running server. Stopping (or destroying) it ends serving and the sweep.
class BridgeServer {
 public:
  // Reads the token and port, binds 127.0.0.1 (refusing a port in use),
  // prints "bridge: listening on 127.0.0.1:<port>" and serves on a thread
  // of its own. A bind failure prints and returns
  // "bridge: failed to bind 127.0.0.1:<port>: <reason>".
  static Result<std::unique_ptr<BridgeServer>> start(BridgeDeps deps, BridgeServerOptions options = {});

  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const noexcept;
  void stop();
  // Blocks until serving has ended (after stop(), or a serve error).
  void wait();

  struct State;

 private:
  BridgeServer() = default;
  std::unique_ptr<State> state_;
};

// The bridge thread's body for the shell: starts the server and blocks for
// as long as it serves. Failures are reported on standard error only.
void bridge_server_thread(BridgeDeps deps);

// ---- the route table (exposed for tests and the fuzz targets) ----

struct BridgeContext;  // the state one server run shares with its handlers

enum class RouteMatch : std::uint8_t { found, wrong_method, none };

struct RouteInfo {
  std::string_view method;
  std::string_view pattern;
};
// The twenty routes in registration order.
std::vector<RouteInfo> bridge_routes();

// Which route a raw path and method reach, without running it.
RouteMatch match_bridge_route(std::string_view method, std::string_view path);

// The registration of the native host beside the running program, with the
// browsers installed for this user.
Result<void> register_extension_beside_running_program(std::string_view extension_id);

// ---- the operations behind the two desktop commands ----

// approve_bridge_pairing_cmd: the person confirmed the pairing in the window.
Result<void> approve_bridge_pairing_cmd(PairingMap& pairings, std::string_view pairing_id);
// get_bridge_token_cmd: the token of the bridge-token file, created when missing.
SecretString get_bridge_token_cmd();

}  // namespace pemberdax::bridge
