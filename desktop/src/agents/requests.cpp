#include "pemberdax/agents/requests.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/execution.hpp"
#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/references.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

// A variable the agent may set must not change what the child, or anything
// it starts, runs or loads. Each row is a family of names (compared without
// case); a name ending in '*' stands for every name it begins.
constexpr std::string_view kRefusedFamilies[] = {
    // The dynamic loader: preloaded libraries, search paths, audit modules.
    "LD_*",
    "DYLD_*",
    // The C library: its tunables, allocator hooks, locale and character-set
    // modules it loads, message catalogues, time-zone files, resolver files.
    "GLIBC_TUNABLES",
    "MALLOC_*",
    "LOCPATH",
    "GCONV_PATH",
    "NLSPATH",
    "TZDIR",
    "HOSTALIASES",
    "RES_OPTIONS",
    "LOCALDOMAIN",
    "RESOLV_HOST_CONF",
    "GETCONF_DIR",
    // Shells: start-up files, exported functions, options, prompts that
    // expand commands, word splitting, directory search.
    "BASH_*",
    "BASHOPTS",
    "ENV",
    "SHELLOPTS",
    "PS0",
    "PS1",
    "PS2",
    "PS3",
    "PS4",
    "IFS",
    "PROMPT_COMMAND",
    "CDPATH",
    "FPATH",
    "ZDOTDIR",
    "INPUTRC",
    "HISTFILE",
    "CONFIG_SHELL",
    // Interpreters and runtimes: start-up code, module paths, options that
    // load agents or profilers.
    "PYTHON*",
    "PERL*",
    "RUBY*",
    "GEM_*",
    "BUNDLE_*",
    "NODE_*",
    "ELECTRON_*",
    "LUA_*",
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "JAVA_HOME",
    "CLASSPATH",
    "DOTNET_*",
    "CORECLR_*",
    "TCLLIBPATH",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "R_PROFILE*",
    "R_ENVIRON*",
    "GOFLAGS",
    "GOENV",
    "GOTOOLCHAIN",
    "GOROOT",
    // Where tools read their configuration, which may name a program to run
    // (git's core.fsmonitor under HOME, credential helpers, exec plugins).
    "HOME",
    "XDG_*",
    "GIT_*",
    "OPENSSL_*",
    "SSL_CERT_*",
    "CURL_*",
    "WGETRC",
    "SSH_*",
    "GNUPGHOME",
    "KRB5_CONFIG",
    "KUBECONFIG",
    "DOCKER_*",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "NPM_CONFIG_*",
    "PIP_*",
    "CARGO_*",
    "RUSTC*",
    "RUSTUP_*",
    "MAKEFLAGS",
    "MFLAGS",
    "MAKEFILES",
    "PKG_CONFIG_*",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    // Desktop libraries that load modules and plugins by these names.
    "GTK_*",
    "GTK2_RC_FILES",
    "GDK_*",
    "GIO_*",
    "GSETTINGS*",
    "GI_TYPELIB_PATH",
    "GST_*",
    "DBUS_*",
    "QT_*",
    "QML_IMPORT_PATH",
    "QML2_IMPORT_PATH",
    "LIBGL_*",
    "__EGL_*",
    "VK_*",
    "SASL_PATH",
    "TERMINFO*",
    "TERMCAP",
    // Pagers, editors and browsers: programs that other programs start, and
    // the editors' own start-up commands.
    "PAGER",
    "MANPAGER",
    "MANOPT",
    "SYSTEMD_PAGER",
    "SYSTEMD_EDITOR",
    "EDITOR",
    "VISUAL",
    "SELECTED_EDITOR",
    "FCEDIT",
    "BROWSER",
    "LESS*",
    "EXINIT",
    "VIMINIT",
    "MYVIMRC",
    "VIMRUNTIME",
    "EMACSLOADPATH",
    // Where programs are looked up, the folder and shell they believe they
    // have, their scratch folder, sudo's helpers, compilers build tools run.
    "PATH",
    "PATHEXT",
    "COMSPEC",
    "PWD",
    "SHELL",
    "TMPDIR",
    "TMP",
    "TEMP",
    "SUDO_*",
    "CC",
    "CXX",
    // What we inject ourselves: an agent must not replace the credentials.
    "QUARN_USERNAME",
    "QUARN_PASSWORD",
    "QUARN_URL",
    "QUARN_TOTP",
};
// Plain data for git, no command in them.
constexpr std::array<std::string_view, 7> kAllowedGitNames{
    "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",   "GIT_AUTHOR_DATE",    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_TERMINAL_PROMPT"};

bool in_family(std::string_view upper_name, std::string_view family) {
  if (family.ends_with('*')) return upper_name.starts_with(family.substr(0, family.size() - 1));
  return upper_name == family;
}

std::string upper_copy(std::string_view s) {
  std::string u(s);
  ascii_upper_in_place(u);
  return u;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error refused(std::string message) { return Error(std::move(message), ErrorKind::invalid_input, 400); }

// What the audit keeps of the extra variables: references as written,
// literals unless their name says they are secret.
forms::ExtraEnv audited_env(const forms::ExtraEnv& env) {
  forms::ExtraEnv out;
  for (const auto& [name, value] : env)
    out.emplace(
        name, is_secret_reference(value) || !is_secret_like_variable_name(name) ? value : std::string(kRedactedMarker));
  return out;
}

// The creation and approval lines.
RequestAuditLine request_line(const AgentContext& ctx, std::string_view action, const AgentRequest& r,
                              std::string_view decision) {
  return RequestAuditLine{std::string(action),
                          r.agent_id,
                          r.agent_name,
                          r.approval_digest,
                          r.args,
                          r.command,
                          r.cwd,
                          std::string(decision),
                          r.domain,
                          r.shown_entry_id,
                          r.entry_ref,
                          audited_env(r.extra_env),
                          r.program,
                          r.request_id,
                          ctx.env->unix_now()};
}

ShortAuditLine short_line(const AgentContext& ctx, std::string_view action, const AgentRequest& r,
                          std::string_view decision) {
  return ShortAuditLine{std::string(action),   r.agent_id,   r.agent_name,       r.command,
                        std::string(decision), r.request_id, ctx.env->unix_now()};
}

template <class Line>
void audit(const AgentContext& ctx, const Line& line) {
  append_audit_log(ctx.env->data_dir, json::Codec<Line>::to_value(line));
}

void mark_ended(AgentRequest& r, AgentRequestStatus s, MonoInstant now) {
  r.status = s;
  r.ended = now;
}

// Requests that ended (or timed out undecided) a while ago go.
void drop_stale(AgentRequestMap& m, MonoInstant now) {
  std::erase_if(m.requests, [&](const auto& kv) {
    const AgentRequest& r = kv.second;
    if (r.ended) return over_time(*r.ended, now, kEndedRequestRetention);
    return r.status == AgentRequestStatus::pending &&
           over_time(r.created, now, kRequestLifetime + kEndedRequestRetention);
  });
}

bool is_live(const AgentRequest& r, MonoInstant now) { return !over_time(r.created, now, kRequestLifetime); }

std::string approval_error_text(AgentApprovalError e, bool after_unlock) {
  switch (e) {
    case AgentApprovalError::AlreadyDenied:
      return std::string(kRequestAlreadyDenied);
    case AgentApprovalError::NotFound:
      return std::string(after_unlock ? kNotAwaitingUnlock : kRequestNotFound);
    case AgentApprovalError::Expired:
      return std::string(kRequestExpired);
    case AgentApprovalError::VaultLocked:
      return std::string(kVaultIsLocked);
  }
  return std::string(kRequestNotFound);
}

// The window must say what it showed: an approval without the digest, or
// with another one, runs nothing.
Result<void> compare_shown_digest(const AgentRequest& r, std::string_view shown) {
  if (shown.empty()) return fail(std::string(kApprovalDigestRequired), ErrorKind::invalid_input);
  if (!constant_time_equal(r.approval_digest, shown))
    return fail(std::string(kRequestChangedSinceShown), ErrorKind::invalid_input);
  return {};
}

Result<void> check_shown_digest(const AgentContext& ctx, std::string_view request_id, std::string_view shown) {
  if (shown.empty()) return fail(std::string(kApprovalDigestRequired), ErrorKind::invalid_input);
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return {};  // the approval step says what is wrong
  return compare_shown_digest(it->second, shown);
}

// Looks the entry up in the open vault and makes the digest cover it.
void resolve_shown_entry(AgentRequest& r, const model::Vault& vault) {
  r.shown_entry_id.reset();
  r.shown_entry_name.reset();
  if (auto chosen = choose_entry(vault, r.entry_ref, r.domain); chosen && *chosen) {
    r.shown_entry_id = (*chosen)->id;
    r.shown_entry_name = (*chosen)->name;
  }
  r.entry_resolved = true;
  r.approval_digest = approval_digest(r);
}

}  // namespace

std::span<const std::string_view> refused_variable_families() noexcept { return kRefusedFamilies; }

bool is_portable_variable_name(std::string_view name) noexcept {
  if (name.empty() || is_ascii_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

namespace {
bool is_in_refused_family(std::string_view name) {
  const std::string u = upper_copy(name);
  if (std::find(kAllowedGitNames.begin(), kAllowedGitNames.end(), u) != kAllowedGitNames.end()) return false;
  return std::any_of(std::begin(kRefusedFamilies), std::end(kRefusedFamilies),
                     [&](std::string_view f) { return in_family(u, f); });
}
}  // namespace

bool is_refused_variable_name(std::string_view name) {
  return is_in_refused_family(name) || !is_portable_variable_name(name);
}

Result<void> validate_request_payload(const forms::McpRequestPayload& p) {
  if (trim_unicode(p.command).empty()) return std::unexpected(refused("command is required"));
  if (has_nul(p.command)) return std::unexpected(refused("command must not contain NUL"));
  for (std::size_t i = 0; i < p.args.size(); ++i)
    if (has_nul(p.args[i]))
      return std::unexpected(refused("argument " + std::to_string(i + 1) + " must not contain NUL"));
  if (p.cwd && has_nul(*p.cwd)) return std::unexpected(refused("cwd must not contain NUL"));
  if (p.entry_ref && has_nul(*p.entry_ref)) return std::unexpected(refused("entry_ref must not contain NUL"));
  if (p.domain && has_nul(*p.domain)) return std::unexpected(refused("domain must not contain NUL"));
  for (const auto& [name, value] : p.extra_env) {
    if (name.empty()) return std::unexpected(refused("extra_env has a variable without a name"));
    if (has_nul(name)) return std::unexpected(refused("extra_env variable name must not contain NUL"));
    if (name.find('=') != std::string::npos)
      return std::unexpected(refused("extra_env variable '" + name + "' must not contain '='"));
    if (has_nul(value)) return std::unexpected(refused("extra_env variable '" + name + "' must not contain NUL"));
    if (is_in_refused_family(name)) return std::unexpected(refused("extra_env variable '" + name + "' is not allowed"));
    if (!is_portable_variable_name(name))
      return std::unexpected(refused("extra_env variable '" + name +
                                     "' is not allowed: a name is letters, digits and '_', not starting with a digit"));
  }
  return {};
}

std::string approval_digest(const AgentRequest& r) {
  const ApprovalDigestJson shown{r.args,           r.command,   r.cwd,       r.domain,
                                 r.shown_entry_id, r.entry_ref, r.extra_env, r.program};
  std::string text;
  json::Codec<ApprovalDigestJson>::write(text, shown);
  const auto d = crypto::sha256(text);
  zeroize_string(text);
  return crypto::hex_lower(d);
}

std::string agent_request_event_payload(const AgentRequest& r, std::uint64_t now) {
  AgentRequestEventJson e;
  e.agent_id = r.agent_id;
  e.agent_name = r.agent_name;
  e.approval_digest = r.approval_digest;
  e.args = r.args;
  e.awaiting_unlock = r.awaiting_unlock;
  e.command = r.command;
  e.created_at = now;
  e.cwd = r.cwd;
  e.domain = r.domain;
  // What the person approves: the program that runs, the variables as the
  // agent wrote them (references unresolved), the entry whose credentials go in.
  if (r.shown_entry_id) e.entry = ShownEntryJson{*r.shown_entry_id, r.shown_entry_name};
  e.entry_ref = r.entry_ref;
  e.entry_resolved = r.entry_resolved;
  e.env = r.extra_env;
  for (const auto& [name, value] : r.extra_env) e.env_keys.push_back(name);
  e.program = r.program;
  e.request_id = r.request_id;
  std::string out;
  json::Codec<AgentRequestEventJson>::write(out, e);
  return out;
}

Result<std::string> create_agent_request(const AgentContext& ctx, const RequestFiler& filer,
                                         forms::McpRequestPayload payload) {
  PDX_TRY_VOID(validate_request_payload(payload));
  AgentRequest r;
  r.agent_id = filer.agent_id;
  r.agent_name = filer.agent_name;
  r.entry_ref = std::move(payload.entry_ref);
  r.domain = std::move(payload.domain);
  r.command = std::move(payload.command);
  r.args = std::move(payload.args);
  r.cwd = std::move(payload.cwd);
  r.extra_env = std::move(payload.extra_env);
  r.filed_by = filer.filed_by;
  // Resolved now, with our own PATH, and never again: what is shown is what runs.
  r.program = resolve_program(r.command, r.cwd, ctx.env->own_environment());

  bool unlocked = false;
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock), ErrorKind::failure, 500);
    unlocked = (*g)->unlocked();
    if (unlocked) resolve_shown_entry(r, *(*g)->vault);
  }
  if (!unlocked) r.approval_digest = approval_digest(r);
  {
    std::lock_guard lock(ctx.requests->mutex);
    const MonoInstant now = ctx.env->mono_now();
    drop_stale(*ctx.requests, now);
    if (!unlocked) {
      const bool waiting =
          std::any_of(ctx.requests->requests.begin(), ctx.requests->requests.end(), [&](const auto& kv) {
            return kv.second.awaiting_unlock && kv.second.status == AgentRequestStatus::pending &&
                   is_live(kv.second, now);
          });
      if (waiting) return fail(std::string(kUnlockRequestPending), ErrorKind::failure, 409);
    }
    r.request_id = new_agent_identifier(*ctx.env->random);
    r.created = now;
    r.awaiting_unlock = !unlocked;
    ctx.requests->requests.insert_or_assign(r.request_id, r);
  }
  const std::string id = r.request_id;
  if (unlocked) {
    bool ran = false;
    if (filer.may_auto_approve && is_trusted_agent(*ctx.trusted, r.agent_id)) {
      auto g = ctx.session->lock();
      if (g && (*g)->unlocked()) {
        if (auto approved = approve_agent_request_record(ctx, true, id)) {
          audit(ctx, short_line(ctx, "agent_request_auto_trusted", r, "auto_trusted"));
          g->unlock();
          (void)execute_agent_request(ctx, id);
          ran = true;
        }
      }
    }
    // A request that did not run at once is put before the person.
    if (!ran && ctx.app) {
      (void)app::emit_json_event(ctx.app->events, "agent-request", agent_request_event_payload(r, ctx.env->unix_now()));
      ctx.app->windows.show_window(app::WindowLabel::main);
    }
    audit(ctx, request_line(ctx, filer.action, r, "pending"));
  } else {
    if (ctx.app) {
      (void)app::emit_json_event(ctx.app->events, "agent-unlock-request",
                                 agent_request_event_payload(r, ctx.env->unix_now()));
      ctx.app->windows.show_window(app::WindowLabel::unlock);
    }
    audit(ctx, request_line(ctx, filer.action, r, "awaiting_master_password"));
  }
  return id;
}

