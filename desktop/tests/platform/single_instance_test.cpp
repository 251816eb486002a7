/*
 * Claims the guard on a temporary folder, first within one process and then between spawned probe
 * programs, and follows a later launch's arguments and working directory to the first instance. A
 * launch travels through the socket in the folder to the first instance's handler, and the later
 * claim returns once that is acknowledged. The handler runs on another thread, so the tests
 * collect launches under a mutex. Between processes the probes' printed lines set the order:
 * reading "primary" means the guard is held.
 */
#include "pemberdax/platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "env_fixture.hpp"
#include "pemberdax/testing/files.hpp"

// Declared at global scope so that it names the C library's own variable. It passes this test's
// environment on to the probes.
extern char** environ;

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;
using pemberdax::testing::TempDir;

// A probe process with its standard output on a pipe.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) {
    args.insert(args.begin(), PEMBERDAX_SINGLE_INSTANCE_PROBE);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the pipe's own ends out of the probes; only the copy made on standard
    // output survives. A stray write end in another probe would hold back the end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // A pid_ of 0 means there is no child, which makes wait return -1 and the destructor signal
    // nobody.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a read ends when the probe does instead of
    // waiting for ever.
    out_ = ::fdopen(out[0], "r");
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_) std::fclose(out_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Blocks until the probe prints a line or closes its output. End of file, a missing pipe and an
  // empty line all give "".
  std::string line() {
    char buf[8192];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    // Once reaped, the number may be given to another process, so it is forgotten before the
    // destructor could signal it.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL cannot be caught, so the probe runs no cleanup and its socket file stays in the
  // folder.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The path is only named here, not created, so the first claim has to make the folder itself.
  fs::path folder() const { return tmp.path() / "pemberdax"; }
  TempDir tmp{"pdx-instance"};
};

TEST(InstanceLaunchMessage, RoundTrip) {
  // Covers an empty argument, text outside ASCII, a space, an empty working directory and a launch
  // with no arguments at all.
  const InstanceLaunch launches[] = {
      {{"/usr/bin/pemberdax"}, "/home/u"},
      {{"/usr/bin/pemberdax", "--extension-wake", "", "ação ✓", "a b"}, ""},
      {{}, "/"},
  };
  for (const auto& l : launches) EXPECT_EQ(*decode_instance_launch(encode_instance_launch(l)), l);
  EXPECT_FALSE(decode_instance_launch(""));
  // The length is given because the text holds a zero byte: 3 + 1 + 3 = 7. Without it the string
  // would end at "cwd".
  EXPECT_FALSE(decode_instance_launch(std::string("cwd\0arg", 7)));
}

TEST(InstanceFolder, RuntimeFolderOrAPrivateTmpFolder) {
  testing::FakeEnvironment env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(single_instance_folder(env.lookup()), "/run/user/1000/pemberdax");
  // A relative path is ignored. The fallback carries the effective user id, such as
  // /tmp/pemberdax-1000, so two users do not share a folder.
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(single_instance_folder(env.lookup()), fs::path("/tmp/pemberdax-" + std::to_string(::geteuid())));
}

TEST_F(SingleInstanceTest, ASecondLaunchInTheSameProcessIsHandedOver) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceLaunch> got;
  auto first = SingleInstance::claim(folder(), {{"/bin/p"}, "/"}, [&](InstanceLaunch l) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const InstanceLaunch second{{"/bin/p", "--autostart"}, "/tmp"};
  auto again = SingleInstance::claim(folder(), second, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  // Three outcomes are told apart: an error, a guard for the first instance, and success without a
  // guard for a launch handed over.
  EXPECT_FALSE(*again);
  // The handler ran before the hand-over was acknowledged.
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, std::vector<InstanceLaunch>{second});

  // Once the first guard is gone the next claim is the first again.
  first->reset();
  auto next = SingleInstance::claim(folder(), second, nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, FolderOthersCouldEnterIsRefused) {
  fs::create_directories(folder());
  // This is mode 0750: the group can list and enter the folder but not write to it, and that is
  // already too much.
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto open = SingleInstance::claim(folder(), {{"/bin/p"}, "/"}, nullptr);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("not private"), std::string::npos);

  fs::create_directories(tmp.path() / "real");
  // The real folder is private, so the claim below is refused for the link alone.
  fs::permissions(tmp.path() / "real", fs::perms::owner_all);
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_FALSE(SingleInstance::claim(tmp.path() / "link", {{"/bin/p"}, "/"}, nullptr));
}

TEST_F(SingleInstanceTest, TwoProcessesHandOverArgumentsAndTheSecondExitsZero) {
  Probe first({folder().string(), "--first"});
  ASSERT_EQ(first.line(), "primary");

  Probe second({folder().string(), "--extension-wake", "two words", "ação"});
  EXPECT_EQ(second.line(), "handed-over");
  EXPECT_EQ(second.wait(), 0);

  // A probe starts in this test's working directory, so that is the folder the second one hands
  // over.
  EXPECT_EQ(first.line(), "got " + fs::current_path().string() + "|--extension-wake|two words|ação");
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(SingleInstanceTest, LaunchesStartedTogetherElectOneFirstInstance) {
  Probe a({folder().string(), "--a"});
  Probe b({folder().string(), "--b"});
  const std::string first_a = a.line();
  const std::string first_b = b.line();
  // On two bools != is an exclusive or: it fails when both claim to be first and also when neither
  // does.
  ASSERT_TRUE((first_a == "primary") != (first_b == "primary")) << first_a << " / " << first_b;
  Probe& primary = first_a == "primary" ? a : b;
  Probe& other = first_a == "primary" ? b : a;
  EXPECT_EQ((first_a == "primary" ? first_b : first_a), "handed-over");
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(primary.line(), "got " + fs::current_path().string() + (first_a == "primary" ? "|--b" : "|--a"));
  EXPECT_EQ(primary.wait(), 0);
}

// A peer that sends nonsense or nothing is dropped; the guard keeps serving.
TEST_F(SingleInstanceTest, BadMessagesDoNotStopTheGuard) {
  std::mutex mutex;
  std::vector<InstanceLaunch> got;
  auto guard = SingleInstance::claim(folder(), {{"/bin/p"}, "/"}, [&](InstanceLaunch l) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(l));
  });
  ASSERT_TRUE(guard && *guard);
  const std::string socket_path = (folder() / "instance.sock").string();
  // The second message gives its length because it holds zero bytes, and the third sends nothing
  // before the end of the stream.
  for (const std::string& junk : {std::string("\xff\xff\xff\x7f"), std::string("\x05\0\0\0abcde", 9), std::string()}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the closing zero. The whole path must fit in sun_path, which is short,
    // so the temporary folder cannot be nested deeply.
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_EQ(::read(fd, &ack, 1), 0);  // closed without an answer
    ::close(fd);
  }
  auto later = SingleInstance::claim(folder(), {{"/bin/p", "--ok"}, "/"}, nullptr);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  std::lock_guard lock(mutex);
  // One launch in all: none of the bad messages reached the handler.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].arguments.back(), "--ok");
}

TEST_F(SingleInstanceTest, AKilledFirstInstanceLeavesNothingInTheWay) {
  {
    Probe first({folder().string()});
    ASSERT_EQ(first.line(), "primary");
    first.kill_now();
  }
  ASSERT_TRUE(fs::exists(folder() / "instance.sock"));  // left behind

  std::mutex mutex;
  std::vector<InstanceLaunch> got;
  // The socket file exists but nobody listens on it, so this claim must take the folder over
  // instead of handing its launch to a dead process.
  auto now_first = SingleInstance::claim(folder(), {{"/bin/p"}, "/"}, [&](InstanceLaunch l) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(l));
  });
  ASSERT_TRUE(now_first) << now_first.error().message();
  ASSERT_TRUE(*now_first);

  Probe later({folder().string(), "--later"});
  EXPECT_EQ(later.line(), "handed-over");
  EXPECT_EQ(later.wait(), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u);
  // The probe leaves its program name and the folder out of what it sends, so only the last
  // argument arrives.
  EXPECT_EQ(got[0].arguments, std::vector<std::string>{"--later"});
}

}  // namespace
}  // namespace pemberdax::platform
