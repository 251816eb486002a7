// Another process of the same user against a guarded process: it may not
// open its memory, and a crash writes no core. Where the test runs as root
// both processes drop to an unprivileged user first, since root reads any
// process; an unguarded process of that user is the control the reader
// must be able to read.

#include "pemberdax/platform/process_guard.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pemberdax::platform {
namespace {

constexpr uid_t kNobody = 65534;

void become_unprivileged() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
}

struct Target {
  pid_t pid = -1;
  std::uintptr_t address = 0;  // of a word the reader asks for
  int release = -1;            // closing it lets the target end
};

// A process of the unprivileged user, guarded or not, that waits.
Target start_target(bool guarded) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    become_unprivileged();
    if (guarded) {
      if (!require_guarded(guard_process_memory())) ::_exit(91);
    } else {
      // As a program that user started is (a change of user clears it).
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }
    static volatile std::uint64_t word = 0x5eedf00d;
    const auto address = reinterpret_cast<std::uintptr_t>(&word);
    if (::write(ready[1], &address, sizeof address) != sizeof address) ::_exit(92);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(word == 0x5eedf00d ? 0 : 93);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  Target t{pid, 0, hold[1]};
  if (::read(ready[0], &t.address, sizeof t.address) != sizeof t.address) t.address = 0;
  ::close(ready[0]);
  return t;
}

// Whether another process of the same user reads the target's word.
bool same_user_reads(const Target& t) {
  const pid_t reader = ::fork();
  if (reader == 0) {
    become_unprivileged();
    const std::string path = "/proc/" + std::to_string(t.pid) + "/mem";
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(1);
    std::uint64_t got = 0;
    const bool read = ::pread(fd, &got, sizeof got, static_cast<off_t>(t.address)) == sizeof got;
    ::_exit(read && got == 0x5eedf00d ? 0 : 2);
  }
  int status = 0;
  ::waitpid(reader, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string core_limit_line(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max core file size")) return line;
  return "";
}

TEST(ProcessGuard, ASameUserProcessCannotReadItAndACrashWritesNoCore) {
  // The control: the same reader reads an unguarded process of that user.
  Target open = start_target(false);
  ASSERT_GT(open.pid, 0);
  ASSERT_NE(open.address, 0u);
  EXPECT_TRUE(same_user_reads(open));
  ::close(open.release);
  int status = 0;
  ::waitpid(open.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  Target guarded = start_target(true);
  ASSERT_GT(guarded.pid, 0);
  ASSERT_NE(guarded.address, 0u) << "the target could not guard itself";
  EXPECT_FALSE(same_user_reads(guarded));
  // The limit holds whatever the system's core pattern says.
  const std::string limit = core_limit_line(guarded.pid);
  EXPECT_NE(limit.find(" 0 "), std::string::npos) << limit;
  ::kill(guarded.pid, SIGABRT);
  ::waitpid(guarded.pid, &status, 0);
  ::close(guarded.release);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status)) << "a core was written";
}

// The program goes on only with both steps done; a failure names each step
// that did not hold and the system's reason.
TEST(ProcessGuard, TheProgramStartsOnlyWhenBothStepsHeld) {
  struct Case {
    ProcessGuard guard;
    std::vector<std::string> named;  // empty: it may go on
  };
  const Case cases[] = {
      {{true, true, 0, 0}, {}},
      {{false, true, EPERM, 0}, {"keeping other processes out of its memory: Operation not permitted"}},
      {{true, false, 0, EPERM}, {"turning core files off: Operation not permitted"}},
      {{false, false, EINVAL, EPERM},
       {"keeping other processes out of its memory: Invalid argument",
        "turning core files off: Operation not permitted"}},
  };
  for (const Case& c : cases) {
    const Result<void> r = require_guarded(c.guard);
    EXPECT_EQ(r.has_value(), c.named.empty());
    if (r) continue;
    EXPECT_EQ(r.error().kind(), ErrorKind::unavailable);
    EXPECT_TRUE(r.error().message().starts_with("pemberdax does not start")) << r.error().message();
    for (const std::string& n : c.named)
      EXPECT_NE(r.error().message().find(n), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace pemberdax::platform
