#pragma once

// Keeps the program's memory to itself, before any thread or child starts:
// other processes of the same user can no longer attach to it or read
// /proc/<pid>/mem, and a crash writes no core file, neither of the program
// nor of the processes it starts (they inherit the core-size limit of 0).

#include "pemberdax/base/error.hpp"

namespace pemberdax::platform {

struct ProcessGuard {
  bool not_dumpable = false;   // no attach, no /proc/<pid>/mem, no core
  bool no_core = false;        // core-size limit 0, inherited by children
  int not_dumpable_errno = 0;  // why not, when not
  int no_core_errno = 0;
};

ProcessGuard guard_process_memory() noexcept;

// Whether the program may go on: only with both steps done. Without them
// another process of the user reads the open vault out of the program's
// memory, or a crash of it or of its web processes writes it into a core
// file. The failure names each step that did not hold and why.
Result<void> require_guarded(const ProcessGuard& guard);

}  // namespace pemberdax::platform
