// The desktop program's entry: the program object with this build's
// settings, run on the process's initial thread.

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "pemberdax/shell/desktop_program.hpp"

namespace pemberdax::shell::generated {
AssetTable frontend_assets();
}

namespace {

// A thread that ends leaves its stack, unwiped, in glibc's cache for the
// next thread to take, so what any of its frames held (a password copied
// on the way to an agent's command) outlives a lock. Without the cache an
// ended thread's stack goes back to the system. glibc reads the setting
// when a process starts: it is set, and the program started again, once.
void start_without_stack_cache(char** argv) {
  constexpr std::string_view kSetting = "glibc.pthread.stack_cache_size=0";
  const char* current = getenv("GLIBC_TUNABLES");
  if (current != nullptr && std::string_view(current).find(kSetting) != std::string_view::npos) return;
  const std::string value = current != nullptr && *current != '\0' ? std::string(current) + ":" + std::string(kSetting)
                                                                   : std::string(kSetting);
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Where that fails the program runs as it was started.
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pemberdax;
  start_without_stack_cache(argv);
  shell::ProgramOptions options;
  options.argv.assign(argv, argv + argc);
  options.build = shell::BuildSettings{PEMBERDAX_UPDATE_HOST, PEMBERDAX_UPDATE_PUBKEY};
  options.assets = &shell::generated::frontend_assets;
  shell::Program program(std::move(options));
  return program.run();
}
