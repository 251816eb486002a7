#include "pemberdax/agents/execution.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/agents/references.hpp"
#include "pemberdax/agents/request_checks.hpp"
#include "pemberdax/agents/sandbox.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/json/messages.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/session/queries.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::agents {
namespace {

bool is_blank_text(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }

// Written in place: the list's values are wiped when it goes, and a
// replaced value is wiped before it is overwritten. Growth goes through
// emplace_back_wiped, so no old block keeps a value.
void set_variable(EnvironmentList& env, std::string_view name, std::string_view value) {
  for (auto& [n, v] : env)
    if (n == name) {
      zeroize_string(v);
      v.assign(value);
      return;
    }
  emplace_back_wiped(env, std::string(name), std::string(value));
}

class WipeEnvironmentOnExit {
 public:
  explicit WipeEnvironmentOnExit(EnvironmentList& env) noexcept : env_(env) {}
  ~WipeEnvironmentOnExit() {
    for (auto& [n, v] : env_) zeroize_string(v);
  }
  WipeEnvironmentOnExit(const WipeEnvironmentOnExit&) = delete;
  WipeEnvironmentOnExit& operator=(const WipeEnvironmentOnExit&) = delete;

 private:
  EnvironmentList& env_;
};

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "unknown";
}

forms::AgentExecutionResult failed_run(const std::string& message, const RedactionList& list) {
  return forms::AgentExecutionResult{1, "", redact_secrets(message, list), forms::AgentExecutionStatus::failed};
}

std::string with_note(std::string text, std::string_view note) {
  if (!text.empty()) text += '\n';
  text += note;
  return text;
}

