/*
 * Turns the findings of scan_weak_passwords into one summary: a ranked priority list, groups of
 * findings, clusters of logins that share a password, and a score from 0 to 100. Findings become
 * priorities first; the groups and the score are then computed from the sorted priorities, while
 * the clusters are built separately from the vault itself. The sorts use explicit tie-breaks, so
 * hash order never reaches the output.
 */
#include "pemberdax/audit/security_audit.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

#include "pemberdax/audit/weak_scan.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/model/audit_items.hpp"

namespace pemberdax::audit {

using model::AuditPriority;
using model::FindingType;
using model::VaultEntry;

namespace {

// score_weight is what one finding of the type takes off the score. tie_break orders findings that
// are otherwise equal, lowest first.
struct TypeRow {
  std::string_view label;
  std::uint8_t score_weight;
  std::uint8_t tie_break;
};
// row() uses the enumerator's value as the index, so the rows must stay in the order of
// FindingType and a new type needs its row at the matching position.
constexpr TypeRow kTypeRows[] = {
    {"Forca das senhas", 14, 3},        // WeakPassword
    {"Reutilizacao de senhas", 18, 2},  // ReusedPassword
    {"Exposicao conhecida", 35, 1},     // BreachedPassword
    {"Manutencao", 6, 5},               // StalePassword
    {"Protecao da conta", 8, 4},        // MissingTotp
};
const TypeRow& row(FindingType t) { return kTypeRows[static_cast<std::size_t>(t)]; }

// Severity enumerators run from most to least severe.
constexpr int severity_rank(model::FindingSeverity s) { return static_cast<int>(s); }

// "reuse-" + the first 8 bytes of SHA-1 over every id followed by a zero byte.
std::string cluster_id_for(const std::vector<const VaultEntry*>& members) {
  // The context is freed on every path. A null context makes ok false, and the short-circuits
  // below then skip each later call.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  static constexpr unsigned char zero = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
  for (const VaultEntry* e : members) {
    // The zero byte keeps id boundaries in the digest: "ab", "c" and "a", "bc" would otherwise
    // hash alike. The digest also depends on member order, so callers must sort first.
    ok = ok && EVP_DigestUpdate(ctx.get(), e->id.data(), e->id.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), &zero, 1) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_len) == 1 && digest_len == 20;
  // SHA-1 over memory cannot fail short of the library being unusable; an
  // all-zero id then still names the cluster without crashing the audit.
  if (!ok) digest.fill(0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "reuse-";
  // Eight bytes give 16 hex digits after the prefix.
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

std::vector<ReuseCluster> reuse_clusters(const model::Vault& vault) {
  // Grouped by trimmed text, in order of first appearance so that the final
  // sort never depends on hash order.
  std::unordered_map<std::string_view, std::size_t> group_of;
  // The groups hold pointers into vault.entries, and the map's keys are views of the passwords
  // there, so the vault must not change while they are in use.
  std::vector<std::vector<const VaultEntry*>> groups;
  for (const VaultEntry& e : vault.entries) {
    if (!is_rated_login(e) || !e.password) continue;
    const std::string_view key = trim_unicode(*e.password);
    // Blank passwords are left out, or all logins without a real password would form one cluster.
    if (key.empty()) continue;
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&e);
  }

  std::vector<ReuseCluster> clusters;
  for (auto& members : groups) {
    if (members.size() < 2) continue;
    // Sorting by name and then id fixes both the displayed order and the cluster id, whatever the
    // order of entries in the vault.
    std::stable_sort(members.begin(), members.end(), [](const VaultEntry* a, const VaultEntry* b) {
      if (a->name != b->name) return a->name < b->name;
      return a->id < b->id;
    });
    ReuseCluster c;
    c.cluster_id = cluster_id_for(members);
    c.cluster_label = fmt::format("{} logins reutilizam a mesma senha", members.size());
    for (const VaultEntry* e : members) {
      c.entry_ids.push_back(e->id);
      c.entry_names.push_back(e->name);
    }
    c.exposure_count = members.size();
    // Two members score 80, three 85, four 90, and five or more stay at 95, which also keeps the
    // value within 8 bits.
    c.risk_score = members.size() >= 5 ? 95 : static_cast<std::uint8_t>(70 + 5 * members.size());
    clusters.push_back(std::move(c));
  }
  std::stable_sort(clusters.begin(), clusters.end(), [](const ReuseCluster& a, const ReuseCluster& b) {
    if (a.risk_score != b.risk_score) return a.risk_score > b.risk_score;
    return a.cluster_id < b.cluster_id;
  });
  return clusters;
}

}  // namespace

std::string_view audit_group_label(FindingType type) noexcept { return row(type).label; }
std::uint8_t audit_score_weight(FindingType type) noexcept { return row(type).score_weight; }

SecurityAuditSummary run_security_audit(const model::Vault& vault, const Clock& clock, RandomSource& random) {
  const std::vector<model::SecurityFinding> findings = scan_weak_passwords(vault, clock, random);

  SecurityAuditSummary summary;
  // This counts active logins, including the Recovery Kit entry, whereas the scan skips that
  // entry. The total can therefore be higher than the number of logins that were rated.
  summary.total_active_logins =
      static_cast<std::uint64_t>(std::count_if(vault.entries.begin(), vault.entries.end(), is_active_login));

  summary.priorities.reserve(findings.size());
  model::build_audit_items(findings, summary.priorities);
  std::stable_sort(summary.priorities.begin(), summary.priorities.end(),
                   [](const AuditPriority& a, const AuditPriority& b) {
                     if (a.risk_score != b.risk_score) return a.risk_score > b.risk_score;
                     // A lower rank means more severe, so ascending order puts the worst first.
                     if (a.severity != b.severity) return severity_rank(a.severity) < severity_rank(b.severity);
                     if (a.entry_id != b.entry_id) return a.entry_id < b.entry_id;
                     // Reached when one entry has several findings with equal risk and severity; a
                     // reused password (2) then comes before a weak one (3).
                     return row(a.finding_type).tie_break < row(b.finding_type).tie_break;
                   });
  std::uint64_t rank = 0;
  // Ranks start at 1 and follow the sorted order, so they must be assigned after the sort.
  for (AuditPriority& p : summary.priorities) p.priority_rank = ++rank;

  std::unordered_map<std::string_view, std::size_t> group_of;
  for (const AuditPriority& p : summary.priorities) {
    auto [it, fresh] = group_of.try_emplace(p.group_key, summary.groups.size());
    // A new group starts with zero count and risk and the severity of its first finding; the lines
    // below then count that same finding.
    if (fresh) summary.groups.push_back({p.group_key, std::string(row(p.finding_type).label), 0, p.severity, 0});
    AuditGroup& g = summary.groups[it->second];
    ++g.finding_count;
    g.risk_score = std::max(g.risk_score, p.risk_score);
    // Risk and severity are tracked separately, so a group's two maxima may come from different
    // findings.
    if (severity_rank(p.severity) < severity_rank(g.highest_severity)) g.highest_severity = p.severity;
  }
  std::stable_sort(summary.groups.begin(), summary.groups.end(), [](const AuditGroup& a, const AuditGroup& b) {
    if (a.risk_score != b.risk_score) return a.risk_score > b.risk_score;
    return a.key < b.key;
  });

  summary.reuse_clusters = reuse_clusters(vault);

  // A vault with no active logins or no priorities gets the full score.
  if (summary.total_active_logins == 0 || summary.priorities.empty()) {
    summary.score = 100;
  } else {
    std::uint64_t total = 0;
    // Weights add up per finding, not per type. Two reused passwords and one weak one cost 18 + 18
    // + 14 = 50 and leave 50; a total of 100 or more gives 0 instead of wrapping.
    for (const AuditPriority& p : summary.priorities) total += row(p.finding_type).score_weight;
    summary.score = total >= 100 ? 0 : static_cast<std::uint8_t>(100 - total);
  }
  summary.passkey_opportunities_available = false;
  return summary;
}

}  // namespace pemberdax::audit
