/*
 * Turns security findings into audit items, one per finding and in the same order, using two
 * tables indexed by enum value for the category key and the weights. The larger of the two weights
 * becomes the risk score.
 */
#include "pemberdax/model/audit_items.hpp"

#include <algorithm>

namespace pemberdax::model {

namespace {
struct TypeRow {
  std::string_view category;
  std::uint8_t weight;
};
// Rows are picked by the numeric value of FindingType, so a new type needs its row at the same
// position as in the enum.
constexpr TypeRow kTypes[] = {
    {"password-strength", 75},  // WeakPassword
    {"password-reuse", 85},     // ReusedPassword
    {"known-exposure", 100},    // BreachedPassword
    {"maintenance", 35},        // StalePassword
    {"account-hardening", 55},  // MissingTotp
};
constexpr std::uint8_t kSeverityWeights[] = {95, 80, 55, 25};  // Critical .. Low
}  // namespace

std::string_view finding_category_key(FindingType t) { return kTypes[static_cast<std::size_t>(t)].category; }
std::uint8_t finding_type_weight(FindingType t) { return kTypes[static_cast<std::size_t>(t)].weight; }
std::uint8_t finding_severity_weight(FindingSeverity s) { return kSeverityWeights[static_cast<std::size_t>(s)]; }

void build_audit_items(std::span<const SecurityFinding> findings, std::vector<AuditPriority>& out) {
  for (const SecurityFinding& f : findings) {
    AuditPriority item;
    item.priority_rank = 0;
    item.entry_id = f.entry_id;
    item.finding_type = f.finding_type;
    item.severity = f.severity;
    // The larger weight wins: a WeakPassword finding (75) scores 95 when Critical and still 75
    // when Low (25).
    item.risk_score = std::max(finding_type_weight(f.finding_type), finding_severity_weight(f.severity));
    item.group_key = std::string(finding_category_key(f.finding_type));
    item.reason = f.reason;
    item.recommended_action = f.recommended_action;
    out.push_back(std::move(item));
  }
}

}  // namespace pemberdax::model
