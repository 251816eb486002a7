/*
 * Sets the core file limit to zero and clears the process's dumpable flag, then turns the recorded
 * outcome into success or one error naming what failed. The first function only reports, so a
 * failure stops nothing until its result is handed to the second.
 */
#include "pemberdax/platform/process_guard.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pemberdax::platform {

ProcessGuard guard_process_memory() noexcept {
  ProcessGuard done;
  const rlimit none{0, 0};
  done.no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  // Saved at once, since the prctl call below may overwrite errno.
  if (!done.no_core) done.no_core_errno = errno;
  done.not_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  if (!done.not_dumpable) done.not_dumpable_errno = errno;
  return done;
}

Result<void> require_guarded(const ProcessGuard& guard) {
  if (guard.not_dumpable && guard.no_core) return {};
  std::string failed;
  const auto add = [&](const char* step, int err) {
    if (!failed.empty()) failed += "; ";
    failed += fmt::format("{}: {}", step, std::error_code(err, std::generic_category()).message());
  };
  if (!guard.not_dumpable) add("keeping other processes out of its memory", guard.not_dumpable_errno);
  if (!guard.no_core) add("turning core files off", guard.no_core_errno);
  return fail(fmt::format("pemberdax does not start: it could not keep the vault's memory to itself ({})", failed),
              ErrorKind::unavailable);
}

}  // namespace pemberdax::platform
