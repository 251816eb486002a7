/*
 * Runs the password checks over the unlocked vault and keeps their findings in it. A command locks
 * the session and, except when only reading stored findings, works on a scoped copy that is wiped
 * after use. The weak password scan and the breach check then edit a second, full copy and hand it
 * to unlocked_vault_and_key to be saved, scheduling a sync after the lock is released. The audit
 * and the listing of active findings save nothing.
 */
#include "pemberdax/share_commands/security_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "pemberdax/audit/weak_scan.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/queries.hpp"

namespace pemberdax::share_commands {

namespace {

bool in_vault(const model::VaultEntry& e, const std::optional<std::string>& vault_id) {
  // With no vault id each entry matches; with one, an entry that belongs to no vault does not.
  return !vault_id || (e.vault_id && *e.vault_id == *vault_id);
}

// The session held and unlocked, or the error every command here answers.
Result<session::SessionGuard> lock_unlocked(session::Session& session) {
  session::SessionGuard g = PDX_TRY(session.lock());
  // The guard is returned with the lock still held, so callers may dereference the vault without
  // checking again.
  if (!g->vault) return fail(std::string(session::kVaultIsLocked), ErrorKind::locked);
  return g;
}

// Counts the lookups the core check makes and keeps the first failure.
class CountingQuery final : public breach::BreachRangeQuery {
 public:
  explicit CountingQuery(breach::BreachRangeQuery* inner) : inner_(inner) {}
  Result<bool> query_breach_range(std::string_view password) override {
    // With no service behind it, each lookup counts as answered and not breached, which turns the
    // walk into a plain count.
    if (inner_ == nullptr) {
      ++answered_;
      return false;
    }
    Result<bool> r = inner_->query_breach_range(password);
    if (r) {
      ++answered_;
    } else if (!failure_) {
      // Later failures are not kept, so the message names the first cause. A failed lookup does
      // not count as answered.
      failure_ = r.error();
    }
    return r;
  }
  std::size_t answered() const noexcept { return answered_; }
  const std::optional<Error>& failure() const noexcept { return failure_; }

