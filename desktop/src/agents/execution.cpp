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
#include "pemberdax/agents/requests.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/json/messages.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/session/queries.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::agents {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

using storage::FileHandle;

Result<std::pair<FileHandle, FileHandle>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno), ErrorKind::io);
  return std::pair{FileHandle(p[0]), FileHandle(p[1])};
}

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

// The two readers report here when they are done.
struct ReaderLatch {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  void arrive() {
    std::lock_guard lock(mutex);
    ++done;
    cv.notify_all();
  }
  bool wait_for(int n, std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, d, [&] { return done >= n; });
  }
};

void kill_group(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
}

forms::AgentExecutionResult failed_run(const std::string& message, const RedactionList& list) {
  return forms::AgentExecutionResult{1, "", redact_secrets(message, list), forms::AgentExecutionStatus::failed};
}

std::string with_note(std::string text, std::string_view note) {
  if (!text.empty()) text += '\n';
  text += note;
  return text;
}

}  // namespace

// ---- the child ----

OutputCapture read_pipe_capped(int fd, std::size_t limit, int stop_fd) {
  OutputCapture cap;
  const std::size_t keep = limit + kCaptureHeadroom;
  // Made once at its largest: a regrowth would leave the output so far,
  // injected secrets and all, in the block it let go.
  cap.bytes.reserve(keep);
  // Read straight into the capture while it has room, then into a block
  // that is zeroed: no stack buffer keeps what the child printed.
  WipedText spill(kPipeReadSize, '\0');
  bool draining = false;
  while (true) {
    if (!draining) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0 && (fds[0].revents & (POLLIN | POLLHUP)) == 0) {
        // Asked to stop: take what is already in the pipe, never wait again.
        draining = true;
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        continue;
      }
    }
    const std::size_t held = cap.bytes.size();
    const std::size_t room = std::min(kPipeReadSize, keep - held);
    if (room > 0) cap.bytes.resize(held + room);
    char* into = room > 0 ? cap.bytes.data() + held : spill.data();
    const ssize_t n = ::read(fd, into, room > 0 ? room : spill.size());
    if (room > 0) cap.bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  cap.truncated = cap.bytes.size() > limit;
  return cap;
}

Result<ChildOutcome> run_child(const ChildLaunch& launch, const ExecutionLimits& limits) {
  auto out = PDX_TRY(make_pipe());
  auto err = PDX_TRY(make_pipe());
  auto stop = PDX_TRY(make_pipe());

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // Standard input is not the desktop program's: nothing to read there.
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out.second.fd(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, err.second.fd(), 2);
  if (launch.cwd) ::posix_spawn_file_actions_addchdir_np(&fa, launch.cwd->c_str());
  // Our sockets and files stay ours.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out takes every descendant
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{launch.program};
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  env_s.reserve(launch.environment.size());
  for (const auto& [n, v] : launch.environment) env_s.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  for (auto& e : env_s) zeroize_string(e);
  if (rc != 0) return fail(errno_text(rc), ErrorKind::io);
  out.second.close();
  err.second.close();

  ChildOutcome o;
  o.pid = pid;
  ReaderLatch latch;
  OwnedStackThread out_reader, err_reader;
  const int stop_fd = stop.first.fd();
  try {
    out_reader = OwnedStackThread([&, fd = out.first.release()] {
      o.out = read_pipe_capped(fd, kOutputLimit, stop_fd);
      latch.arrive();
    });
    err_reader = OwnedStackThread([&, fd = err.first.release()] {
      o.err = read_pipe_capped(fd, kOutputLimit, stop_fd);
      latch.arrive();
    });
  } catch (const std::system_error& e) {
    kill_group(pid);
    int st = 0;
    (void)::waitpid(pid, &st, 0);
    (void)::write(stop.second.fd(), "x", 1);
    return fail(std::string("failed to start a reader thread: ") + e.what(), ErrorKind::failure);
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFSIGNALED(st)) {
        o.kind = WaitKind::signaled;
        o.signal = WTERMSIG(st);
      } else {
        o.kind = WaitKind::exited;
        o.exit_code = WEXITSTATUS(st);
      }
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      o.kind = WaitKind::wait_failed;
      o.wait_error = "wait failed: " + errno_text(errno);
      kill_group(pid);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_group(pid);
      (void)::waitpid(pid, &st, 0);
      o.kind = WaitKind::timed_out;
      break;
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  // Whatever still holds the pipes (a grandchild) gets a short grace, then
  // the group goes and the readers stop.
  if (!latch.wait_for(2, limits.exit_grace)) kill_group(pid);
  (void)::write(stop.second.fd(), "x", 1);
  out_reader.join();
  err_reader.join();
  return o;
}

std::string cut_output(std::string text, bool truncated) {
  if (text.size() > kOutputLimit) {
    std::size_t cut = kOutputLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  if (truncated) text += "\n[output truncated at " + std::to_string(kOutputLimit) + " bytes]";
  return text;
}

std::string truncate_output(const OutputCapture& capture, const RedactionList& list) {
  // Redacted whole, before the cut to the output limit.
  return cut_output(redact_output(capture.bytes, list), capture.truncated);
}

std::optional<std::string> resolve_program(std::string_view command, const std::optional<std::string>& cwd,
                                           const EnvironmentList& own_env) {
  namespace fs = std::filesystem;
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string_view::npos) {
    fs::path p(command);
    if (p.is_relative()) {
      std::error_code ec;
      fs::path base = cwd ? fs::path(*cwd) : fs::current_path(ec);
      if (base.is_relative()) base = fs::current_path(ec) / base;
      p = base / p;
    }
    return p.lexically_normal().string();
  }
  std::string_view path;
  for (const auto& [n, v] : own_env)
    if (n == "PATH") path = v;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would make the lookup depend on the folder.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/" + std::string(command);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return fs::path(candidate).lexically_normal().string();
  }
  return std::nullopt;
}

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
                          const forms::AgentExecutionResult& result) {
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
      "executed",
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
  RedactionList list = program_secrets(ctx);
  list.add_all(collect_redaction_secrets(sources, own_env, copy.extra_env, nullptr));
  auto finish_failed = [&](const std::string& message) {
    auto result = failed_run(message, list);
    finish_agent_request(ctx, request_id, copy, result);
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
  if (auto ok =
          validate_request_payload({copy.entry_ref, copy.domain, copy.command, copy.args, copy.cwd, copy.extra_env});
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
  auto outcome = run_child(launch, ctx.env->limits);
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
  finish_agent_request(ctx, request_id, copy, result);
  return result;
}

}  // namespace pemberdax::agents
