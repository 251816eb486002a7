// The route table and the handlers behind it.

#include <array>

#include "context.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/bridge/entries.hpp"
#include "pemberdax/bridge/generate.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/session/save.hpp"
#include "pemberdax/session/unlock.hpp"

namespace pemberdax::bridge {
namespace {

inline constexpr std::string_view kVaultIsLocked = session::kBridgeVaultLocked;

BridgeReply poisoned_reply() { return error_reply(500, session::kSessionLockPoisoned); }

// The body through the forms' pipeline; a refusal is the whole answer.
template <class T>
std::expected<T, BridgeReply> read_body(RouteRequest& rq, forms::BodyParse<T> (*parse)(std::string_view)) {
  // Marked before the read, so a body that is then refused counts as consumed too.
  rq.body.consumed = true;
  auto r = forms::read_json_body(rq.body.content_type, rq.body.source, parse);
  if (!r) return std::unexpected(plain_reply(r.error().status, r.error().text));
  return std::move(*r);
}

// For a route that can do without a body: nothing here becomes a refusal, and an empty result
// leaves the caller with the values it already has.
template <class T>
std::optional<T> read_optional_body(RouteRequest& rq, forms::BodyParse<T> (*parse)(std::string_view)) {
  rq.body.consumed = true;
  return forms::read_optional_json_body(rq.body.content_type, rq.body.source, parse);
}

void append_bool_member(std::string& out, bool& first, std::string_view key, bool v) {
  json::write_field_bool(out, first, key, v);
}

std::string one_bool(std::string_view key, bool v) {
  std::string out = "{";
  // The writers share this flag to know whether a member came before, so each new object starts
  // with its own, set to true.
  bool first = true;
  append_bool_member(out, first, key, v);
  out += '}';
  return out;
}

// The main window when the vault is open, the unlock window otherwise; a
// poisoned session counts as locked.
void focus_window_for_session(BridgeContext& ctx) {
  if (!ctx.deps.app) return;
  bool unlocked = false;
  // The guard lives only in this if statement, so the session's mutex is free again before a
  // window is shown.
  if (auto g = ctx.deps.session->lock()) unlocked = (*g)->unlocked();
  ctx.deps.app->windows.show_window(unlocked ? app::WindowLabel::main : app::WindowLabel::unlock);
}

// ---- extension routes ----

BridgeReply status_handler(BridgeContext& ctx, RouteRequest&) {
  auto g = ctx.deps.session->lock();
  if (!g) return poisoned_reply();
  const bool unlocked = (*g)->unlocked();
  // Copied while the guard is held; once it is released another caller may change the session, so
  // nothing below reads it again.
  std::optional<std::string> email = (*g)->email;
  g->unlock();
  // A vault of this computer alone belongs to no account, made or opened.
  if (email && session::same_account_email(*email, session::kLocalAccountName)) email.reset();
  std::string out = "{";
  bool first = true;
  append_bool_member(out, first, "unlocked", unlocked);
  json::write_field_opt_str(out, first, "email", email);
  out += '}';
  return json_reply(std::move(out));
}

BridgeReply lock_handler(BridgeContext& ctx, RouteRequest&) {
  // Locks, wipes the plaintext and tells the windows ("vault-locked").
  if (!session::lock_vault_cmd(*ctx.deps.session)) return poisoned_reply();
  return json_reply(one_bool("ok", true));
}

BridgeReply save_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto body = read_body(rq, forms::parse_save_entry_request_json);
  if (!body) return std::move(body.error());
  // The fields are filled by position: name, user name, password, url. The password's place stays
  // empty here and is filled below only if one was sent, so a missing password is not confused
  // with an empty one.
  session::SaveEntryRequest request{std::move(body->name), std::move(body->username), std::nullopt,
                                    std::move(body->url)};
  if (body->password) request.password = std::string(body->password->view());
  auto id = session::bridge_mutate_vault(*ctx.deps.session, request);
  // The request holds a plain copy of the password. It is wiped before the result is looked at, so
  // a failed save passes through here as well.
  if (request.password) zeroize_string(*request.password);
  if (!id) return error_reply(id.error(), 500);
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "id", *id);
  out += '}';
  return json_reply(std::move(out));
}

