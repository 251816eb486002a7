/*
 * Checks the logins of a vault against four rules (weak, reused, stale and missing TOTP) and
 * returns one finding for each hit. The entries to rate are collected once, then each rule walks
 * that list in its own block with its own set of reported ids, so one login can appear under
 * several rules. Findings come out rule by rule, and all share one reading of the clock. The
 * predicates for weak, active and rated logins also stand alone for other callers.
 */
#include "pemberdax/audit/weak_scan.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "pemberdax/audit/recovery_kit.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::audit {

using model::FindingSeverity;
using model::FindingType;
using model::SecurityFinding;
using model::Vault;
using model::VaultEntry;

namespace {

constexpr std::string_view kWeakAction =
    "Use uma senha mais longa (minimo 12 caracteres) com letras maiusculas, minusculas, numeros e simbolos.";
constexpr std::string_view kReusedAction =
    "Use uma senha unica para cada login. Uma violacao em um servico nao deve comprometer os outros.";
constexpr std::string_view kStaleAction =
    "Considere trocar a senha periodicamente para reduzir o risco de violacoes nao detectadas.";
constexpr std::string_view kTotpAction =
    "Configure TOTP nas configuracoes do servico e adicione a chave secreta ao Pemberdax.";

bool not_blank(const std::optional<std::string>& s) { return s && !trim_unicode(*s).empty(); }

// Each rule reports an entry id at most once (only matters for duplicate ids).
class ReportedIds {
 public:
  // This records the id as well as testing it, so it must be the last condition checked. Otherwise
  // an entry that passes the rule would silence a failing one with the same id.
  bool first_time(const std::string& id) { return seen_.insert(id).second; }

 private:
  // The set stores views, not copies; the ids must outlive it, as those in the vault do during a
  // scan.
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

bool is_weak_password(std::string_view password) noexcept {
  const std::string_view p = trim_unicode(password);
  // Length is counted in code points, so an accented letter counts once although it takes two
  // bytes.
  if (utf8_length(p) < kMinStrongPasswordLength) return true;
  bool lower = false, upper = false, digit = false;
  for (char c : p) {
    lower |= is_ascii_lower(c);
    upper |= is_ascii_upper(c);
    digit |= is_ascii_digit(c);
  }
  // At least two of the three ASCII classes are needed. Symbols and non-ASCII letters count for
  // none, so a long password of lower-case letters and symbols still reaches only 1 and is weak.
  return int{lower} + int{upper} + int{digit} < 2;
}

bool is_active_login(const VaultEntry& entry) noexcept { return !entry.deleted_at && entry.category == "Login"; }

// The Recovery Kit entry has the category "Login" too, so it has to be excluded by its id.
bool is_rated_login(const VaultEntry& entry) noexcept {
  return is_active_login(entry) && entry.id != kRecoveryKitEntryId;
}

SecurityFinding new_security_finding(std::string entry_id, FindingType type, FindingSeverity severity,
                                     std::string reason, std::string recommended_action, DateTime now,
                                     RandomSource& random) {
  SecurityFinding f;
  // Each finding draws a fresh UUID, so the number and order of findings decide how much is read
  // from the random source.
  f.id = new_uuid_v4(random);
  f.entry_id = std::move(entry_id);
  f.finding_type = type;
  f.severity = severity;
  f.reason = std::move(reason);
  f.recommended_action = std::move(recommended_action);
  f.created_at = now;
  f.updated_at = now;
  f.version = {};
  f.dismissed = false;
  return f;
}

std::vector<SecurityFinding> scan_weak_passwords(const Vault& vault, const Clock& clock, RandomSource& random) {
  const DateTime now = clock.now();
  // Keeping the nanos makes the cutoff exactly kStaleAfterSeconds before now.
  const DateTime cutoff{now.seconds - kStaleAfterSeconds, now.nanos};

  // Pointers into vault.entries avoid copying passwords; they stay valid because the vault is
  // const here.
  std::vector<const VaultEntry*> logins;
  for (const VaultEntry& e : vault.entries)
    if (is_rated_login(e)) logins.push_back(&e);

  std::vector<SecurityFinding> out;
  auto add = [&](const VaultEntry& e, FindingType type, FindingSeverity severity, std::string reason,
                 std::string_view action) {
    out.push_back(new_security_finding(e.id, type, severity, std::move(reason), std::string(action), now, random));
  };

  {
    ReportedIds reported;
    for (const VaultEntry* e : logins) {
      // A login without a password is judged as an empty one, which has no character class and is
      // therefore weak.
      if (!is_weak_password(e->password ? std::string_view(*e->password) : std::string_view{})) continue;
      if (!reported.first_time(e->id)) continue;
      add(*e, FindingType::WeakPassword, FindingSeverity::Medium,
          fmt::format("Senha de '{}' e muito curta ou nao tem variedade suficiente", e->name), kWeakAction);
    }
  }

  {
    // Groups by the exact, untrimmed text; visited in order of first
    // appearance so the result is reproducible.
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::vector<std::vector<const VaultEntry*>> groups;
    for (const VaultEntry* e : logins) {
      // Logins without a password, or with only whitespace, do not count as sharing one.
      if (!not_blank(e->password)) continue;
      auto [it, fresh] = group_of.try_emplace(*e->password, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(e);
    }
    // Declared outside the loop over groups, so an id that occurs in two groups is reported for
    // the first group only.
    ReportedIds reported;
    for (const auto& members : groups) {
      if (members.size() < 2) continue;
      for (const VaultEntry* e : members) {
        if (!reported.first_time(e->id)) continue;
        // The text counts the other logins: in a group of three, each finding says 2.
        add(*e, FindingType::ReusedPassword, FindingSeverity::High,
            fmt::format("Senha de '{}' e igual a de {} outro(s) login(s)", e->name, members.size() - 1), kReusedAction);
      }
    }
  }

  {
    ReportedIds reported;
    for (const VaultEntry* e : logins) {
      // The comparison is strict: an entry updated exactly at the cutoff is not stale yet.
      if (!(e->updated_at < cutoff) || !reported.first_time(e->id)) continue;
      add(*e, FindingType::StalePassword, FindingSeverity::Low,
          fmt::format("Senha de '{}' nao e atualizada ha mais de 1 ano", e->name), kStaleAction);
    }
  }

  {
    ReportedIds reported;
    for (const VaultEntry* e : logins) {
      // A TOTP secret that is too short once trimmed counts as missing. The length is in bytes.
      const bool totp_missing = !e->totp_secret || trim_unicode(*e->totp_secret).size() < kMinTotpSecretBytes;
      // Logins with no URL are skipped, so only those tied to a site or service are asked for
      // TOTP.
      if (!totp_missing || !not_blank(e->url) || !reported.first_time(e->id)) continue;
      add(*e, FindingType::MissingTotp, FindingSeverity::Medium,
          fmt::format("'{}' nao tem autenticacao de dois fatores (TOTP) configurada", e->name), kTotpAction);
    }
  }
  return out;
}

}  // namespace pemberdax::audit
