#pragma once

// Starting a child and taking what it prints: the program resolved once by
// the desktop program's PATH, the child started without a shell
// (posix_spawn with its argv, in a process group of its own), two capped
// pipe readers, the time limit that kills the whole group, and the cut of
// each stream to 8192 bytes. Nothing here knows of requests or the vault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::agents {

inline constexpr std::size_t kOutputLimit = 8192;
inline constexpr std::size_t kCaptureHeadroom = 16385;
inline constexpr std::size_t kPipeReadSize = 4096;

struct OutputCapture {
  std::string bytes;
  bool truncated = false;  // more than the limit was held
};

// Reads `fd` to its end (or until `stop_fd` is readable, after which what
// is already in the pipe is drained), holding at most limit + 16385 bytes
// and dropping the rest so the writer never blocks. Closes `fd`.
OutputCapture read_pipe_capped(storage::FileHandle fd, std::size_t limit, int stop_fd = -1);

struct ChildLaunch {
  std::string program;             // absolute path; run as is, never through a shell
  std::vector<std::string> args;   // after argv[0]
  std::optional<std::string> cwd;  // none: the program's own
  EnvironmentList environment;     // the child's whole environment
  // The child gets a pipe as descriptor 3, and what it writes there comes
  // back as `ChildOutcome::status` (bubblewrap's start and exit report).
  bool status_pipe = false;
};

enum class WaitKind : std::uint8_t { exited, signaled, timed_out, wait_failed };

struct ChildOutcome {
  WaitKind kind = WaitKind::exited;
  int exit_code = 0;  // exited
  int signal = 0;     // signaled
  std::string wait_error;
  OutputCapture out;
  OutputCapture err;
  long pid = 0;        // for tests: the child (and its group) that ran
  std::string status;  // what the child wrote to its status pipe, when it had one
};

// Fails only when the child could not be started ("failed to spawn" is the
// caller's prefix); everything after the start is in the outcome.
Result<ChildOutcome> run_child(const ChildLaunch& launch, const ExecutionLimits& limits);

// Decoded (U+FFFD for bad bytes), redacted, cut to 8192 bytes on a
// character boundary, with the truncation note when the capture overflowed.
std::string truncate_output(const OutputCapture& capture, const RedactionList& list);
// An already redacted stream cut to 8192 bytes, with the note when `truncated`.
std::string cut_output(std::string text, bool truncated);

// The C library's text for an errno value.
std::string errno_text(int err);

// The program by the desktop program's own PATH (or made absolute when it
// names a path); none when nothing executable is found.
std::optional<std::string> resolve_program(std::string_view command, const std::optional<std::string>& cwd,
                                           const EnvironmentList& own_env);

}  // namespace pemberdax::agents
