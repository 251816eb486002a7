#pragma once

// The security centre's commands over the unlocked vault: the password scan
// with its merge into the stored findings, the breached-password check, the
// advanced audit and the list of findings still open. Each holds the
// session mutex until its reply is ready (the breach check through every
// lookup); the background sync is scheduled after release.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/audit/security_audit.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/breach/breach_check.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::share_commands {

using EntryIdSet = std::set<std::string, std::less<>>;

// A copy of the vault limited to one vault id, with the ids of the live
// entries in scope. Without an id the copy is the whole vault and every
// live entry is in scope. With one, entries of other vaults (or none) leave
// the copy, deleted entries of that vault stay, and findings stay only for
// entries in the set.
struct ScopedVault {
  model::Vault vault;
  EntryIdSet in_scope;
};
ScopedVault scoped_vault_copy(const model::Vault& vault, const std::optional<std::string>& vault_id);

// Which stored findings a scan keeps, followed by its new findings unless a
// kept (or earlier new) finding has the same entry and type. Dismissed and
// breached-password findings always stay; with a scope, so do findings of
// entries outside it.
std::vector<model::SecurityFinding> merge_scan_findings(std::vector<model::SecurityFinding> stored,
                                                        std::vector<model::SecurityFinding> fresh,
                                                        const EntryIdSet& in_scope, bool scoped);

// Scans, merges into the session's findings, commits and replies the whole
// finding list; schedules the background sync after a successful save.
Result<std::vector<model::SecurityFinding>> run_security_scan_cmd(session::Session& session,
                                                                  std::optional<std::string> vault_id);

inline constexpr std::string_view kBreachCheckIncomplete =
    "Breach check incomplete: {} of {} logins were not checked: {}";

// A breach check that stopped at a failed lookup after some hits: the hits
// are stored and returned, and `incomplete` says how many logins were never
// asked about (kind and status of the failed lookup kept).
struct BreachCheckOutcome {
  std::vector<std::string> breached_ids;
  std::optional<Error> incomplete;
};

// Looks the logins in scope up (skipping those whose breach finding was
// dismissed), stores one finding per hit and saves. A failure before any
// hit stores nothing and is the error, also phrased as incomplete.
Result<BreachCheckOutcome> check_breached_passwords_cmd(session::Session& session, std::optional<std::string> vault_id,
                                                        breach::BreachRangeQuery& service);

Result<audit::SecurityAuditSummary> run_advanced_security_audit_cmd(session::Session& session,
                                                                    std::optional<std::string> vault_id);

Result<std::vector<model::SecurityFinding>> get_active_security_findings_cmd(session::Session& session,
                                                                             std::optional<std::string> vault_id);

}  // namespace pemberdax::share_commands
