#pragma once

// Running an approved request: the entry it names, its credentials and
// extra variables in the child's environment, the child itself (no shell:
// posix_spawn with the resolved program and its argv, in a process group
// of its own), two capped pipe readers, the time limit that kills the whole
// group, redaction and the 8192-byte cut, the stored result and the audit
// line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/replies.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::agents {

inline constexpr std::size_t kOutputLimit = 8192;
inline constexpr std::size_t kCaptureHeadroom = 16385;
inline constexpr std::size_t kPipeReadSize = 4096;

inline constexpr std::string_view kVaultIsLocked = "vault is locked";
inline constexpr std::string_view kRequestNotFound = "request not found";

// ---- the child ----

struct OutputCapture {
  std::string bytes;
  bool truncated = false;  // more than the limit was held
};

// Reads `fd` to its end (or until `stop_fd` is readable, after which what
// is already in the pipe is drained), holding at most limit + 16385 bytes
// and dropping the rest so the writer never blocks. Closes `fd`.
OutputCapture read_pipe_capped(int fd, std::size_t limit, int stop_fd = -1);

struct ChildLaunch {
  std::string program;             // absolute path; run as is, never through a shell
  std::vector<std::string> args;   // after argv[0]
  std::optional<std::string> cwd;  // none: the program's own
  EnvironmentList environment;     // the child's whole environment
};

enum class WaitKind : std::uint8_t { exited, signaled, timed_out, wait_failed };

struct ChildOutcome {
  WaitKind kind = WaitKind::exited;
  int exit_code = 0;  // exited
  int signal = 0;     // signaled
  std::string wait_error;
  OutputCapture out;
  OutputCapture err;
  long pid = 0;  // for tests: the child (and its group) that ran
};

// Fails only when the child could not be started ("failed to spawn" is the
// caller's prefix); everything after the start is in the outcome.
Result<ChildOutcome> run_child(const ChildLaunch& launch, const ExecutionLimits& limits);

// Decoded (U+FFFD for bad bytes), redacted, cut to 8192 bytes on a
// character boundary, with the truncation note when the capture overflowed.
std::string truncate_output(const OutputCapture& capture, const RedactionList& list);
// An already redacted stream cut to 8192 bytes, with the note when `truncated`.
std::string cut_output(std::string text, bool truncated);

// The program by the desktop program's own PATH (or made absolute when it
// names a path); none when nothing executable is found.
std::optional<std::string> resolve_program(std::string_view command, const std::optional<std::string>& cwd,
                                           const EnvironmentList& own_env);

// ---- choosing the entry ----

// The entry the request's entry_ref, else its domain, names; none when
// nothing matched; an error text when the choice is ambiguous.
Result<const model::VaultEntry*> choose_entry(const model::Vault& vault, const std::optional<std::string>& entry_ref,
                                              const std::optional<std::string>& domain);

// ---- the run ----

// Claims an approved request (approved to running, one caller wins) and
// runs it; a request already running or in any other state runs nothing.
Result<forms::AgentExecutionResult> execute_agent_request(const AgentContext& ctx, std::string_view request_id);
// Runs the copy that approve_agent_request_record or execute_agent_request
// claimed; finish_agent_request stores the result while it is still running.
Result<forms::AgentExecutionResult> run_claimed_agent_request(const AgentContext& ctx, std::string_view request_id,
                                                              AgentRequest copy);

void finish_agent_request(const AgentContext& ctx, std::string_view request_id, const AgentRequest& copy,
                          const forms::AgentExecutionResult& result);

// The Some("...")/None form the "no entry matched" text shows values in.
std::string debug_optional(const std::optional<std::string>& v);

}  // namespace pemberdax::agents