std::expected<AgentRequest, AgentApprovalError> approve_agent_request_record(const AgentContext& ctx, bool unlocked,
                                                                             std::string_view request_id) {
  if (!unlocked) return std::unexpected(AgentApprovalError::VaultLocked);
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return std::unexpected(AgentApprovalError::NotFound);
  AgentRequest& r = it->second;
  const MonoInstant now = ctx.env->mono_now();
  if (!is_live(r, now)) {
    mark_ended(r, AgentRequestStatus::expired, now);
    return std::unexpected(AgentApprovalError::Expired);
  }
  if (r.status == AgentRequestStatus::denied) return std::unexpected(AgentApprovalError::AlreadyDenied);
  if (r.awaiting_unlock) return std::unexpected(AgentApprovalError::VaultLocked);
  r.status = AgentRequestStatus::approved;
  r.ended.reset();
  audit(ctx, request_line(ctx, "agent_request_approved", r, "approved"));
  return r;
}

Result<forms::AgentExecutionResult> approve_agent_request(const AgentContext& ctx, std::string_view request_id,
                                                          bool trust_agent, std::string_view shown_digest) {
  PDX_TRY_VOID(check_shown_digest(ctx, request_id, shown_digest));
  std::optional<std::string> agent_id;
  {
    std::lock_guard lock(ctx.requests->mutex);
    if (auto it = ctx.requests->requests.find(request_id); it != ctx.requests->requests.end())
      agent_id = it->second.agent_id;
  }
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    auto approved = approve_agent_request_record(ctx, (*g)->unlocked(), request_id);
    if (!approved) return fail(approval_error_text(approved.error(), false));
    if (trust_agent && agent_id && *agent_id != kMcpSessionId)
      PDX_TRY_VOID(set_agent_trust(*ctx.env, *ctx.trusted, *agent_id, true));
  }
  return execute_agent_request(ctx, request_id);
}

