#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "pemberdax/model/records.hpp"

namespace pemberdax::model {

// The audit group a finding type belongs to ("password-strength", ...).
std::string_view finding_category_key(FindingType t);
std::uint8_t finding_type_weight(FindingType t);
std::uint8_t finding_severity_weight(FindingSeverity s);

// Appends one unranked item per finding, in order; the risk score is the
// larger of the type and severity weights.
void build_audit_items(std::span<const SecurityFinding> findings, std::vector<AuditPriority>& out);

}  // namespace pemberdax::model
