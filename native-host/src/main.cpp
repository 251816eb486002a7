// pemberdax_native_host: started by the browser for the extension; speaks
// native-messaging frames on stdin/stdout. Its arguments are the browser's
// and are not read.

#include <signal.h>

#include <cstdio>
#include <exception>

#include "pemberdax/native_host/host.hpp"

int main() {
  // A browser that went away must show up as a write error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  pemberdax::Result<void> r;
  try {
    pemberdax::native_host::StdIo io;
    r = pemberdax::native_host::native_host_main(io, pemberdax::native_host::real_host_context());
  } catch (const std::exception& e) {
    r = pemberdax::fail(e.what());
  }
  if (!r) {
    std::fprintf(stderr, "pemberdax-native-host: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