 private:
  breach::BreachRangeQuery* inner_;
  std::size_t answered_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

ScopedVault scoped_vault_copy(const model::Vault& vault, const std::optional<std::string>& vault_id) {
  ScopedVault out;
  // in_scope leaves out deleted entries, while the copied vault still holds them. A scoped copy
  // therefore also loses the findings of deleted entries.
  for (const model::VaultEntry& e : vault.entries)
    if (!e.deleted_at && in_vault(e, vault_id)) out.in_scope.insert(e.id);
  out.vault = vault;
  if (vault_id) {
    std::erase_if(out.vault.entries, [&](const model::VaultEntry& e) { return !in_vault(e, vault_id); });
    std::erase_if(out.vault.security_findings,
                  [&](const model::SecurityFinding& f) { return !out.in_scope.contains(f.entry_id); });
  }
  return out;
}

std::vector<model::SecurityFinding> merge_scan_findings(std::vector<model::SecurityFinding> stored,
                                                        std::vector<model::SecurityFinding> fresh,
                                                        const EntryIdSet& in_scope, bool scoped) {
  std::vector<model::SecurityFinding> out;
  out.reserve(stored.size() + fresh.size());
  std::set<std::pair<std::string, model::FindingType>> keys;
  for (model::SecurityFinding& f : stored) {
    // A new scan replaces only what it could have found itself: dismissed findings are the user's
    // decision, breach findings come from another check, and those outside the scanned vault were
    // not looked at. The rest goes unless the scan reports it again.
    const bool stays = f.dismissed || f.finding_type == model::FindingType::BreachedPassword ||
                       (scoped && !in_scope.contains(f.entry_id));
    if (!stays) continue;
    keys.emplace(f.entry_id, f.finding_type);
    out.push_back(std::move(f));
  }
  for (model::SecurityFinding& f : fresh) {
    // One fresh finding per entry and type. If a dismissed finding for entry A was kept above, a
    // fresh one of the same type for A is skipped, so a dismissal survives the next scan.
    if (!keys.emplace(f.entry_id, f.finding_type).second) continue;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<model::SecurityFinding>> run_security_scan_cmd(session::Session& session,
                                                                  std::optional<std::string> vault_id) {
  std::vector<model::SecurityFinding> reply;
  {
    session::SessionGuard g = PDX_TRY(lock_unlocked(session));
    const session::SessionServices& services = session.services();
    ScopedVault scoped = scoped_vault_copy(*g->vault, vault_id);
    std::vector<model::SecurityFinding> fresh =
        audit::scan_weak_passwords(scoped.vault, services.clock, services.random);
    model::wipe_record(scoped.vault);
    // A copy: the held vault is the baseline the save compares with, and
    // stays as it was when the save fails.
    model::Vault next = *g->vault;
    next.security_findings =
        merge_scan_findings(std::move(next.security_findings), std::move(fresh), scoped.in_scope, vault_id.has_value());
    // Copied before next is moved away. It is the full merged list, also for a scan of one vault.
    reply = next.security_findings;
    PDX_TRY_VOID(session::unlocked_vault_and_key(g, std::move(next)));
  }
  session.schedule_background_sync();
  return reply;
}

Result<BreachCheckOutcome> check_breached_passwords_cmd(session::Session& session, std::optional<std::string> vault_id,
                                                        breach::BreachRangeQuery& service) {
  BreachCheckOutcome outcome;
  {
    session::SessionGuard g = PDX_TRY(lock_unlocked(session));
    const session::SessionServices& services = session.services();
    ScopedVault scoped = scoped_vault_copy(*g->vault, vault_id);
    // Entries whose breach finding was dismissed are left out of both walks, so the two counts
    // agree on what to ask.
    const std::vector<std::string> skip = session::collect_dismissed_breach_entry_ids(scoped.vault.security_findings);

    // The core's own walk, once without the network, tells how many logins
    // a complete run asks about.
    CountingQuery dry(nullptr);
    (void)breach::check_breached_passwords(scoped.vault, skip, dry);
    CountingQuery counted(&service);
    Result<std::vector<std::string>> found = breach::check_breached_passwords(scoped.vault, skip, counted);
    if (counted.failure()) {
      const Error& cause = *counted.failure();
      const std::size_t total = dry.answered();
      // If the dry walk counts 12 lookups and 9 were answered, 3 of 12 are reported missing. The
      // comparison keeps the unsigned subtraction from wrapping.
      const std::size_t missed = total > counted.answered() ? total - counted.answered() : 0;
      outcome.incomplete = Error(fmt::format(fmt::runtime(kBreachCheckIncomplete), missed, total, cause.message()),
                                 cause.kind(), cause.status());
    }
    // A partial run that found nothing is an error, as "no breaches" would be misleading. One that
    // did find some is saved, and outcome.incomplete tells the caller about the rest.
    // found.error() is read only when found holds an error.
    if (!found || (outcome.incomplete && found->empty())) {
      model::wipe_record(scoped.vault);
      return std::unexpected(outcome.incomplete ? *outcome.incomplete : found.error());
    }
    outcome.breached_ids = std::move(*found);
    model::Vault next = *g->vault;
    // Findings go into the full vault but are built from the scoped entries, so the scoped copy is
    // wiped only after this.
    breach::build_breach_findings(next.security_findings, scoped.vault.entries, outcome.breached_ids, services.clock,
                                  services.random);
    model::wipe_record(scoped.vault);
    PDX_TRY_VOID(session::unlocked_vault_and_key(g, std::move(next)));
  }
  session.schedule_background_sync();
  return outcome;
}

Result<audit::SecurityAuditSummary> run_advanced_security_audit_cmd(session::Session& session,
                                                                    std::optional<std::string> vault_id) {
  // The lock is held to the end, though the audit reads only its own copy.
  session::SessionGuard g = PDX_TRY(lock_unlocked(session));
  const session::SessionServices& services = session.services();
  ScopedVault scoped = scoped_vault_copy(*g->vault, vault_id);
  audit::SecurityAuditSummary summary = audit::run_security_audit(scoped.vault, services.clock, services.random);
  model::wipe_record(scoped.vault);
  return summary;
}

Result<std::vector<model::SecurityFinding>> get_active_security_findings_cmd(session::Session& session,
                                                                             std::optional<std::string> vault_id) {
  session::SessionGuard g = PDX_TRY(lock_unlocked(session));
  const model::Vault& vault = *g->vault;
  // Null asks for findings without an entry filter. With a vault id, only findings of its entries
  // that are not deleted are collected.
  if (!vault_id) return session::collect_active_findings(vault.security_findings, nullptr);
  std::set<std::string, std::less<>> ids;
  for (const model::VaultEntry& e : vault.entries)
    if (!e.deleted_at && in_vault(e, vault_id)) ids.insert(e.id);
  return session::collect_active_findings(vault.security_findings, &ids);
}

}  // namespace pemberdax::share_commands
