#pragma once

// How an agent gets its id and token: a pending registration under a new
// register id, the person's approval or denial in the desktop, and the
// agent's polls of the status within 120 seconds of its request.

#include <string>
#include <string_view>

#include "pemberdax/agents/agent_names.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kRegistrationNotFound = "registration not found";
inline constexpr std::string_view kRegistrationExpired = "registration expired";
inline constexpr std::string_view kRegistrationAlreadyWaiting =
    "a registration with this agent name is already waiting for approval";
inline constexpr std::string_view kTooManyRegistrations = "too many registrations are waiting for approval";

// Registration needs no token, so what one can cost is bounded: a name the
// person can read as it is shown, one waiting dialog per name and a few in
// all (the bridge also limits how often its route is called).
inline constexpr std::size_t kMaxPendingRegistrations = 5;

// The register id (also what start_agent_register_cmd answers). Refused
// (400) for a name check_agent_name refuses; 409 when an approved agent's
// name looks the same (names_look_alike), or while a registration of a
// name that looks the same waits; 429 while kMaxPendingRegistrations wait.
// Pending registrations past their window are dropped here.
Result<std::string> request_agent_registration(const AgentContext& ctx, std::string_view name);
// {"agent_token": null, "status": "pending"|"expired"} or
// {"agent_id", "agent_token", "status": "approved"}, keys in byte order.
json::Value agent_registration_status(const AgentContext& ctx, std::string_view register_id);

struct RegistrationApproval {
  std::string agent_id;
  SecretString agent_token;
};
// Only a pending registration of this run, within its 120 seconds, can be
// approved ("registration not found", "registration expired").
Result<RegistrationApproval> approve_agent_register(const AgentContext& ctx, std::string_view register_id);
// Removes a pending registration only; an approved agent is left alone.
Result<void> deny_agent_register(const AgentContext& ctx, std::string_view register_id);

// The approval reply {"agent_id","agent_token"}.
std::string registration_approval_json(const RegistrationApproval& a);

}  // namespace pemberdax::agents