BridgeReply unlock_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto body = read_body(rq, forms::parse_unlock_request_json);
  if (!body) return std::move(body.error());
  if (body->password.empty()) return error_reply(400, "master password required");
  // The hook is optional. Without it the route still exists and still checks its body, but every
  // password that is not empty is answered with 401.
  if (!ctx.deps.unlock_vault) return error_reply(401, "unlocking from the extension is not available");
  auto email = ctx.deps.unlock_vault(body->password);
  if (!email) return error_reply(email.error(), 401);
  std::string out = "{";
  bool first = true;
  // Written as true on the hook's word: it succeeded and gave the account's email. The session is
  // not asked again.
  append_bool_member(out, first, "unlocked", true);
  json::write_field_str(out, first, "email", *email);
  out += '}';
  return json_reply(std::move(out));
}

BridgeReply extension_focus_handler(BridgeContext& ctx, RouteRequest&) {
  focus_window_for_session(ctx);
  // The answer is the same whether or not there was an app with a window to show.
  return json_reply(one_bool("ok", true));
}

BridgeReply extension_register_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto body = read_body(rq, forms::parse_register_extension_request_json);
  if (!body) return std::move(body.error());
  // A function given in the dependencies takes the place of the real registration; without one,
  // the host is looked for beside the running program.
  auto r = ctx.deps.register_extension ? ctx.deps.register_extension(body->extension_id)
                                       : register_extension_beside_running_program(body->extension_id);
  if (!r) return error_reply(r.error(), 500);
  return json_reply(one_bool("registered", true));
}

// ---- entries ----

struct EntriesQuery {
  // Its presence, not its content, decides between one site's entries and the whole list; it also
  // decides whether the index is used and which bound applies.
  std::optional<std::string> origin;
  // Looked at only for the extension on /entries, where "1" is the one accepted value. Other
  // callers get metadata whatever they write here.
  std::optional<std::string> metadata;
};

Result<EntriesQuery> read_entries_query(std::string_view query) {
  const QueryFields q(query);
  EntriesQuery e;
  e.origin = PDX_TRY(q.text("origin"));
  e.metadata = PDX_TRY(q.text("metadata"));
  return e;
}

std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  // The view points into the caller's string, so that string must outlive it; a temporary must not
  // be passed where the view is kept.
  return std::string_view(*s);
}

// The index is built only for a look-up by origin; without one every entry
// is walked and the index is not looked at.
const session::EntryIndex& index_for(session::SessionState& s, const std::optional<std::string>& origin) {
  // Static, so that the reference returned stays valid after the call. The other index comes from
  // the session's state, so callers hold the guard for as long as they use it.
  static const session::EntryIndex kUnused;
  return origin ? site_index(s) : kUnused;
}

// Past the answers' bounds: refused, and the connection's place given back.
BridgeReply answers_busy() {
  BridgeReply r = error_reply(503, kAnswersBusy);
  r.close = true;
  return r;
}

// Whether a listing may be made now: a whole one only with a place among
// those being made (kept in `making` until it is made). Whether its answer
// has room is asked once, of the bytes it will have: for a whole listing
// before it is made, for one site's by the server once it is made.
bool may_make_listing(BridgeContext& ctx, const EntriesQuery& q, std::shared_ptr<void>& making) {
  // For one site `making` stays null although the answer is yes, so callers must test the result
  // and not the pointer.
  if (q.origin) return true;
  making = ctx.answers.begin_making();
  return making != nullptr;
}

// A metadata listing, the extension's logins or what an agent sees. The
// room for a whole one is taken before it is made, so that a flood of
// callers cannot each make one first; it is written under the mutex
// straight from the entries (copying them out first took far longer, and
// every caller of the session, /status too, waited for it).
BridgeReply metadata_listing_reply(BridgeContext& ctx, session::SessionGuard& g, const EntriesQuery& query,
                                   MetadataSelection selection) {
  session::SessionState& s = g.state();
  std::shared_ptr<void> room;
  // Stays 0 for one site's listing, where no room is taken here.
  std::size_t bytes = 0;
  if (!query.origin) {
    bytes = metadata_bytes_estimate(s.vault->entries);
    room = ctx.answers.reserve_room(bytes);
    // The caller's guard is still held at this point; it is released when the handler returns.
    if (!room) return answers_busy();
  }
  std::string body =
      metadata_listing_json(s.vault->entries, index_for(s, query.origin), as_view(query.origin), selection, bytes);
  // The guard belongs to the handler but is released here, once the text no longer needs the
  // entries or the index. The handlers return straight after this call and must not touch the
  // session again.
  g.unlock();
  BridgeReply reply = json_reply(std::move(body));
  // The room travels with the reply until its bytes are let go. A reply that carries room is not
  // counted a second time by the server; one site's reply carries none and is counted by its real
  // size.
  reply.room = std::move(room);
  return reply;
}

