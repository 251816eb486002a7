#pragma once

// What the bridge's benchmarks share: a session over a device without
// stored secrets with a vault open, and the bridge serving it on an
// ephemeral loopback port with the benchmarks' extension token.

#include <cstdint>
#include <memory>
#include <string>

#include "no_secrets.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/crypto/vault_keys.hpp"

namespace pemberdax::bench {

inline const std::string kBridgeToken = "bench-token-0123456789abcdef0123456789abcdef=";

class BridgeRig {
 public:
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  // Opens `vault` in a new session and serves it; null when the bridge
  // could not start. `deps` and `options` bring what a benchmark adds (an
  // agent's token, bounds); the session, pairings, port and token are set
  // here.
  static std::unique_ptr<BridgeRig> start(model::Vault vault, bridge::BridgeDeps deps = {},
                                          bridge::BridgeServerOptions options = {}) {
    std::unique_ptr<BridgeRig> rig(new BridgeRig());
    rig->session =
        std::make_shared<session::Session>(session::SessionServices{.events = rig->events_, .secrets = rig->secrets_});
    {
      auto g = rig->session->lock();
      (*g)->vault = std::move(vault);
      (*g)->vault_container.emplace();
      (*g)->vault_key.emplace(crypto::generate_account_key(system_random()));
      (*g)->email = "bench@example.com";
    }
    deps.session = rig->session;
    deps.pairings = std::make_shared<bridge::PairingMap>();
    options.port = 0;
    options.token = SecretString(kBridgeToken);
    auto server = bridge::BridgeServer::start(std::move(deps), std::move(options));
    if (!server) return nullptr;
    rig->server = std::move(*server);
    return rig;
  }
  ~BridgeRig() {
    if (server) server->stop();
  }

  std::uint16_t port() const { return server->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::shared_ptr<session::Session> session;
  std::unique_ptr<bridge::BridgeServer> server;

 private:
  BridgeRig() = default;
  app::NullEventSink events_;
  NoSecrets secrets_;
};

}  // namespace pemberdax::bench
