#pragma once

// The shared objects of agent access and the context every operation takes.
// The shell makes the agent map, the request map and the trusted set once,
// fills them from their files, and hands them (with the session) to the
// commands and the bridge for the life of the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge/guard.hpp"
#include "pemberdax/forms/bodies.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::bridge {
class PairingMap;
}  // namespace pemberdax::bridge

namespace pemberdax::agents {

using session::MonoInstant;

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kMcpSessionId = "mcp-session";
inline constexpr std::string_view kMcpSessionName = "AI Agent (MCP)";
// Registrations answer their poller, and requests wait for a decision, this long.
inline constexpr std::chrono::seconds kRegistrationWindow{120};
inline constexpr std::chrono::seconds kRequestLifetime{120};
// Ended requests stay readable for their agent this long, then go.
inline constexpr std::chrono::minutes kEndedRequestRetention{10};

inline constexpr std::string_view kRegistryFileName = "agents-registry.json";
inline constexpr std::string_view kTrustFileName = "trusted-agents.json";
inline constexpr std::string_view kAuditFileName = "agent-audit.log";
inline constexpr std::string_view kAgentIdFileName = "agent-id";
inline constexpr std::string_view kAgentTokenFileName = "agent-token";

// ---- agents ----

struct AgentRecord {
  // Drawn when the registration is asked for, so that its dialog can show
  // it; it names an agent only once approved.
  std::string agent_id;
  std::string agent_name;
  SecretString agent_token;  // empty while pending
  MonoInstant created{};
  std::uint64_t approved_at = 0;  // seconds since 1970 when the person approved it
  bool approved = false;
  // Made by a registration during this run (keyed by its register id);
  // false for agents loaded from the registry file (keyed by agent id).
  bool registration = false;
};

// Lock order of agent access, outermost first; a thread takes a later one
// while holding an earlier one, never the other way round:
//   1. the session mutex (session::Session)
//   2. AgentMap::save_mutex (a registry save)
//   3. AgentMap::mutex, then TrustedAgents::mutex (listing trusted agents)
//   4. AgentRequestMap::mutex
// The request map's mutex and the trusted set's are never held together,
// and nothing takes the session mutex while holding the request map's.
// Audit lines may be appended under any of them: each is one append write,
// no lock of its own.
//
// Register id or agent id to record, behind one mutex. `save_mutex` is held
// from the snapshot of a registry save until its file is in place, so saves
// land in the order of their snapshots and a revoked agent never returns.
struct AgentMap {
  mutable std::mutex mutex;
  std::map<std::string, AgentRecord, std::less<>> records;
  std::mutex save_mutex;
};

// Agent ids whose requests run without asking; "mcp-session" never.
struct TrustedAgents {
  mutable std::mutex mutex;  // after the session mutex and AgentMap::mutex
  std::set<std::string, std::less<>> ids;
};

// ---- requests ----

// running: one approval claimed it and its command runs; only the run that
// claimed it moves it on, to finished. approved: claimed once but left
// unrun (trusting the agent failed), for the one execute that may claim it.
enum class AgentRequestStatus : std::uint8_t { pending, approved, denied, expired, finished, running };
std::string_view request_status_word(AgentRequestStatus s) noexcept;

struct AgentRequest {
  std::string request_id;
  std::string agent_id;
  std::string agent_name;
  std::optional<std::uint64_t> agent_registered_at;  // as the registry says; none for the MCP session
  std::optional<std::string> entry_ref;
  std::optional<std::string> domain;
  std::string command;                 // as the agent sent it
  std::optional<std::string> program;  // the absolute path that runs; none when not found
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  forms::ExtraEnv extra_env;
  MonoInstant created{};
  AgentRequestStatus status = AgentRequestStatus::pending;
  bool awaiting_unlock = false;
  std::optional<forms::AgentExecutionResult> result;
  // The agent whose token filed it; none when the bridge token did.
  std::optional<std::string> filed_by;
  // The entry whose credentials were shown for approval, looked up with the
  // vault open: at creation, or after the unlock for a request that waited.
  // Until `entry_resolved`, nothing about the entry has been shown.
  bool entry_resolved = false;
  std::optional<std::string> shown_entry_id;
  std::optional<std::string> shown_entry_name;
  // SHA-256 (hex) of everything shown for approval; see approval_digest().
  std::string approval_digest;
  // The approval's audit line is in the log: without it nothing runs.
  bool approval_audited = false;
  std::optional<MonoInstant> ended;  // when it was finished, denied or expired
};

struct AgentRequestMap {
  explicit AgentRequestMap(const session::MonotonicClock& clock = session::steady_monotonic_clock()) : filings(clock) {}
  mutable std::mutex mutex;  // after the session mutex, never with TrustedAgents::mutex
  std::map<std::string, AgentRequest, std::less<>> requests;
  // Agents revoked during this run: nothing they filed may be filed,
  // approved or run any more.
  std::set<std::string, std::less<>> revoked;
  // Filings per agent id in the last minute (see create_agent_request).
  bridge::RateLimiter filings;
  // Automatic runs under way on the threads that filed them (bridge
  // connections), by agent id and in all; see create_agent_request.
  std::map<std::string, std::size_t, std::less<>> filer_runs;
  std::size_t filer_runs_total = 0;
};

// ---- seams ----

struct ExecutionLimits {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(25);
  // After the child exits, how long its pipes may stay open (a grandchild
  // holding them) before the group is killed and the pipes closed.
  std::chrono::nanoseconds exit_grace = std::chrono::seconds(2);
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Where an agent's command runs: a mount namespace of its own in which the
// program's own folders are empty and the session bus is gone (sandbox.hpp).
struct SandboxPlan {
  // A fixed system path, never looked up on anyone's PATH.
  std::filesystem::path bwrap = "/usr/bin/bwrap";
  // Besides the data folder: the web view's storage and cache, the
  // single-instance guard's runtime folder.
  std::vector<std::filesystem::path> hidden_folders;
};

// Everything agent access reaches outside itself.
struct AgentEnvironment {
  std::filesystem::path data_dir;
  const session::MonotonicClock* monotonic = &session::steady_monotonic_clock();
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
  // The desktop program's own environment, in the system's order.
  std::function<EnvironmentList()> process_environment;
  ExecutionLimits limits;
  SandboxPlan sandbox;
  std::ostream* diagnostics = nullptr;  // nullptr: standard error
  // Credentials the program keeps outside its memory (the keyring's cloud
  // refresh token), read for each run so its output can be cleared of them.
  std::function<std::vector<SecretString>()> stored_credentials;