BridgeReply entries_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto query = read_entries_query(rq.view.query);
  if (!query) return input_refusal(query.error());
  std::shared_ptr<void> making;
  // Asked before the session is locked, so a caller turned away here never waits for the mutex.
  // `making` is declared before the guard and lives to the end of the handler, which covers the
  // whole making.
  if (!may_make_listing(ctx, *query, making)) return answers_busy();
  auto g = ctx.deps.session->lock();
  if (!g) return poisoned_reply();
  if (!(*g)->unlocked()) return error_reply(403, kVaultIsLocked);
  // A polling agent must not keep the vault open: only the extension counts
  // as the person's activity.
  // An agent sees on either route the entries with a password, without
  // user names (which only an approved request reveals).
  if (rq.principal != BridgePrincipal::extension)
    return metadata_listing_reply(ctx, *g, *query, MetadataSelection::with_password);
  (*g)->last_activity = ctx.deps.session->services().monotonic.now();
  if (query->metadata) {
    // Any other value, "0" or an empty one included, is refused and does not fall through to the
    // full listing with its secrets. The activity time has already been renewed by then.
    if (*query->metadata != "1") return error_reply(400, "metadata must be exactly 1");
    return metadata_listing_reply(ctx, *g, *query, MetadataSelection::logins);
  }
  // The matches are copied out under the mutex, with the codes the index
  // keeps; the reply is made after it is released, so that callers do not
  // queue on it.
  session::SessionState& s = g->state();
  auto copies = copy_bridge_logins(s.vault->entries, index_for(s, query->origin), as_view(query->origin), ctx.clock());
  g->unlock();
  std::vector<BridgeLoginEntry> views = login_views(std::move(copies), ctx.clock());
  std::string body = login_entries_json(views);
  // The views are wiped once the text is made. The text is one more copy of the passwords, and the
  // server zeroes it when the library lets it go.
  wipe_login_views(views);
  return json_reply(std::move(body));
}

// Unlike /entries, this gives the same listing to every principal, the extension included, and
// never renews the activity time.
BridgeReply mcp_entries_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto query = read_entries_query(rq.view.query);
  if (!query) return input_refusal(query.error());
  std::shared_ptr<void> making;
  if (!may_make_listing(ctx, *query, making)) return answers_busy();
  auto g = ctx.deps.session->lock();
  if (!g) return poisoned_reply();
  if (!(*g)->unlocked()) return error_reply(403, kVaultIsLocked);
  return metadata_listing_reply(ctx, *g, *query, MetadataSelection::with_password);
}

// ---- password generation ----

BridgeReply generated(const forms::GeneratePasswordQuery& params) {
  auto pw = audit::generate_password(effective_password_options(params));
  // Options that cannot be met are the caller's mistake, hence 400 and not 500.
  if (!pw) return error_reply(400, pw.error().message());
  std::string out;
  // Reserved before the password is written: while the text fits, the string does not grow, and so
  // leaves no copy of the password behind in a freed block.
  out.reserve(128);
  out += "{";
  bool first = true;
  json::write_field_str(out, first, "password", pw->view());
  out += '}';
  return json_reply(std::move(out));
}

BridgeReply generate_password_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto params = read_generate_query(rq.view.query);
  if (!params) return input_refusal(params.error());
  // A readable body replaces the query's values as a whole; the two are not merged. An unreadable
  // one is ignored and the query's values stand. The query is checked first, so a bad query is
  // refused even beside a good body.
  if (auto body = read_optional_body(rq, forms::parse_generate_password_query_json)) params = std::move(*body);
  auto g = ctx.deps.session->lock();
  if (!g) return poisoned_reply();
  // A locked vault does not stop generation on this route; it only means there is no activity to
  // renew. Agents may generate too, but do not count as activity.
  if ((*g)->unlocked() && rq.principal == BridgePrincipal::extension)
    (*g)->last_activity = ctx.deps.session->services().monotonic.now();
  g->unlock();
  return generated(*params);
}

