#pragma once

// How an agent gets its id and token: a pending registration under a new
// register id, the person's approval or denial in the desktop, and the
// agent's polls of the status within 120 seconds of its request.

#include <string>
#include <string_view>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kAgentNameRequired = "agent name is required";
inline constexpr std::string_view kRegistrationNotFound = "registration not found";
inline constexpr std::string_view kRegistrationExpired = "registration expired";
inline constexpr std::string_view kAgentNameTooLong = "agent name must be at most 64 characters";
inline constexpr std::string_view kAgentNameUnshowable =
    "agent name must not contain control characters, line breaks or bidirectional formatting characters";
inline constexpr std::string_view kRegistrationAlreadyWaiting =
    "a registration with this agent name is already waiting for approval";
inline constexpr std::string_view kTooManyRegistrations = "too many registrations are waiting for approval";

// Registration needs no token, so what one can cost is bounded: a name the
// person can read as it is shown, one waiting dialog per name and a few in
// all (the bridge also limits how often its route is called).
inline constexpr std::size_t kMaxAgentNameCharacters = 64;
inline constexpr std::size_t kMaxPendingRegistrations = 5;

// Whether a trimmed name may be shown for approval: 64 characters at most,
// no control character (C0, DEL, C1), line or paragraph separator, or
// bidirectional formatting character; the refusal's text otherwise.
Result<void> check_agent_name(std::string_view trimmed);

// The register id (also what start_agent_register_cmd answers). Refused
// (400) for a name check_agent_name refuses; 409 while a registration of
// the same name waits; 429 while kMaxPendingRegistrations wait. Pending
// registrations past their window are dropped here.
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
