#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::audit {

// The findings of one category key, summed up.
struct AuditGroup {
  std::string key;
  std::string label;
  std::uint64_t finding_count = 0;
  model::FindingSeverity highest_severity = model::FindingSeverity::Low;
  std::uint8_t risk_score = 0;
  friend bool operator==(const AuditGroup&, const AuditGroup&) = default;
};

// Logins that share one password (compared after trimming).
struct ReuseCluster {
  std::string cluster_id;
  std::string cluster_label;
  std::vector<std::string> entry_ids;
  std::vector<std::string> entry_names;  // same order as entry_ids
  std::uint64_t exposure_count = 0;
  std::uint8_t risk_score = 0;
  friend bool operator==(const ReuseCluster&, const ReuseCluster&) = default;
};

struct SecurityAuditSummary {
  std::uint8_t score = 100;
  std::uint64_t total_active_logins = 0;
  std::vector<model::AuditPriority> priorities;
  std::vector<AuditGroup> groups;
  std::vector<ReuseCluster> reuse_clusters;
  bool passkey_opportunities_available = false;
  friend bool operator==(const SecurityAuditSummary&, const SecurityAuditSummary&) = default;
};

// The audit's own per-type tables (category keys and risk weights live with
// the audit items of the model).
std::string_view audit_group_label(model::FindingType type) noexcept;
std::uint8_t audit_score_weight(model::FindingType type) noexcept;

// Runs the weak-password scan afresh (stored findings are not consulted) and
// ranks, groups and scores its findings. Never fails.
SecurityAuditSummary run_security_audit(const model::Vault& vault, const Clock& clock, RandomSource& random);

inline SecurityAuditSummary run_security_audit(const model::Vault& vault) {
  return run_security_audit(vault, system_clock(), system_random());
}

}  // namespace pemberdax::audit