BridgeReply mcp_generate_password_handler(BridgeContext& ctx, RouteRequest& rq) {
  // Here the body is required, and it is read before the vault is looked at: a bad body gets its
  // own refusal even while the vault is locked.
  auto params = read_body(rq, forms::parse_generate_password_query_json);
  if (!params) return std::move(params.error());
  auto g = ctx.deps.session->lock();
  if (!g) return poisoned_reply();
  const bool unlocked = (*g)->unlocked();
  // Generation uses nothing from the vault, so the guard is released first and a lock that comes
  // in between does no harm.
  g->unlock();
  if (!unlocked) return error_reply(403, kVaultIsLocked);
  return generated(*params);
}

// ---- pairing ----

BridgeReply pairing_start_handler(BridgeContext& ctx, RouteRequest& rq) {
  std::optional<std::string> origin;
  // An origin with other bytes than tab and printable ASCII is treated as absent, not refused: a
  // single byte 0xC3 is enough. The window is then told of no origin.
  if (auto o = rq.view.first_header("origin"); o && is_header_text(*o)) origin = std::string(*o);
  const PairingStart start = start_pairing(*ctx.deps.pairings, ctx.random(), origin);
  if (ctx.deps.app) {
    // The window shows where the request came from before the person
    // confirms it; approval happens only by that click.
    std::string payload = "{";
    bool first = true;
    json::write_field_opt_str(payload, first, "origin", origin);
    // The window gets the id alone. The poll secret goes only into the answer to the caller, who
    // must show it when asking for the status.
    json::write_field_str(payload, first, "pairing_id", start.pairing_id);
    payload += '}';
    (void)app::emit_json_event(ctx.deps.app->events, "pairing-request", std::move(payload));
    // Follows the event, whose result is ignored: the pairing has already started and can still be
    // polled if no window took the event. With a locked vault this shows the unlock window.
    focus_window_for_session(ctx);
  }
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "pairing_id", start.pairing_id);
  json::write_field_str(out, first, "poll_secret", start.poll_secret.view());
  out += '}';
  return json_reply(std::move(out));
}

BridgeReply pairing_status_handler(BridgeContext& ctx, RouteRequest& rq) {
  // The pattern has one ":" segment, so a matched path always supplies index 0. Matching works on
  // the raw path, which is why decoding is left to the handler.
  auto id = decode_path_parameter(rq.params.at(0), "pairing_id");
  if (!id) return input_refusal(id.error());
  auto secret_query = QueryFields(rq.view.query).text("secret");
  if (!secret_query) return input_refusal(secret_query.error());
  // The secret may come in the query or in the header. If neither yields one, the poll is made
  // with no secret at all, which is not the same as an empty one.
  const auto secret = pairing_secret_header(as_view(*secret_query), rq.view.first_header("x-pairing-secret"));
  const PairingStatus st = poll_pairing(*ctx.deps.pairings, *id, as_view(secret));
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "status", st.status);
  // The key is written in every answer, with null until there is a token, so a client can tell
  // "not yet" without testing for a missing member.
  json::write_member_key(out, first, "token");
  if (st.token)
    json::write_json_string(out, st.token->view());
  else
    out += "null";
  out += '}';
  return json_reply(std::move(out));
}

// ---- the table ----

// ---- agent and MCP routes: read here, served by the agent module ----

AgentCaller agent_caller(BridgeContext& ctx, const RouteRequest& rq) {
  AgentCaller c;
  c.principal = rq.principal;
  // Matched exactly, with its capital and one space: "Bearer abc" gives "abc", while "bearer abc"
  // leaves the token empty.
  constexpr std::string_view kScheme = "Bearer ";
  if (auto h = rq.view.first_header("authorization"); h && is_header_text(*h) && h->starts_with(kScheme))
    c.bearer_token = std::string(h->substr(kScheme.size()));
  // Must follow the lines that fill the token. The test for an empty one comes first, so a request
  // without a bearer token is never compared with the bridge's own.
  c.bridge_token = !c.bearer_token.empty() && ctx.digest.matches(c.bearer_token);
  return c;
}

template <class F>
BridgeReply with_agent_routes(BridgeContext& ctx, F&& f) {
  // Without an agent module these routes answer just as an unknown path does, with an empty 404.
  if (!ctx.deps.agent_routes) return empty_reply(404);
  return f(*ctx.deps.agent_routes);
}

