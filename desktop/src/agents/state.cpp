/*
 * Gives the agent code its surroundings: the time, environment variables, a diagnostics stream and
 * random identifiers. An AgentEnvironment can carry its own source of variables and its own
 * stream; where it has none, the real process environment and stderr stand in. Identifiers are
 * random bytes written out as lowercase hex.
 */
#include "pemberdax/agents/state.hpp"

#include <iostream>

#include "pemberdax/crypto/encoding.hpp"

extern char** environ;

namespace pemberdax::agents {

std::string_view request_status_word(AgentRequestStatus s) noexcept {
  switch (s) {
    case AgentRequestStatus::pending:
      return "pending";
    case AgentRequestStatus::approved:
      return "approved";
    case AgentRequestStatus::denied:
      return "denied";
    case AgentRequestStatus::expired:
      return "expired";
    case AgentRequestStatus::finished:
      return "finished";
    case AgentRequestStatus::running:
      return "running";
  }
  // Reached only by a value outside the cases above, which then reads as pending.
  return "pending";
}

std::uint64_t AgentEnvironment::unix_now() const {
  const DateTime t = clock->now();
  // Clamped before the cast, which would turn -1 into 18446744073709551615.
  return t.seconds < 0 ? 0 : static_cast<std::uint64_t>(t.seconds);
}

EnvironmentList AgentEnvironment::own_environment() const {
  return process_environment ? process_environment() : current_process_environment();
}

std::ostream& AgentEnvironment::diag() const { return diagnostics != nullptr ? *diagnostics : std::cerr; }

EnvironmentList current_process_environment() {
  EnvironmentList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    // The first '=' splits, so A=b=c gives A and b=c; entries without one, or with an empty name,
    // are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::shared_ptr<const AgentEnvironment> default_agent_environment(std::filesystem::path data_dir) {
  auto env = std::make_shared<AgentEnvironment>();
  env->data_dir = std::move(data_dir);
  return env;
}

void hex_encode(std::span<const std::uint8_t> bytes, std::string& out) { out += crypto::hex_lower(bytes); }

std::string new_agent_identifier(RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  std::string out;
  out.reserve(64);
  hex_encode(bytes, out);
  // Only the raw bytes are wiped; the returned text still spells the same value.
  secure_wipe(bytes.data(), bytes.size());
  return out;
}

std::chrono::nanoseconds age_since(MonoInstant created, MonoInstant now) noexcept {
  // Instants in the wrong order give an age of zero, never a negative one.
  if (now < created) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - created);
}

}  // namespace pemberdax::agents
