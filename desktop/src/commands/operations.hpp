/*
 * Declares the free functions that carry out the page's commands, in groups for the vault and
 * session, the cloud account, attachments and backups, security checks, and the desktop and its
 * agents. Long-lived state such as the Session, the CloudAccount or the AgentContext comes in by
 * reference and outlives the call, while the page's own arguments come by value, so a body may
 * move from them. Failures travel back inside Result. A JsonText reply is text that is already
 * written, whereas the other replies are typed records.
 */
#pragma once

// The operations the table rows call, one per command, each taking its
// parameters in reading order. Most pass straight through to the session;
// what a command does beyond that (reply forms, small conversions) lives
// here.

#include <functional>
#include <optional>
#include <string>

#include "binding.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/session/services.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::commands::ops {

using detail::JsonText;

using app::AppHandle;
using session::DeviceSecrets;
using session::Session;

// The vault as the page sees it (no environments, no key material), with
// the mark that names this copy.
JsonText vault_reply(Session& session, model::Vault&& vault);

// Vault, session and backups.
Result<std::string> get_default_vault_path();
// Both secrets are owned by this call and the session gets only views of them. The views end when
// the call returns, so nothing behind it may keep one.
Result<void> initialize_vault(Session& session, std::string path, SecretString password, SecretString secret_key);
Result<std::string> set_aside_vault_file(Session& session, std::string path);
Result<std::string> vault_file_kind(Session& session, std::string path);
// A missing secret key reaches the session as an empty optional, not as an empty text, so the two
// cases stay distinct. The session writes the reply into a buffer owned by this call. When the
// unlock fails, the error is returned and that buffer is dropped, so the page gets no partly
// written vault.
Result<JsonText> unlock_vault(Session& session, std::string path, std::string email, SecretString password,
                              std::optional<SecretString> secret_key);
Result<bool> is_unlocked(Session& session);
Result<forms::SaveVaultReply> save_vault(AppHandle& app, Session& session, model::Vault vault,
                                         std::optional<std::string> base);
Result<std::optional<JsonText>> get_unlocked_vault(Session& session);
// The handle is not used by the body: locking needs only the session, which sends the event
// itself.
Result<void> lock_vault(AppHandle& app, Session& session);
// Reports success whatever the session does with the call, so a caller learns nothing about the
// lock state from it. Use is_unlocked for that.
Result<void> record_user_activity(Session& session);
// A not_authenticated error passes through unchanged here, unlike in the two operations below. The
// page has no earlier context to compare at this point, so being signed out is the plain answer.
Result<forms::ProjectEnvironmentsReply> list_project_environments(Session& session);
// `expected` is the context the page's listing was made under. If the session answers
// not_authenticated, the error is replaced by stale_context with the reload message; every other
// error and every success passes unchanged. The page should therefore handle stale_context as the
// sign of a sign-out here, and not wait for not_authenticated.
Result<SecretString> reveal_environment_variable(Session& session, std::string id, std::string name,
                                                 forms::SessionContext expected);
// Maps errors the same way as reveal_environment_variable, so a change sent after a sign-out comes
// back as stale_context. The input is moved into the session call and the handle is not used.
Result<forms::EnvironmentMutationReply> mutate_project_environment(AppHandle& app, Session& session,
                                                                   forms::EnvironmentMutation input,
                                                                   forms::SessionContext expected);

// Account, cloud and devices.
Result<bool> is_device_ready(Session& session, std::string email);
// Needs neither a session nor an account, so it can be called before either is set up. The key
// comes back in a SecretString and the wrapper keeps no copy.
Result<SecretString> generate_secret_key();
// False means that the store was read and held no key for this address. A failed read is an error
// instead, so a caller must not take an error to mean that the key is absent.
Result<bool> has_stored_secret_key(std::string email, DeviceSecrets& secrets);
Result<bool> has_cloud_session(Session& session);
Result<void> remove_account_from_device(Session& session, std::string email, platform::DeviceSecretStore& device);
using account::CloudAccount;
Result<bool> restore_cloud_session(CloudAccount& account, std::string email, std::string server_url);
Result<void> logout(CloudAccount& account);
Result<std::string> register_user(CloudAccount& account, std::string email, SecretString password,
                                  SecretString secret_key, std::string server_url,
                                  std::optional<std::string> vault_path, bool save_recovery_kit,
                                  bool include_master_password);