BridgeReply agent_register_handler(BridgeContext& ctx, RouteRequest& rq) {
  // Tested by hand and before the body is read, so that a missing module gives 404 whatever the
  // body holds. The routes with an id in their path decode it first and can refuse it even without
  // the module.
  if (!ctx.deps.agent_routes) return empty_reply(404);
  auto body = read_body(rq, forms::parse_agent_register_request_json);
  if (!body) return std::move(body.error());
  return ctx.deps.agent_routes->register_agent(*body);
}

BridgeReply agent_register_status_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto id = decode_path_parameter(rq.params.at(0), "id");
  if (!id) return input_refusal(id.error());
  // The lambda borrows the id by reference, which holds because it is called before
  // with_agent_routes returns.
  return with_agent_routes(ctx, [&](AgentRoutes& a) { return a.registration_status(*id); });
}

BridgeReply agent_list_handler(BridgeContext& ctx, RouteRequest&) {
  return with_agent_routes(ctx, [](AgentRoutes& a) { return a.list_agents(); });
}

BridgeReply agent_revoke_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto id = decode_path_parameter(rq.params.at(0), "agent_id");
  if (!id) return input_refusal(id.error());
  return with_agent_routes(ctx, [&](AgentRoutes& a) { return a.revoke_agent(*id); });
}

BridgeReply agent_request_handler(BridgeContext& ctx, RouteRequest& rq) {
  if (!ctx.deps.agent_routes) return empty_reply(404);
  auto body = read_body(rq, forms::parse_agent_request_payload_json);
  if (!body) return std::move(body.error());
  return ctx.deps.agent_routes->agent_request(agent_caller(ctx, rq), std::move(*body));
}

BridgeReply mcp_request_handler(BridgeContext& ctx, RouteRequest& rq) {
  if (!ctx.deps.agent_routes) return empty_reply(404);
  auto body = read_body(rq, forms::parse_mcp_request_payload_json);
  if (!body) return std::move(body.error());
  return ctx.deps.agent_routes->mcp_request(agent_caller(ctx, rq), std::move(*body));
}

BridgeReply agent_request_status_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto id = decode_path_parameter(rq.params.at(0), "id");
  if (!id) return input_refusal(id.error());
  return with_agent_routes(ctx, [&](AgentRoutes& a) { return a.agent_request_status(agent_caller(ctx, rq), *id); });
}

BridgeReply mcp_request_status_handler(BridgeContext& ctx, RouteRequest& rq) {
  auto id = decode_path_parameter(rq.params.at(0), "id");
  if (!id) return input_refusal(id.error());
  return with_agent_routes(ctx, [&](AgentRoutes& a) { return a.mcp_request_status(agent_caller(ctx, rq), *id); });
}

struct Route {
  std::string_view method;
  // Starts with a slash; its ":" segments become the handler's parameters, counted from 0 in the
  // order they stand.
  std::string_view pattern;
  RouteHandler handler;
};

// The first row that fits both path and method serves the request. The size must be raised with
// each new row: too many rows do not compile, but too few leave an empty pattern, on which
// match_pattern throws as soon as the walk reaches it.
constexpr std::array<Route, 20> kRoutes{{
    {"GET", "/status", status_handler},
    {"GET", "/entries", entries_handler},
    {"POST", "/save", save_handler},
    {"POST", "/unlock", unlock_handler},
    {"POST", "/generate-password", generate_password_handler},
    {"POST", "/lock", lock_handler},
    {"POST", "/pairing/start", pairing_start_handler},
    {"GET", "/pairing/status/:pairing_id", pairing_status_handler},
    {"POST", "/extension/register", extension_register_handler},
    {"POST", "/extension/focus", extension_focus_handler},
    {"POST", "/agent/register", agent_register_handler},
    {"GET", "/agent/register/:id/status", agent_register_status_handler},
    {"POST", "/agent/request", agent_request_handler},
    {"GET", "/agent/request/:id/status", agent_request_status_handler},
    {"GET", "/agent/list", agent_list_handler},
    {"POST", "/agent/revoke/:agent_id", agent_revoke_handler},
    {"POST", "/mcp/request", mcp_request_handler},
    {"GET", "/mcp/request/:id/status", mcp_request_status_handler},
    {"GET", "/mcp/entries", mcp_entries_handler},
    {"POST", "/mcp/generate-password", mcp_generate_password_handler},
}};

