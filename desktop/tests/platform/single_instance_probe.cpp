// A program that claims the single-instance guard, for the two-process
// tests: single_instance_probe FOLDER [ARGS...]
//   first instance: prints "primary", waits for one later launch, prints
//   "got <cwd>|<arg>|<arg>..." and exits 0 (3 when none came in 30 s);
//   later instance: prints "handed-over" and exits 0;
//   failure: the error on stderr, exit 2.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "pemberdax/platform/single_instance.hpp"

int main(int argc, char** argv) {
  using pemberdax::platform::InstanceLaunch;
  using pemberdax::platform::SingleInstance;
  if (argc < 2) return 2;
  InstanceLaunch self;
  self.arguments.assign(argv + 2, argv + argc);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) self.working_directory = cwd;

  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<InstanceLaunch> received;
  auto guard = SingleInstance::claim(argv[1], self, [&](InstanceLaunch launch) {
    std::lock_guard lock(mutex);
    received = std::move(launch);
    arrived.notify_all();
  });
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().message().c_str());
    return 2;
  }
  if (!*guard) {
    std::printf("handed-over\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  std::unique_lock lock(mutex);
  if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received.has_value(); })) return 3;
  std::string line = "got " + received->working_directory;
  for (const std::string& a : received->arguments) line += "|" + a;
  std::printf("%s\n", line.c_str());
  return 0;
}