Result<void> login_user(CloudAccount& account, std::string email, SecretString password,
                        std::optional<SecretString> secret_key, std::string server_url);
Result<JsonText> login_and_sync_vault(AppHandle& app, CloudAccount& account, std::string email, SecretString password,
                                      std::optional<SecretString> secret_key, std::string server_url,
                                      std::optional<std::string> path);
Result<JsonText> unlock_cloud_vault(AppHandle& app, CloudAccount& account, std::string email, SecretString password,
                                    std::string server_url, std::optional<std::string> path);
Result<JsonText> sync_vault(AppHandle& app, CloudAccount& account, std::string email,
                            std::optional<SecretString> password, std::optional<SecretString> secret_key,
                            std::string server_url, std::optional<std::string> path, std::optional<bool> force);
// Success may still carry no text: check the Result first and then the optional inside it.
Result<std::optional<std::string>> replace_local_vault_from_remote(CloudAccount& account, std::string email,
                                                                   SecretString password, std::string server_url,
                                                                   std::optional<std::string> path);
Result<void> change_master_password(AppHandle& app, CloudAccount& account, std::string email,
                                    SecretString current_password, SecretString new_password,
                                    std::optional<SecretString> secret_key, std::string server_url);
// Entry attachments.
Result<model::AttachmentRef> upload_entry_attachment(AppHandle& app, CloudAccount& account, std::string entry_id,
                                                     std::string file_path);
Result<void> download_entry_attachment(CloudAccount& account, std::string attachment_id, std::string destination_path);
Result<void> delete_entry_attachment(AppHandle& app, CloudAccount& account, std::string attachment_id);
Result<cloud::AttachmentQuotaResponse> get_attachment_quota(CloudAccount& account);
// An entry without attachments can be told from a failed lookup, since an empty list is a value
// and a failure is an error.
Result<std::vector<model::AttachmentRef>> list_entry_attachments(CloudAccount& account, std::string entry_id);
// An existing file at the destination is replaced only with "overwrite" true.
Result<void> export_backup(CloudAccount& account, std::string path, std::optional<bool> overwrite);
Result<JsonText> import_backup(CloudAccount& account, std::string backup_path, std::string destination_path,
                               std::string email, SecretString password, std::optional<SecretString> secret_key);
Result<void> export_local_encrypted_vault(std::optional<std::string> source_path, std::string destination_path,
                                          std::optional<bool> overwrite);
Result<void> export_recovery_kit(std::string path, std::string email, SecretString secret_key, std::string server_url,
                                 bool include_password, std::optional<SecretString> password,
                                 std::optional<bool> overwrite);
Result<std::vector<cloud::DeviceInfo>> list_devices(CloudAccount& account);
Result<void> revoke_device(CloudAccount& account, std::string device_id);
Result<cloud::PairingCreateResponse> create_pairing(CloudAccount& account, std::string device_name);
Result<void> approve_pairing(CloudAccount& account, std::string pairing_id);
Result<cloud::PairingStatusResponse> pairing_status(CloudAccount& account, std::string pairing_id,
                                                    SecretString pairing_secret, std::string server_url);
Result<void> accept_pairing(CloudAccount& account, std::string email, std::string pairing_id,
                            SecretString pairing_secret, std::string server_url);

// ---- generators and the security audit (security.cpp) ----

Result<SecretString> generate_password(std::uint64_t length, bool upper, bool lower, bool num, bool sym,
                                       std::uint64_t min_sym);