  std::uint64_t unix_now() const;
  MonoInstant mono_now() const { return monotonic->now(); }
  EnvironmentList own_environment() const;
  std::ostream& diag() const;
};

// The variables of this process (environ), names and values as bytes.
EnvironmentList current_process_environment();

// The environment with the system's clocks and random source over `data_dir`.
std::shared_ptr<const AgentEnvironment> default_agent_environment(std::filesystem::path data_dir);

// The bundle every agent operation takes. `app` absent: no event, no window.
struct AgentContext {
  std::optional<app::AppHandle> app;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<AgentMap> agents;
  std::shared_ptr<AgentRequestMap> requests;
  std::shared_ptr<TrustedAgents> trusted;
  std::shared_ptr<const AgentEnvironment> env;
  // The bridge's pairings, whose secrets a run's output must not carry.
  std::shared_ptr<bridge::PairingMap> pairings;
};

// The three agent objects with their files loaded (the shell's start-up
// step): a file that fails to read is moved aside to "<name>.corrupt" and
// reported on the diagnostics stream; "mcp-session" leaves the trust list,
// which is then saved.
struct AgentShared {
  std::shared_ptr<AgentMap> agents;
  std::shared_ptr<AgentRequestMap> requests;
  std::shared_ptr<TrustedAgents> trusted;
};
AgentShared load_agent_state(const AgentEnvironment& env);

// 64 lower-case hex characters from 32 random bytes.
std::string new_agent_identifier(RandomSource& random);
void hex_encode(std::span<const std::uint8_t> bytes, std::string& out);

// Age on the monotonic clock, zero when the clock reads earlier.
std::chrono::nanoseconds age_since(MonoInstant created, MonoInstant now) noexcept;
inline bool over_time(MonoInstant created, MonoInstant now, std::chrono::nanoseconds limit) noexcept {
  return age_since(created, now) > limit;
}

}  // namespace pemberdax::agents
