/*
 * Finds vault logins whose passwords appear in known breaches and turns them into findings.
 * check_breached_passwords() asks the service about one password at a time and collects entry ids;
 * build_breach_findings() takes such ids and matches them against the entries again.
 * range_reply_lists() reads a text reply of suffix and count lines and tells whether one suffix is
 * listed.
 */
#include "pemberdax/breach/breach_check.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "pemberdax/audit/recovery_kit.hpp"
#include "pemberdax/audit/weak_scan.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::breach {

namespace {

// A decimal unsigned 64-bit number with an optional leading "+".
bool parse_count(std::string_view s, std::uint64_t& out) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap: 18446744073709551615 passes, and one
    // more is refused. On failure out keeps its old value.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

bool range_reply_lists(std::string_view body, std::string_view suffix) noexcept {
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    const std::string_view raw = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);

    const std::string_view line = trim_unicode(raw);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // A line needs exactly one colon; a malformed line is skipped and does not end the search.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
    // The comparison is exact, so the case of suffix must match the reply.
    if (trim_unicode(line.substr(0, colon)) != suffix) continue;
    std::uint64_t count = 0;
    if (!parse_count(trim_unicode(line.substr(colon + 1)), count)) continue;
    // A count of 0 is no hit, and later lines are still looked at.
    if (count >= 1) return true;
  }
  return false;
}

Result<std::vector<std::string>> check_breached_passwords(const model::Vault& vault,
                                                          std::span<const std::string> skip_ids,
                                                          BreachRangeQuery& service) {
  // Holds views into skip_ids, which outlive this call's use of them.
  const std::unordered_set<std::string_view> skip(skip_ids.begin(), skip_ids.end());
  std::vector<std::string> breached;
  for (const model::VaultEntry& e : vault.entries) {
    if (!audit::is_rated_login(e) || skip.contains(e.id)) continue;
    if (!e.password) continue;
    // The trimmed password is what gets queried, and one made only of white space is passed over.
    const std::string_view password = trim_unicode(*e.password);
    if (password.empty()) continue;

    Result<bool> hit = service.query_breach_range(password);
    if (!hit) {
      // Hits found before the failure are still worth reporting.
      if (!breached.empty()) break;
      // An error is returned only when nothing was found before it; otherwise the list covers just
      // the entries checked so far.
      return std::unexpected(std::move(hit).error());
    }
    if (*hit) breached.push_back(e.id);
  }
  return breached;
}

void build_breach_findings(std::vector<model::SecurityFinding>& findings, std::span<const model::VaultEntry> entries,
                           std::span<const std::string> breached_ids, const Clock& clock, RandomSource& random) {
  // Read once, so all findings of this run share one timestamp.
  const DateTime now = clock.now();
  std::unordered_map<std::string_view, const model::VaultEntry*> logins;
  for (const model::VaultEntry& e : entries)
    if (e.category == "Login") logins[e.id] = &e;

  for (const std::string& id : breached_ids) {
    const auto it = logins.find(id);
    // Ids with no matching entry in the "Login" category are dropped silently.
    if (it == logins.end()) continue;
    findings.push_back(audit::new_security_finding(
        id, model::FindingType::BreachedPassword, model::FindingSeverity::Critical,
        fmt::format("Senha de '{}' encontrada em vazamentos de dados conhecidos", it->second->name),
        "Troque esta senha imediatamente. Nao reuse esta senha em outros servicos.", now, random));
  }
}

}  // namespace pemberdax::breach