// Segment by segment on the raw path; ":name" takes one whole non-empty
// segment. Nothing is normalised, so "/a/../b" is just four segments.
bool match_pattern(std::string_view pattern, std::string_view path, std::vector<std::string_view>* params) {
  if (path.empty() || path.front() != '/') return false;
  // Both positions start past the leading slash, so every row's pattern needs one as well.
  std::size_t pi = 1, si = 1;
  while (true) {
    // At the last segment find gives npos; the minimum turns that into the end of the text.
    const std::size_t pe = std::min(pattern.find('/', pi), pattern.size());
    const std::size_t se = std::min(path.find('/', si), path.size());
    const std::string_view pseg = pattern.substr(pi, pe - pi);
    const std::string_view sseg = path.substr(si, se - si);
    if (!pseg.empty() && pseg.front() == ':') {
      // "/pairing/status/" ends in an empty segment and so does not stand for an empty id.
      if (sseg.empty()) return false;
      // Pushed before the rest of the path is known to match, so a failed match can leave values
      // behind; callers pass a fresh vector for each pattern, or null when they only want the yes
      // or no. "/agent/request/7/status" against its row leaves just "7".
      if (params) params->push_back(sseg);
    } else if (pseg != sseg) {
      return false;
    }
    const bool pend = pe >= pattern.size(), send = se >= path.size();
    // Both must end on the same segment. "/status/" is refused by "/status": the pattern is
    // finished after "status", while the path still has an empty segment to come.
    if (pend || send) return pend && send;
    pi = pe + 1;
    si = se + 1;
  }
}

bool method_serves(std::string_view route_method, std::string_view method) {
  // A HEAD request runs the whole GET handler, with whatever that does to the session. Methods are
  // compared with their case, so "get" serves nothing.
  return method == route_method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

std::vector<RouteInfo> bridge_routes() {
  std::vector<RouteInfo> out;
  for (const auto& r : kRoutes) out.push_back({r.method, r.pattern});
  return out;
}

// Walks the table by the same rules as handle_bridge_request but runs nothing; the two must be
// changed together, or this would report routes that are not served.
RouteMatch match_bridge_route(std::string_view method, std::string_view path) {
  bool path_known = false;
  for (const auto& r : kRoutes) {
    if (!match_pattern(r.pattern, path, nullptr)) continue;
    if (method_serves(r.method, method)) return RouteMatch::found;
    // Not yet the answer: a later row may have the same path with the right method.
    path_known = true;
  }
  return path_known ? RouteMatch::wrong_method : RouteMatch::none;
}

BridgeReply handle_bridge_request(BridgeContext& ctx, const RequestView& view, RequestBody& body) {
  // The order matters: the guard, then the caller's identity, then the path. A request refused by
  // either of the first two learns nothing about which paths exist.
  if (auto refusal = guard_request(view, ctx.port, ctx.limiter)) return plain_reply(*refusal);
  const AuthOutcome auth = authenticate_request(view, ctx.digest, *ctx.deps.agents);
  if (auth.refusal) return plain_reply(*auth.refusal);
  bool path_known = false;
  for (const auto& r : kRoutes) {
    // New for every row, since a failed match may have filled part of it.
    std::vector<std::string_view> params;
    if (!match_pattern(r.pattern, view.path, &params)) continue;
    if (!method_serves(r.method, view.method)) {
      path_known = true;
      continue;
    }
    // The parameters are views into the request's path, and the body is passed on unread. Each
    // handler decides whether to read it; if one leaves bytes unread, the server closes the
    // connection after the answer.
    RouteRequest rq{view, auth.principal, std::move(params), body};
    return r.handler(ctx, rq);
  }
  // POST to "/status" gives 405, because the path is known under another method; "/nothing" gives
  // 404.
  return empty_reply(path_known ? 405 : 404);
}

Result<void> approve_bridge_pairing_cmd(PairingMap& pairings, std::string_view pairing_id) {
  // The token is passed as a function, not a value, so reading or creating it is left to the
  // moment approve_pairing calls for it.
  return approve_pairing(pairings, pairing_id, [] { return get_bridge_token_cmd(); });
}

}  // namespace pemberdax::bridge