// Why the program could not start in the folder (an errno), 0 when it can.
int unstartable(const std::string& program, const std::optional<std::string>& cwd) {
  struct stat st {};
  if (cwd) {
    if (::stat(cwd->c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  if (::stat(program.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

}  // namespace

// ---- choosing the entry ----

Result<const model::VaultEntry*> choose_entry(const model::Vault& vault, const std::optional<std::string>& entry_ref,
                                              const std::optional<std::string>& domain) {
  if (entry_ref) {
    for (const auto& e : vault.entries)
      if (!e.deleted_at && !is_blank_text(e.password) && e.id == *entry_ref) return &e;
    const auto by_name =
        session::collect_entries_by_name(vault.entries, session::unicode_lower(trim_unicode(*entry_ref)));
    if (by_name.size() > 1)
      return fail("entry reference '" + *entry_ref + "' matches multiple entries; use the entry ID");
    return by_name.empty() ? nullptr : by_name.front();
  }
  if (domain) {
    const auto by_domain = session::collect_entries_by_domain(vault.entries, *domain, entry_host_matches_domain);
    if (by_domain.size() > 1) return fail("domain '" + *domain + "' matches multiple entries; use the entry ID");
    return by_domain.empty() ? nullptr : by_domain.front();
  }
  return nullptr;
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  // The reader's messages quote found strings with the same escapes.
  constexpr std::string_view kLead = "string ";
  return "Some(" + json::found_string(*v).substr(kLead.size()) + ")";
}

// ---- the run ----

void finish_agent_request(const AgentContext& ctx, std::string_view request_id, const AgentRequest& copy,
                          const forms::AgentExecutionResult& result, bool started) {
  bool stored = false;
  {
    std::lock_guard lock(ctx.requests->mutex);
    const auto it = ctx.requests->requests.find(request_id);
    if (it != ctx.requests->requests.end() && it->second.status == AgentRequestStatus::running) {
      it->second.status = AgentRequestStatus::finished;
      it->second.result = result;
      it->second.ended = ctx.env->mono_now();
      stored = true;
    }
  }
  const FinishAuditLine line{
      "agent_request_finished",
      copy.agent_id,
      copy.agent_name,
      copy.command,
      copy.cwd,
      std::string(started ? kDecisionExecuted : kDecisionNotExecuted),
      std::string(json::EnumTraits<forms::AgentExecutionStatus>::names[static_cast<std::size_t>(result.status)]),
      result.exit_code,
      std::string(request_id),
      stored,
      ctx.env->unix_now()};
  (void)append_audit_log(ctx.env->data_dir, json::Codec<FinishAuditLine>::to_value(line));
}

Result<forms::AgentExecutionResult> execute_agent_request(const AgentContext& ctx, std::string_view request_id) {
  AgentRequest copy;
  {
    // Approved to running in one step: one caller claims the run.
    std::lock_guard lock(ctx.requests->mutex);
    const auto it = ctx.requests->requests.find(request_id);
    if (it == ctx.requests->requests.end()) return fail(std::string(kRequestNotFound), ErrorKind::not_found);
    if (it->second.status == AgentRequestStatus::running) return fail(std::string(kRequestRunning));
    if (it->second.status != AgentRequestStatus::approved)
      return fail("request is " + std::string(request_status_word(it->second.status)) + " (must be approved)");
    it->second.status = AgentRequestStatus::running;
    copy = it->second;
  }
  return run_claimed_agent_request(ctx, request_id, std::move(copy));
}

Result<forms::AgentExecutionResult> run_claimed_agent_request(const AgentContext& ctx, std::string_view request_id,
                                                              AgentRequest copy) {
  std::optional<model::Vault> vault;
  RedactionSources sources;
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    if ((*g)->unlocked()) vault = *(*g)->vault;
    if ((*g)->access_token) sources.access_token = std::string((*g)->access_token->view());
    if ((*g)->secret_key) sources.secret_key = std::string((*g)->secret_key->view());
  }
  const model::WipeOnExit wipe_vault(vault);

  const EnvironmentList own_env = ctx.env->own_environment();
  // Whatever the command reached besides what it was given: every secret
  // of the vault and of the program is taken out of what it prints.
  RedactionList list = program_secrets(ctx);
  if (vault) add_vault_secrets(list, *vault);
  list.add_all(collect_redaction_secrets(sources, own_env, copy.extra_env, nullptr));
  auto finish_failed = [&](const std::string& message) {
    auto result = failed_run(message, list);
    finish_agent_request(ctx, request_id, copy, result, false);
    return result;
  };
  // No run leaves no trace: the approval's line is in the log, or the child never starts.
  if (!copy.approval_audited) return finish_failed(std::string(kApprovalNotAudited));
  if (!vault) return finish_failed(std::string(kVaultIsLocked));

  auto chosen = choose_entry(*vault, copy.entry_ref, copy.domain);
  if (!chosen) return finish_failed(chosen.error().message());
  const model::VaultEntry* entry = *chosen;
  // What runs is what was shown: the same request, the same entry.
  const std::optional<std::string> running_entry = entry ? std::optional<std::string>(entry->id) : std::nullopt;
  if (!copy.entry_resolved || approval_digest(copy) != copy.approval_digest || running_entry != copy.shown_entry_id)
    return finish_failed("the request or its entry changed after it was shown; approve it again");
  if (entry == nullptr && copy.extra_env.empty())
    return finish_failed("no entry matched ref '" + debug_optional(copy.entry_ref) + "' / domain '" +
                         debug_optional(copy.domain) + "' and no extra env provided");
  // Again now: a file the value names may have been made since the filing.
  if (auto ok = validate_request_payload(
          {copy.entry_ref, copy.domain, copy.command, copy.args, copy.cwd, copy.extra_env}, own_env);
      !ok)
    return finish_failed(ok.error().message());

  list.add_all(collect_redaction_secrets(sources, own_env, copy.extra_env, entry));
  // The child's environment and everything it was made from hold the
  // injected secrets: each text is zeroed before it goes, short ones inside
  // their string objects too.
  ChildLaunch launch{copy.program.value_or(std::string()), copy.args, copy.cwd, own_env};
  EnvironmentList& child_env = launch.environment;
  const WipeEnvironmentOnExit wipe_launch(child_env);
  if (entry != nullptr) {
    std::string username = entry->username.value_or(std::string());
    list.add_whole(username);
    list.add(*entry->password);
    set_variable(child_env, "QUARN_USERNAME", username);
    zeroize_string(username);
    set_variable(child_env, "QUARN_PASSWORD", *entry->password);
    if (entry->url) {
      list.add_whole(*entry->url);
      set_variable(child_env, "QUARN_URL", *entry->url);
    }
    if (entry->totp_secret) {
      if (auto code = crypto::generate_totp_code(*entry->totp_secret, ctx.env->unix_now())) {
        list.add(code->code);
        set_variable(child_env, "QUARN_TOTP", code->code);
        zeroize_string(code->code);
      }
    }
  }
  auto assignments = apply_extra_env(*vault, copy.extra_env);
  if (!assignments) return finish_failed(assignments.error().message());
  for (auto& a : *assignments) {
    // What a reference resolved to is the vault's; a plain value the agent's.
    const auto given = copy.extra_env.find(a.name);
    if (given != copy.extra_env.end() && !given->second.starts_with("quarn://"))
      list.add_whole(a.value);
    else
      list.add(a.value);
    set_variable(child_env, a.name, a.value);
    zeroize_string(a.value);
  }

  if (!copy.program) return finish_failed("failed to spawn '" + copy.command + "': " + errno_text(ENOENT));
  // Inside the sandbox a start that fails is bubblewrap's exit, not an
  // error of ours: what can be told first is told here.
  if (const int err = unstartable(*copy.program, copy.cwd); err != 0)
    return finish_failed("failed to spawn '" + copy.command + "': " + errno_text(err));
  auto outcome = run_sandboxed(launch, ctx.env->data_dir, ctx.env->sandbox, ctx.env->limits);
  if (!outcome && outcome.error().kind() == ErrorKind::unavailable) return finish_failed(outcome.error().message());
  if (!outcome) return finish_failed("failed to spawn '" + copy.command + "': " + outcome.error().message());

  forms::AgentExecutionResult result;
  // Both streams at once: a secret split between them is seen whole.
  auto redacted = redact_streams(outcome->out.bytes, outcome->err.bytes, list);
  result.stdout_text = cut_output(std::move(redacted.out), outcome->out.truncated);
  result.stderr_text = cut_output(std::move(redacted.err), outcome->err.truncated);
  // What the child printed may hold what it was given.
  zeroize_string(outcome->out.bytes);
  zeroize_string(outcome->err.bytes);
  switch (outcome->kind) {
    case WaitKind::exited:
      result.exit_code = outcome->exit_code;
      result.status = outcome->exit_code != 0 ? forms::AgentExecutionStatus::failed
                      : (outcome->out.truncated || outcome->err.truncated)
                          ? forms::AgentExecutionStatus::output_truncated
                          : forms::AgentExecutionStatus::success;
      break;
    case WaitKind::signaled:
      result.status = forms::AgentExecutionStatus::failed;
      result.stderr_text =
          with_note(std::move(result.stderr_text), "[command terminated by signal " + std::to_string(outcome->signal) +
                                                       " (" + signal_name(outcome->signal) + ")]");
      break;
    case WaitKind::timed_out: {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.env->limits.timeout).count();
      result.status = forms::AgentExecutionStatus::timed_out;
      result.stderr_text =
          with_note(std::move(result.stderr_text), "[command timed out after " + std::to_string(secs) + "s]");
      break;
    }
    case WaitKind::wait_failed:
      result.status = forms::AgentExecutionStatus::failed;
      result.stderr_text = with_note(std::move(result.stderr_text), redact_secrets(outcome->wait_error, list));
      break;
  }
  finish_agent_request(ctx, request_id, copy, result, true);
  return result;
}

}  // namespace pemberdax::agents