// Under the session lock, with the vault open: the request that waits for
// the unlock, its entry looked up now when that has not happened yet.
Result<AgentRequest*> waiting_request(const AgentContext& ctx, const model::Vault& vault, std::string_view request_id) {
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return fail(std::string(kNotAwaitingUnlock));
  AgentRequest& r = it->second;
  const MonoInstant now = ctx.env->mono_now();
  if (!is_live(r, now)) {
    mark_ended(r, AgentRequestStatus::expired, now);
    return fail(std::string(kRequestExpired));
  }
  if (!r.awaiting_unlock || r.status != AgentRequestStatus::pending) return fail(std::string(kNotAwaitingUnlock));
  if (!r.entry_resolved) resolve_shown_entry(r, vault);
  return &r;
}

Result<std::string> present_agent_request_after_unlock(const AgentContext& ctx, std::string_view request_id) {
  AgentRequest shown;
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    if (!(*g)->unlocked()) return fail(std::string(kVaultIsLocked));
    std::lock_guard lock(ctx.requests->mutex);
    auto r = waiting_request(ctx, *(*g)->vault, request_id);
    if (!r) return std::unexpected(r.error());
    shown = **r;
  }
  std::string payload = agent_request_event_payload(shown, ctx.env->unix_now());
  if (ctx.app) {
    (void)app::emit_json_event(ctx.app->events, "agent-request", payload);
    ctx.app->windows.show_window(app::WindowLabel::main);
  }
  return payload;
}

