// The bridge's checks in front of every route over hostile header and path
// text: Host, Origin, fetch site, bearer token, raw path and query. Fields
// are separated by line feeds: host, origin, sec-fetch-site, authorization,
// target. Beyond not crashing: an open path is never refused by the token
// layer, a refused Host is refused whatever else the request says, and a
// decoded path parameter is always UTF-8.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge/auth.hpp"
#include "pemberdax/bridge/guard.hpp"
#include "pemberdax/bridge/inputs.hpp"
#include "pemberdax/bridge/server.hpp"

using namespace pemberdax;
using namespace pemberdax::bridge;

namespace {

class FuzzAgents final : public AgentTokenCheck {
 public:
  bool is_known_agent_token(std::string_view t) const override { return t == "agent-token"; }
  bool is_own_agent_token(std::string_view t, std::string_view id) const override {
    return t == "agent-token" && id == "a1";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> f;
  std::size_t start = 0;
  while (f.size() < 4) {
    const std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) break;
    f.push_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  f.resize(4);
  const std::string_view target = input.substr(std::min(start, input.size()));

  const bool host_ok = check_host_header(f[0], 37421);
  if (host_ok) {
    const std::string_view t = trim_unicode(f[0]);
    fuzz::check(!t.empty(), "accepted an empty Host");
  }
  (void)check_origin(f[2].empty() ? std::nullopt : std::optional(f[2]),
                     f[1].empty() ? std::nullopt : std::optional(f[1]));
  (void)parse_port_text(f[0]);

  auto [path, query] = split_target(target);
  RequestView view{"POST", path, query, {}};
  if (!f[0].empty()) view.headers.emplace_back("Host", f[0]);
  if (!f[1].empty()) view.headers.emplace_back("Origin", f[1]);
  if (!f[2].empty()) view.headers.emplace_back("Sec-Fetch-Site", f[2]);
  if (!f[3].empty()) view.headers.emplace_back("Authorization", f[3]);

  session::ManualMonotonicClock clock;
  RateLimiter limiter(clock);
  const auto refusal = guard_request(view, 37421, limiter);
  if (!host_ok || !is_header_text(f[0])) fuzz::check(refusal == kInvalidHost, "foreign Host let through");

  static const TokenDigest digest("bridge-token");
  static const FuzzAgents agents;
  const AuthOutcome auth = authenticate_request(view, digest, agents);
  if (is_open_path(path)) fuzz::check(!auth.refusal && !auth.principal, "open path judged by token");
  if (auth.principal == BridgePrincipal::agent) fuzz::check(agent_token_allowed_on_path(path), "agent off its paths");
  if (auth.principal) fuzz::check(!auth.refusal, "refused and admitted");

  (void)rate_limit_key_for_path(path);
  (void)match_bridge_route("GET", path);
  (void)match_bridge_route("POST", path);

  for (const auto& [k, v] : decode_form_pairs(query))
    fuzz::check(is_valid_utf8(k) && is_valid_utf8(v), "query pair not UTF-8");
  const QueryFields q(query);
  (void)q.text("origin");
  (void)q.u64("length");
  (void)q.boolean("upper");
  if (auto p = decode_path_parameter(path, "id")) fuzz::check(is_valid_utf8(*p), "path parameter not UTF-8");
  return 0;
}
