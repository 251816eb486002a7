/*
 * Keeps the approved agents, the set of trusted ids and this machine's own agent identity, in
 * memory and in files of the data folder. load_agent_state builds the shared maps at start-up, the
 * registry first because the trust list is filtered against it. Later changes alter the map or set
 * under its mutex and then rewrite the whole file. Where locks nest, the order is save_mutex
 * before the registry's mutex, and the registry's mutex before that of the trusted set. Revoking
 * an agent runs through all of this state and the request map too.
 */
#include "pemberdax/agents/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <system_error>

#include "pemberdax/agents/agent_names.hpp"
#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/bridge_files/bridge_files.hpp"
#include "pemberdax/forms/files.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::agents {
namespace fs = std::filesystem;

namespace {

// The data folder as the agent files need it: there, and private.
void prepare_folder(const fs::path& dir) {
  (void)storage::posix_file_layer().create_directories(dir);
  (void)::chmod(dir.c_str(), 0700);
}

AgentAuditLine agent_line(const AgentEnvironment& env, std::string_view action, std::string_view agent_id) {
  return AgentAuditLine{std::string(action), std::string(agent_id), env.unix_now()};
}

// Missing and unreadable are kept apart because load_file moves an unreadable file aside, while a
// missing one is the normal start with nothing saved.
enum class ReadOutcome { missing, text, unreadable };

ReadOutcome read_whole(const fs::path& path, std::string& out) {
  std::error_code ec;
  // exists() answers false on an error too, so the error code decides whether the file is really
  // absent.
  if (!fs::exists(path, ec)) return ec ? ReadOutcome::unreadable : ReadOutcome::missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadOutcome::unreadable;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The UTF-8 check comes before any parsing, so the parsers are handed valid text or nothing.
  if (in.bad() || !is_valid_utf8(out)) return ReadOutcome::unreadable;
  return ReadOutcome::text;
}

// A file we cannot take is kept for the person, never overwritten.
void move_aside(const AgentEnvironment& env, const fs::path& path, std::string_view why) {
  // Adds to the full name instead of replacing the extension: "list.json" becomes
  // "list.json.corrupt".
  fs::path aside = path;
  aside += ".corrupt";
  std::error_code ec;
  fs::rename(path, aside, ec);
  env.diag() << "agents: " << path.string() << " could not be read (" << why << "); "
             << (ec ? "could not move it aside: " + ec.message() : "moved aside to " + aside.string()) << '\n';
}

// Gives none both for a missing file and for one it had to move aside, so callers start empty in
// either case. The parser returns the value or an error whose text goes into the diagnostics.
template <class T, class Parse>
std::optional<T> load_file(const AgentEnvironment& env, std::string_view name, Parse parse) {
  const fs::path path = env.data_dir / name;
  std::string text;
  switch (read_whole(path, text)) {
    case ReadOutcome::missing:
      return std::nullopt;
    case ReadOutcome::unreadable:
      move_aside(env, path, "unreadable or not UTF-8");
      return std::nullopt;
    case ReadOutcome::text:
      break;
  }
  auto parsed = parse(text);
  if (!parsed) {
    move_aside(env, path, parsed.error().text());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// A failed write is reported in the diagnostics and not to the caller, so the change already made
// in memory stays in force.
void write_list_file(const AgentEnvironment& env, std::string_view name, std::string_view text) {
  prepare_folder(env.data_dir);
  auto r = bridge_files::write_file_atomically(env.data_dir / name, text, *env.random);
  if (!r)
    env.diag() << "agents: failed to write " << (env.data_dir / name).string() << ": " << r.error().message() << '\n';
}

// Revoking an agent: its requests that wait (for the person, the unlock or
// an execute) end as denied, and nothing it filed can be filed, approved
// or run from now on. A run already under way ends as it would.
void cancel_requests_of(const AgentEnvironment& env, AgentRequestMap& requests, std::string_view agent_id) {
  std::vector<ShortAuditLine> lines;
  {
    std::lock_guard lock(requests.mutex);
    // Set under the same lock that create_agent_request holds when it checks for it. A filing at
    // the same moment is either in the map already and denied below, or finds the mark and is
    // refused.
    requests.revoked.emplace(agent_id);
    const MonoInstant now = env.mono_now();
    for (auto& [id, r] : requests.requests) {
      if (r.agent_id != agent_id) continue;
      // A running request keeps its status. If its claim is given back unrun, release_claim finds
      // the mark above and ends it as denied.
      if (r.status != AgentRequestStatus::pending && r.status != AgentRequestStatus::approved) continue;
      r.status = AgentRequestStatus::denied;
      r.ended = now;
      // The lines are gathered as copies, because the records may change or go once the lock is
      // released.
      lines.push_back(ShortAuditLine{"agent_request_cancelled", r.agent_id, r.agent_name, r.command, "agent_revoked",
                                     r.request_id, env.unix_now()});
    }
  }
  // Written with no lock held: a slow log must not hold up the requests.
  for (const ShortAuditLine& line : lines) (void)append_audit_line(env.data_dir, line);
}

// Why a name read from the registry file cannot stand (the rules of a new
// registration), or none; a name that stands adds its skeleton.
std::optional<std::string> stored_name_refusal(std::string_view name, std::set<std::string, std::less<>>& skeletons) {
  if (trim_unicode(name) != name) return std::string(kAgentNameUnshowable);
  if (auto ok = check_agent_name(name); !ok) return ok.error().message();
  const AgentNameLooks looks = agent_name_looks(name);
  // One shared look is enough to refuse. The looks are added after the whole check, so a refused
  // name blocks no later one.
  for (const auto& look : looks)
    if (skeletons.contains(look)) return std::string(kAgentNameLooksTaken);
  skeletons.insert(looks.begin(), looks.end());
  return std::nullopt;
}

}  // namespace

// ---- trust ----

bool is_trusted_agent(const TrustedAgents& trusted, std::string_view agent_id) {
  // The shared session id is turned away even if it were in the set, so trust cannot reach it
  // through a list edited by hand.
  if (agent_id == kMcpSessionId) return false;
  std::lock_guard lock(trusted.mutex);
  return trusted.ids.contains(agent_id);
}

void save_trusted_agents(const AgentEnvironment& env, const std::set<std::string, std::less<>>& ids) {
  const std::vector<std::string> list(ids.begin(), ids.end());  // the set is in byte order already
  std::string text;
  json::Codec<std::vector<std::string>>::write(text, list);
  write_list_file(env, kTrustFileName, text);
}

Result<void> set_agent_trust(const AgentEnvironment& env, TrustedAgents& trusted, std::string_view agent_id,
                             bool trusted_flag) {
  // Taking trust away from the session id is allowed; granting it is what gets refused.
  if (trusted_flag && agent_id == kMcpSessionId)
    return fail(std::string(kMcpCannotBeTrusted), ErrorKind::invalid_input);
  {
    // The file follows the set in the order of the changes.
    std::lock_guard lock(trusted.mutex);
    // Both directions can be repeated: adding an id twice or removing an absent one leaves the set
    // as it was, and the file and the audit line are still written.
    if (trusted_flag)
      trusted.ids.emplace(agent_id);
    else if (auto it = trusted.ids.find(agent_id); it != trusted.ids.end())
      trusted.ids.erase(it);
    save_trusted_agents(env, trusted.ids);
  }
  (void)append_audit_line(env.data_dir,
                          agent_line(env, trusted_flag ? "agent_trust_enabled" : "agent_trust_revoked", agent_id));
  return {};
}

Result<void> trust_registered_agent(const AgentContext& ctx, std::string_view agent_id, bool trusted_flag) {
  // Withdrawing trust needs no look-up, so it works for an id whose record is already gone, and it
  // does not take the registry's mutex.
  if (!trusted_flag) return set_agent_trust(*ctx.env, *ctx.trusted, agent_id, false);
  // Held across the change, so a revoke cannot come between the look-up
  // and the trust and leave a dead id on the list.
  std::lock_guard lock(ctx.agents->mutex);
  const bool registered = std::any_of(ctx.agents->records.begin(), ctx.agents->records.end(), [&](const auto& kv) {
    return kv.second.approved && kv.second.agent_id == agent_id;
  });
  // The session id passes this test without a record, so that set_agent_trust can answer with its
  // own reason instead of "not found".
  if (!registered && agent_id != kMcpSessionId)
    return fail(std::string(kAgentNotFoundPrefix).append(agent_id), ErrorKind::not_found);
  return set_agent_trust(*ctx.env, *ctx.trusted, agent_id, true);
}

// ---- registry ----

void save_agent_registry(const AgentEnvironment& env, AgentMap& agents) {
  // Held from the snapshot to the end of the write. Otherwise a slower save could put an older
  // list over a newer one.
  std::lock_guard save(agents.save_mutex);
  std::vector<forms::PersistedAgentRecord> list;
  {
    std::lock_guard lock(agents.mutex);
    for (const auto& [key, r] : agents.records) {
      // Registrations still waiting are not saved, so a restart forgets them and the agent has to
      // ask again.
      if (!r.approved || r.agent_id.empty()) continue;
      list.push_back({r.agent_id, r.agent_name, r.agent_token, r.approved_at});
    }
  }
  // Sorted by name, with a stable order for equal names, so the order in the file does not depend
  // on the keys of the map.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.agent_name < b.agent_name; });
  // Secret while it is written: the text holds every token.
  WipedText text;
  json::Codec<std::vector<forms::PersistedAgentRecord>>::write(text, list);
  write_list_file(env, kRegistryFileName, std::string_view(text.data(), text.size()));
  // Wiped after the write, when the text is no longer needed. The token copies in the list are
  // separate from this buffer.
  secure_wipe(text.data(), text.size());
}

Result<json::Value> list_agent_records(const AgentContext& ctx) {
  json::Array out;
  std::lock_guard lock(ctx.agents->mutex);
  for (const auto& [key, r] : ctx.agents->records) {
    if (!r.approved) continue;
    out.push_back(json::Codec<AgentListRowJson>::to_value({r.agent_id, r.agent_name, r.approved_at}));
  }
  return json::Value(std::move(out));
}

Result<json::Value> list_trusted_agents(const AgentContext& ctx) {
  json::Array out;
  std::lock_guard lock(ctx.agents->mutex);
  // The ids are copied so that the inner lock is short. It nests inside the registry's mutex, the
  // same order as in trust_registered_agent.
  std::vector<std::string> ids;
  {
    std::lock_guard tl(ctx.trusted->mutex);
    ids.assign(ctx.trusted->ids.begin(), ctx.trusted->ids.end());
  }
  for (const auto& id : ids) {
    // The id stands in for the name when no approved record carries it, so each trusted id still
    // gets a row.
    std::string name = id;
    for (const auto& [key, r] : ctx.agents->records)
      if (r.approved && r.agent_id == id) {
        name = r.agent_name;
        break;
      }
    out.push_back(json::Codec<TrustedAgentRowJson>::to_value({id, std::move(name)}));
  }
  return json::Value(std::move(out));
}

Result<void> revoke_agent(const AgentContext& ctx, std::string_view agent_id) {
  bool removed = false;
  {
    // The record goes first: from then on its token matches nothing and trust_registered_agent
    // finds no agent to trust. Requests, trust and files can then be cleared without a new grant
    // slipping in behind them.
    std::lock_guard lock(ctx.agents->mutex);
    removed = std::erase_if(ctx.agents->records, [&](const auto& kv) { return kv.second.agent_id == agent_id; }) > 0;
  }
  if (!removed) return fail(std::string(kAgentNotFoundPrefix).append(agent_id), ErrorKind::not_found);
  cancel_requests_of(*ctx.env, *ctx.requests, agent_id);
  (void)set_agent_trust(*ctx.env, *ctx.trusted, agent_id, false);
  save_agent_registry(*ctx.env, *ctx.agents);
  // The identity files hold one agent, so they go just when that is the agent being revoked.
  // Revoking another one leaves them alone.
  if (auto local = read_local_agent_id(*ctx.env); local && *local == agent_id) delete_local_agent_identity(*ctx.env);
  (void)append_audit_line(ctx.env->data_dir, agent_line(*ctx.env, "agent_revoked", agent_id));
  return {};
}

std::optional<AgentIdentity> agent_for_token(const AgentMap& agents, std::string_view token) {
  // An empty token is refused at once, and records with an empty token are skipped below, so two
  // empty values cannot count as a match.
  if (token.empty()) return std::nullopt;
  std::optional<AgentIdentity> found;
  std::lock_guard lock(agents.mutex);
  // Every approved record is compared, so the time taken does not say which.
  for (const auto& [key, r] : agents.records) {
    if (!r.approved || r.agent_token.empty()) continue;
    // The loop goes on after a hit; the extra test keeps the first match.
    if (constant_time_equal(r.agent_token.view(), token) && !found) found = AgentIdentity{r.agent_id, r.agent_name};
  }
  return found;
}

Result<std::string> verify_agent_token(const AgentMap& agents, std::string_view token, std::string_view agent_id) {
  // Has to run before the lock below, since agent_for_token takes the same mutex. It drops it
  // again on return, so the id is looked up a second time: an agent revoked in between ends as
  // unknown instead of verified.
  const auto holder = agent_for_token(agents, token);
  if (!holder) return fail(std::string(kInvalidAgentToken), ErrorKind::not_authenticated, 401);
  if (holder->agent_id != agent_id) return fail(std::string(kAgentIdMismatch), ErrorKind::not_authenticated, 401);
  std::lock_guard lock(agents.mutex);
  for (const auto& [key, r] : agents.records)
    if (r.approved && r.agent_id == agent_id) return r.agent_name;
  return fail(std::string(kUnknownAgentId), ErrorKind::not_authenticated, 401);
}

// The approval time in Unix seconds or none, which is the answer for a registration still waiting
// and for an id without a record.
std::optional<std::uint64_t> agent_registered_at(const AgentMap& agents, std::string_view agent_id) {
  std::lock_guard lock(agents.mutex);
  for (const auto& [key, r] : agents.records)
    if (r.approved && r.agent_id == agent_id) return r.approved_at;
  return std::nullopt;
}

// ---- the local identity ----

Result<void> write_text_file(const AgentEnvironment& env, const fs::path& path, std::string_view text) {
  // Unlike write_list_file this hands a failed write back, so that an approval can report that the
  // local identity was not stored.
  prepare_folder(path.parent_path());
  auto r = bridge_files::write_file_atomically(path, text, *env.random);
  if (!r) return fail("failed to write " + path.string() + ": " + r.error().message(), ErrorKind::io);
  return {};
}

Result<void> write_local_agent_identity(const AgentEnvironment& env, std::string_view agent_id,
                                        std::string_view token) {
  // The id is written first, and if that fails the token file is not touched.
  PDX_TRY_VOID(write_text_file(env, env.data_dir / kAgentIdFileName, trim_unicode(agent_id)));
  return write_text_file(env, env.data_dir / kAgentTokenFileName, trim_unicode(token));
}

std::optional<std::string> read_local_agent_id(const AgentEnvironment& env) {
  std::string text;
  if (read_whole(env.data_dir / kAgentIdFileName, text) != ReadOutcome::text) return std::nullopt;
  const std::string_view t = trim_unicode(text);
  // A file with nothing but white space counts as no identity, the same as a missing one.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void delete_local_agent_identity(const AgentEnvironment& env) {
  std::error_code ec;
  // The token goes first, and a failure there does not stop the removal of the id. A file already
  // absent is no error.
  fs::remove(env.data_dir / kAgentTokenFileName, ec);
  fs::remove(env.data_dir / kAgentIdFileName, ec);
}

// ---- start-up ----

AgentShared load_agent_state(const AgentEnvironment& env) {
  AgentShared s{std::make_shared<AgentMap>(), std::make_shared<AgentRequestMap>(*env.monotonic),
                std::make_shared<TrustedAgents>()};
  if (auto list = load_file<std::vector<forms::PersistedAgentRecord>>(env, kRegistryFileName,
                                                                      forms::persisted_agents_from_str)) {
    // All loaded records share this start time; their real age is in approved_at, which comes from
    // the file.
    const MonoInstant now = env.mono_now();
    // The earliest approved keeps a name that later ones only look like.
    std::stable_sort(list->begin(), list->end(),
                     [](const auto& a, const auto& b) { return a.approved_at < b.approved_at; });
    // Holds the looks of the names kept so far. With look-alikes approved at 100 and 200, the
    // first fills the set and the second is refused.
    std::set<std::string, std::less<>> skeletons;
    bool refused = false;
    for (auto& p : *list) {
      if (auto why = stored_name_refusal(p.agent_name, skeletons)) {
        // Shown as it is, such a name could pass for another agent: the
        // agent goes, and registers again under a name that reads as it is.
        env.diag() << "agents: agent " << p.agent_id << " removed from the registry: " << *why << '\n';
        (void)append_audit_line(env.data_dir, agent_line(env, "agent_refused_on_load", p.agent_id));
        refused = true;
        continue;
      }
      AgentRecord r{p.agent_id, p.agent_name, std::move(p.agent_token), now, p.approved_at, true, false};
      // The key is the agent id, and the trust filter below relies on it when it asks for an id
      // with contains().
      s.agents->records.insert_or_assign(p.agent_id, std::move(r));
    }
    // Saved at once, so the refused agents are gone from the file too and are not judged again at
    // the next start.
    if (refused) save_agent_registry(env, *s.agents);
  }
  if (auto ids = load_file<std::vector<std::string>>(env, kTrustFileName, forms::trusted_agent_ids_from_str)) {
    // Only agents of the registry can be trusted; an id left from a revoke
    // (or written by hand) goes.
    for (auto& id : *ids)
      if (s.agents->records.contains(id)) s.trusted->ids.insert(std::move(id));
    // The list keeps its length although its strings were moved out. Three ids with one unknown
    // leave 2 in the set against 3, and the file is rewritten; a repeated id has the same effect.
    if (s.trusted->ids.size() != ids->size()) save_trusted_agents(env, s.trusted->ids);
  }
  return s;
}

}  // namespace pemberdax::agents
