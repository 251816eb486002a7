#include "pemberdax/platform/process_guard.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace pemberdax::platform {

ProcessGuard guard_process_memory() noexcept {
  ProcessGuard done;
  const rlimit none{0, 0};
  done.no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  done.not_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return done;
}

}  // namespace pemberdax::platform