// The secret is held by this call and passed on as a view, which is valid only until the call
// returns.
Result<crypto::TotpCode> generate_totp_code(SecretString secret);
// The optional id is handed on as it came. This layer gives an absent id no default, so what it
// selects is decided by the security module. The same holds for the audit, the findings list and
// the breach check below.
Result<std::vector<model::SecurityFinding>> run_security_scan(Session& session, std::optional<std::string> vault_id);
Result<audit::SecurityAuditSummary> run_advanced_security_audit(Session& session, std::optional<std::string> vault_id);
Result<std::vector<model::SecurityFinding>> get_active_security_findings(Session& session,
                                                                         std::optional<std::string> vault_id);
// Goes to the session module directly, while the other security operations here go through the
// share_commands module. A change to how findings are dismissed therefore belongs in the session.
Result<void> dismiss_security_finding(Session& session, std::string finding_id);
// The ids found breached; a check cut short by a failed lookup is an error
// (saying how many logins went unchecked) even when it stored some hits.
Result<std::vector<std::string>> check_breached_passwords(Session& session, const breach::RangeServiceConfig& range,
                                                          std::optional<std::string> vault_id);

// ---- windows, desktop utilities, bridge pairing, agents (desktop.cpp) ----

Result<void> open_main_window(AppHandle& app);
Result<void> hide_unlock_window(AppHandle& app);
Result<void> renew_page_after_unlock(AppHandle& app);
Result<void> page_ready(AppHandle& app, std::string window, std::string screen);
Result<void> set_shell_preferences(AppHandle& app, std::string language, std::string theme);
Result<bool> toggle_autostart(platform::Autostart& autostart);
Result<bool> is_autostart_enabled(platform::Autostart& autostart);
Result<void> open_external_url(platform::UrlOpener& opener, std::string url);
// `sensitive` has three states, since an absent value differs from false. Keep the optional when
// passing it on, so that the callee can still tell that the page did not say.
Result<void> write_clipboard(platform::Clipboard& clipboard, SecretString text, std::optional<bool> sensitive);
Result<void> clear_clipboard_if_matches(platform::Clipboard& clipboard, SecretString expected);
Result<void> approve_bridge_pairing(bridge::PairingMap& pairings, std::string pairing_id);
// The token is returned as a SecretString and not as a plain string; keep it in that type on its
// way to the reply.
Result<SecretString> get_bridge_token();
Result<JsonText> start_agent_register(const agents::AgentContext& ctx, std::string agent_name);
Result<JsonText> approve_agent_register(const agents::AgentContext& ctx, std::string register_id);
Result<JsonText> deny_agent_register(const agents::AgentContext& ctx, std::string register_id);
Result<JsonText> list_agents(const agents::AgentContext& ctx);
Result<JsonText> list_trusted_agents(const agents::AgentContext& ctx);
Result<JsonText> set_agent_trusted(const agents::AgentContext& ctx, std::string agent_id, bool trusted);
Result<JsonText> revoke_agent(const agents::AgentContext& ctx, std::string agent_id);
// `approval_digest`: the digest of the request the window showed; required, it must still match.
Result<JsonText> approve_agent_request(const agents::AgentContext& ctx, std::string request_id,
                                       std::optional<bool> trust_agent, std::string approval_digest);
// The digest is a plain string and not an optional, so a caller cannot leave it out by type. An
// empty text is still a value and has to be dealt with as one.
Result<JsonText> approve_agent_request_after_unlock(const agents::AgentContext& ctx, std::string request_id,
                                                    std::string approval_digest);
Result<JsonText> present_agent_request_after_unlock(const agents::AgentContext& ctx, std::string request_id);
Result<JsonText> execute_approved_agent_request(const agents::AgentContext& ctx, std::string request_id);
Result<JsonText> deny_agent_request(const agents::AgentContext& ctx, std::string request_id);
// An absent limit and a limit of 0 are different inputs; do not fold one into the other with
// value_or(0).
Result<JsonText> read_agent_audit_log(const agents::AgentContext& ctx, std::optional<std::uint64_t> limit);
// Takes no AgentContext, unlike the agent operations around it, so whatever it needs about an
// agent must come in through native_agent_id.
Result<JsonText> generate_mcp_config(std::string target, std::optional<std::string> native_agent_id);
Result<JsonText> read_local_agent_id(const agents::AgentContext& ctx);

}  // namespace pemberdax::commands::ops