Result<forms::AgentExecutionResult> approve_agent_request_after_unlock(const AgentContext& ctx,
                                                                       std::string_view request_id,
                                                                       std::string_view shown_digest) {
  if (shown_digest.empty()) return fail(std::string(kApprovalDigestRequired), ErrorKind::invalid_input);
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    if (!(*g)->unlocked()) return fail(std::string(kVaultIsLocked));
    {
      std::lock_guard lock(ctx.requests->mutex);
      auto r = waiting_request(ctx, *(*g)->vault, request_id);
      if (!r) return std::unexpected(r.error());
      // A digest from before the unlock does not cover the entry: the
      // request goes before the person again with it.
      PDX_TRY_VOID(compare_shown_digest(**r, shown_digest));
      (*r)->awaiting_unlock = false;
    }
    auto approved = approve_agent_request_record(ctx, true, request_id);
    if (!approved) return fail(approval_error_text(approved.error(), true));
  }
  return execute_agent_request(ctx, request_id);
}

Result<forms::AgentExecutionResult> execute_approved_agent_request(const AgentContext& ctx,
                                                                   std::string_view request_id) {
  return execute_agent_request(ctx, request_id);
}

Result<void> deny_agent_request(const AgentContext& ctx, std::string_view request_id) {
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return fail(std::string(kRequestNotFound), ErrorKind::not_found);
  AgentRequest& r = it->second;
  const MonoInstant now = ctx.env->mono_now();
  if (!is_live(r, now)) {
    mark_ended(r, AgentRequestStatus::expired, now);
    return fail(std::string(kRequestExpired));
  }
  mark_ended(r, AgentRequestStatus::denied, now);
  audit(ctx, short_line(ctx, "agent_request_denied", r, "denied"));
  return {};
}

