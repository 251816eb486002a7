// The desktop program's entry: the program object with this build's
// settings, run on the process's initial thread.

#include <cstdio>
#include <string>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/platform/process_guard.hpp"
#include "pemberdax/shell/desktop_program.hpp"

namespace pemberdax::shell::generated {
AssetTable frontend_assets();
}

int main(int argc, char** argv) {
  pemberdax::keep_large_blocks_off_the_heaps();
  using namespace pemberdax;
  // Before any thread or web process starts: the web processes inherit the
  // core-size limit. A program that cannot keep its memory to itself does
  // not open a vault at all.
  if (Result<void> guarded = platform::require_guarded(platform::guard_process_memory()); !guarded) {
    std::fprintf(stderr, "%s\n", guarded.error().message().c_str());
    return 1;
  }
  shell::ProgramOptions options;
  options.argv.assign(argv, argv + argc);
  options.build = shell::BuildSettings{PEMBERDAX_UPDATE_HOST, PEMBERDAX_UPDATE_PUBKEY};
  options.assets = &shell::generated::frontend_assets;
  shell::Program program(std::move(options));
  return program.run();
}
