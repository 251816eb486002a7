#pragma once

// Keeps the program's memory to itself, before any thread or child starts:
// other processes of the same user can no longer attach to it or read
// /proc/<pid>/mem, and a crash writes no core file, neither of the program
// nor of the processes it starts (they inherit the core-size limit of 0).

namespace pemberdax::platform {

struct ProcessGuard {
  bool not_dumpable = false;  // no attach, no /proc/<pid>/mem, no core
  bool no_core = false;       // core-size limit 0, inherited by children
};

ProcessGuard guard_process_memory() noexcept;

}  // namespace pemberdax::platform