std::string execution_result_reply(const forms::AgentExecutionResult& r) {
  return json::to_json_string(forms::agent_execution_result_value(r));
}

std::string execution_result_short_reply(const forms::AgentExecutionResult& r) {
  const ShortExecutionReplyJson reply{
      r.exit_code,
      std::string(json::EnumTraits<forms::AgentExecutionStatus>::names[static_cast<std::size_t>(r.status)])};
  std::string out;
  json::Codec<ShortExecutionReplyJson>::write(out, reply);
  return out;
}

AgentRequestStatusView agent_request_status(const AgentContext& ctx, std::string_view request_id,
                                            const RequestReader& reader) {
  AgentRequestStatusView view{"expired", std::nullopt, std::nullopt};
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return view;
  const AgentRequest& r = it->second;
  if (!reader.bridge_token && (!reader.agent_id || !r.filed_by || *r.filed_by != *reader.agent_id)) return view;
  if (r.status == AgentRequestStatus::pending && !is_live(r, ctx.env->mono_now())) return view;
  if (r.status == AgentRequestStatus::approved) {
    std::string line = r.command;
    for (const auto& a : r.args) line.append(" ").append(a);
    view.approved_command = std::string(trim_unicode(line));
  }
  view.status = r.status == AgentRequestStatus::pending && r.awaiting_unlock
                    ? "awaiting_unlock"
                    : std::string(request_status_word(r.status));
  view.result = r.result;
  return view;
}

}  // namespace pemberdax::agents
