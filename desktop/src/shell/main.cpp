// The desktop program's entry: the shared objects, then the shell.

#include <string>
#include <vector>

#include "pemberdax/shell/program.hpp"

namespace pemberdax::shell::generated {
AssetTable frontend_assets();
}

int main(int argc, char** argv) {
  using namespace pemberdax;
  shell::ProgramOptions options;
  options.argv.assign(argv, argv + argc);
  options.build = shell::BuildSettings{PEMBERDAX_UPDATE_HOST, PEMBERDAX_UPDATE_PUBKEY};
  options.assets = &shell::generated::frontend_assets;
  shell::ShellServices services;
  return shell::run_program(std::move(options), std::move(services));
}
