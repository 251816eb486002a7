// The generator and security rows: thin calls into the sharing and security
// module, with the replies in the page's forms.

#include "operations.hpp"
#include "pemberdax/session/sharing_steps.hpp"
#include "pemberdax/share_commands/generator_commands.hpp"
#include "pemberdax/share_commands/security_commands.hpp"

namespace pemberdax::commands::ops {

Result<SecretString> generate_password(std::uint64_t length, bool upper, bool lower, bool num, bool sym,
                                       std::uint64_t min_sym) {
  return share_commands::generate_password_cmd(length, upper, lower, num, sym, min_sym);
}

Result<crypto::TotpCode> generate_totp_code(SecretString secret) {
  return share_commands::generate_totp_code_cmd(secret.view());
}

Result<std::vector<model::SecurityFinding>> run_security_scan(Session& session, std::optional<std::string> vault_id) {
  return share_commands::run_security_scan_cmd(session, std::move(vault_id));
}

Result<audit::SecurityAuditSummary> run_advanced_security_audit(Session& session, std::optional<std::string> vault_id) {
  return share_commands::run_advanced_security_audit_cmd(session, std::move(vault_id));
}

Result<std::vector<model::SecurityFinding>> get_active_security_findings(Session& session,
                                                                         std::optional<std::string> vault_id) {
  return share_commands::get_active_security_findings_cmd(session, std::move(vault_id));
}

Result<void> dismiss_security_finding(Session& session, std::string finding_id) {
  return session::dismiss_security_finding_cmd(session, finding_id);
}

Result<std::vector<std::string>> check_breached_passwords(Session& session, const breach::RangeServiceConfig& range,
                                                          std::optional<std::string> vault_id) {
  breach::BreachRangeClient client(range);
  share_commands::BreachCheckOutcome outcome =
      PDX_TRY(share_commands::check_breached_passwords_cmd(session, std::move(vault_id), client));
  // The hits of a partial run are stored already; the page reads them with
  // the active findings and must not take the run for a clean one.
  if (outcome.incomplete) return std::unexpected(std::move(*outcome.incomplete));
  return std::move(outcome.breached_ids);
}

}  // namespace pemberdax::commands::ops
