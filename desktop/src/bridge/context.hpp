#pragma once

// What one server run shares with its handlers, and what a handler gets of
// one request. Internal to the bridge.

#include <optional>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "pemberdax/bridge/auth.hpp"
#include "pemberdax/bridge/guard.hpp"
#include "pemberdax/bridge/inputs.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/forms/bodies.hpp"

namespace pemberdax::bridge {

struct BridgeContext {
  BridgeContext(BridgeDeps d, SecretString t, std::uint16_t p)
      : deps(std::move(d)),
        token(std::move(t)),
        digest(token.view()),
        limiter(deps.session->services().monotonic),
        port(p) {}

  BridgeDeps deps;
  SecretString token;
  TokenDigest digest;
  RateLimiter limiter;
  std::uint16_t port;
  AnswerBudget answers{BridgeServerOptions{}.max_answer_bytes, BridgeServerOptions{}.max_answer_bytes_in_all};

  RandomSource& random() const { return deps.random != nullptr ? *deps.random : system_random(); }
  const Clock& clock() const { return deps.clock != nullptr ? *deps.clock : system_clock(); }
};

// The body as the handler may pull it: its Content-Type and a source that
// the forms' pipeline reads. `consumed` tells the server whether bytes are
// left on the connection.
struct RequestBody {
  std::optional<std::string_view> content_type;
  forms::BodySource source;
  bool present = false;  // a length or chunked encoding was announced
  bool consumed = false;
};

struct RouteRequest {
  const RequestView& view;
  std::optional<BridgePrincipal> principal;
  std::vector<std::string_view> params;  // raw segments of the ":name" parts, in order
  RequestBody& body;
};

using RouteHandler = BridgeReply (*)(BridgeContext&, RouteRequest&);

// Runs the guard, the authentication layer and the matched handler (or the
// bare 404 / 405) for one request.
BridgeReply handle_bridge_request(BridgeContext& ctx, const RequestView& view, RequestBody& body);

}  // namespace pemberdax::bridge
