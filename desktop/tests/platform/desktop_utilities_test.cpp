/*
 * Exercises the Linux desktop helpers: the check on external addresses and the program that opens
 * them, the reaper of the processes started, the autostart entry, and the clipboard with its timed
 * emptying of secrets. Small shell scripts take the place of the system opener, a fake environment
 * and temporary folders that of the user's settings, and a memory clipboard that of the desktop's.
 * Results are read back from files, /proc or outside validators. Work done by other processes and
 * threads is polled for with a time limit, so a failure ends the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "env_fixture.hpp"
#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/clipboard.hpp"
#include "pemberdax/platform/url_opener.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"
#include "pemberdax/testing/sanitizers.hpp"
#include "pemberdax/testing/thread_frames.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;
using pemberdax::testing::read_file;
using pemberdax::testing::TempDir;

// With https the host is not examined; with http it must be exactly localhost, [::1], or an
// address starting with 127 written as four plain decimal numbers. Case counts, in the scheme as
// well as in the host.
TEST(ExternalUrl, HttpsOrPlainHttpToThisMachineOnly) {
  const std::string_view accepted[] = {
      "https://example.com",
      "https://",
      "https://example.com/a?b=c#d",
      "http://localhost",
      "http://localhost:1420/index.html",
      "http://localhost?x=1",
      "http://localhost#top",
      "http://localhost/\\path",
      "http://127.0.0.1:1420/",
      "http://127.255.0.1/",
      "http://[::1]:8080/",
      "http://[::1]",
  };
  for (const std::string_view url : accepted) EXPECT_TRUE(check_external_url(url)) << url;

  const std::string_view refused[] = {
      "HTTPS://example.com",
      "Https://example.com",
      "mailto:someone@example.com",
      "javascript:alert(1)",
      "ftp://example.com",
      "",
      "http://",
      "http://localhost.evil.example",
      "http://localhost@evil.example",
      "http://localhost:80@evil.example",
      "http://user@localhost/",
      "http://localhost\\@evil.example",
      "http://evil.example\\@localhost",
      "http://127.0.0.1.evil.example",
      "http://LOCALHOST/",
      "http://localhost./",
      "http://128.0.0.1/",
      "http://127.1/",
      "http://0x7f.0.0.1/",
      "http://127.000.0.1/",
      "http://[::2]/",
      "http://[::1",
      "http://[::1]x/",
      "http://localhost:99999/",
      "http://localhost:/",
      "http://local\thost/",
      "https://exa mple.com",
      "https://example.com/\n",
      "https://example.com/\x7f",
      "https://example.com/\xff",
  };
  for (const std::string_view url : refused) {
    const auto r = check_external_url(url);
    // Stops here on an accepted address, since the lines below read an error that would not exist.
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "Only HTTPS URLs can be opened externally");
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  }

  // Only the second address is recorded, so the check comes before the opener is called.
  RecordingUrlOpener opener;
  EXPECT_FALSE(open_external_url(opener, "http://localhost.evil.example/"));
  ASSERT_TRUE(open_external_url(opener, "https://example.com/"));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.com/"});
}

// The opener runs the program directly: the address reaches it as one
// argument, and nothing in it is read by a shell.
TEST(XdgUrlOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
  TempDir tmp("pdx-opener");
  const fs::path out = tmp.path() / "args";
  const fs::path pwned = tmp.path() / "pwned";
  const fs::path script = tmp.path() / "fake-xdg-open";
  // The script writes the argument count and the first argument to a temporary name, then renames
  // it. The rename is a single step, so once the final file exists its content is complete.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\nmv '"
                        << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  // Carries a quote, a semicolon, $() and backticks. If a shell read any of it as commands, the
  // file named pwned would appear.
  const std::string url =
      "https://example.com/a'; touch " + pwned.string() + "; echo '$(touch " + pwned.string() + ")`x`";
  ChildReaper reaper;
  XdgUrlOpener opener(reaper, script.string());
  ASSERT_TRUE(opener.open(url));
  // The child runs on its own; wait for the file it writes last.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) ::usleep(10'000);
  // The leading 1 is the argument count: a split address would give a higher number.
  EXPECT_EQ(read_file(out), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(pwned));

  // A program that cannot be started is reported by open itself, with the system's reason, and not
  // lost in the child.
  XdgUrlOpener missing(reaper, (tmp.path() / "no-such-opener").string());
  const auto failed = missing.open("https://example.com/");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos) << failed.error().message();
}

// Linux keeps one folder per thread here, the calling thread included.
std::size_t thread_count() {
  const fs::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// A zombie keeps its /proc entry until it is waited for.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Asks up to 3000 times, 10 ms apart, so about 30 seconds at most, and once more after the last
// pause.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    ::usleep(10'000);
  }
  return done();
}

// Every program the opener starts is waited for, by one thread that runs
// only while one is left and is joined when the reaper stops, without
// waiting for a program still running.
TEST(XdgUrlOpener, ChildrenAreReapedAndTheReapersThreadIsJoined) {
  TempDir tmp("pdx-reaper");
  const fs::path pids = tmp.path() / "pids";
  const fs::path script = tmp.path() / "fake-xdg-open";
  // Each child notes its pid, then runs until the file its address names
  // appears.
  std::ofstream(script) << "#!/bin/sh\necho $$ >> '" << pids.string()
                        << "'\nwhile [ ! -e \"$1\" ]; do sleep 0.02; done\n";
  fs::permissions(script, fs::perms::owner_all);
  // Reads the pids noted so far, in starting order; the file may not exist yet, which gives an
  // empty list.
  auto started = [&] {
    std::vector<pid_t> out;
    std::ifstream in(pids);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  // Counted before the reaper exists, as the base for the comparisons below.
  const std::size_t before = thread_count();
  // Held by pointer so that the test can choose the moment it stops.
  auto reaper = std::make_unique<ChildReaper>();
  XdgUrlOpener opener(*reaper, script.string());
  const fs::path go = tmp.path() / "go";
  // The file does not exist yet, so all three children keep looping until it is created below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(opener.open(go.string()));
  ASSERT_TRUE(eventually([&] { return started().size() == 3; }));
  EXPECT_EQ(thread_count(), before + 1);  // one thread for all of them
  std::ofstream(go).put('x');
  for (const pid_t p : started()) EXPECT_TRUE(eventually([&] { return reaped(p); })) << p;
  // With no child left the thread ends by itself, while the reaper is still there to start
  // another.
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }));

  // One still running when the reaper stops: the stop does not wait for it.
  const fs::path later = tmp.path() / "later";
  // Opening again after the thread has ended must start a new one.
  ASSERT_TRUE(opener.open(later.string()));
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
  EXPECT_EQ(thread_count(), before + 1);
  // Stopped from another thread, so that a stop which wrongly waits for the child shows up as a
  // timeout.
  auto stopping = std::async(std::launch::async, [&] { reaper.reset(); });
  // The outcome is noted before the child is let go. The file is then created before get(), so
  // even a stop that did wait can finish, and the test fails instead of hanging.
  const bool stopped = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::ofstream(later).put('x');
  stopping.get();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(thread_count(), before);
  // Left to the system, which is this test here.
  int status = 0;
  // waitpid gives the pid only for a child nobody has waited for yet, and -1 otherwise, so this
  // shows the reaper left it alone. It also clears the zombie.
  EXPECT_EQ(::waitpid(started()[3], &status, 0), started()[3]);
}

// Settings come from a fake environment pointing into the temporary folder, so the autostart
// folder of the person running the tests is not touched. The config folder is not created here;
// enable has to make it.
class XdgAutostartTest : public ::testing::Test {
 protected:
  XdgAutostartTest() { env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string()); }
  fs::path entry() const { return tmp.path() / "config" / "autostart" / "pemberdax.desktop"; }

  TempDir tmp{"pdx-autostart"};
  testing::FakeEnvironment env;
};

TEST_F(XdgAutostartTest, EnableDisableAndAValidEntry) {
  XdgAutostart autostart("/usr/lib/pemberdax/pemberdax", env.lookup());
  EXPECT_FALSE(*autostart.is_enabled());
  // Switching off what was never switched on succeeds.
  ASSERT_TRUE(autostart.disable());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());  // again: replaced, still one entry
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  // Error output is merged in and the exit code printed last, so the single line "rc=0" means
  // success without even a warning.
  const std::vector<std::string> validate =
      pemberdax::testing::run_filter("desktop-file-validate " + entry().string() + " 2>&1; echo \"rc=$?\"", "");
  EXPECT_EQ(validate, std::vector<std::string>{"rc=0"});

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(*autostart.is_enabled());
}

TEST_F(XdgAutostartTest, ExecLineReadsBackAsTheProgramAndTheLaunchArgument) {
  // Spaces, quotes, dollars, backticks and backslashes need quoting in an Exec line, and a percent
  // sign begins a field code there unless doubled. The last path has these and non-ASCII letters
  // too.
  const std::string paths[] = {
      "/usr/bin/pemberdax",
      "/opt/My Apps/pemberdax",
      "/home/u/we\"ird$dir`x`/back\\slash/100%/ação/pemberdax",
  };
  for (const std::string& path : paths) {
    XdgAutostart autostart(path, env.lookup());
    ASSERT_TRUE(autostart.enable()) << path;
    // The script parses the Exec line on its own and prints one argument per line, so the path
    // must come back unchanged and as a single argument.
    const auto argv =
        pemberdax::testing::run_python({pemberdax::testing::data_path("desktop_exec.py"), entry().string()});
    ASSERT_TRUE(argv) << path;
    EXPECT_EQ(*argv, path + "\n--autostart");
    const std::vector<std::string> validate =
        pemberdax::testing::run_filter("desktop-file-validate " + entry().string() + " 2>&1; echo \"rc=$?\"", "");
    EXPECT_EQ(validate, std::vector<std::string>{"rc=0"}) << path;
  }
  // A newline would end the Exec line and start a second one naming another program, so enable
  // refuses the path.
  const auto newline = XdgAutostart("/opt/a\nExec=/bin/evil", env.lookup()).enable();
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().kind(), ErrorKind::invalid_input);
}

TEST_F(XdgAutostartTest, FolderAndSwitchedOffEntries) {
  // The XDG rules have relative paths ignored, so the folder falls back to .config under HOME.
  env.set("XDG_CONFIG_HOME", "relative/config");
  env.set("HOME", (tmp.path() / "home").string());
  XdgAutostart autostart("/usr/bin/pemberdax", env.lookup());
  EXPECT_EQ(*autostart.entry_path(), tmp.path() / "home" / ".config" / "autostart" / "pemberdax.desktop");

  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  // Checks the result, not the value inside it: with neither variable set there is no folder to
  // look in, which is an error and not "disabled". The same object notices the change, so the
  // environment is looked up at each call.
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_FALSE(autostart.enable());

  env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  fs::create_directories(entry().parent_path());
  // The file exists in both rounds, so its presence alone does not count as enabled: either line
  // switches it off.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Pemberdax\nExec=pemberdax --autostart\n"
                           << line << "\n";
    EXPECT_FALSE(*autostart.is_enabled()) << line;
  }
}

TEST(Clipboard, ClearOnlyWhileItHoldsTheExpectedText) {
  // The comparison is exact: a trailing space, another case or a missing last letter leaves the
  // text in place. Leaving it is still a success, as the loop below asserts.
  const struct {
    std::string held;
    std::string expected;
    std::string after;
  } cases[] = {
      {"s3cret", "s3cret", ""},       {"other", "s3cret", "other"}, {"s3cret ", "s3cret", "s3cret "},
      {"S3CRET", "s3cret", "S3CRET"}, {"s3cre", "s3cret", "s3cre"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    MemoryClipboard clipboard;
    ASSERT_TRUE(write_clipboard(clipboard, c.held));
    ASSERT_TRUE(clear_clipboard_if_matches(clipboard, c.expected)) << c.held;
    EXPECT_EQ(clipboard.text(), c.after) << c.held;
  }
}

TEST(Clipboard, LockClearsWhatTheProgramCopiedUnlessSomethingElseWasCopiedSince) {
  // Copied, then locked: gone, and the program keeps no copy for a second lock.
  MemoryClipboard clipboard;
  // write_clipboard notes the copy as the program's own; write_text, used below, goes straight to
  // the clipboard and so plays another program.
  ASSERT_TRUE(write_clipboard(clipboard, "s3cret"));
  ASSERT_TRUE(clear_clipboard_at_lock(clipboard));
  EXPECT_EQ(clipboard.text(), "");
  ASSERT_TRUE(clipboard.write_text("s3cret"));  // the same text, from elsewhere
  ASSERT_TRUE(clear_clipboard_at_lock(clipboard));
  EXPECT_EQ(clipboard.text(), "s3cret");

  // The person copied something else since: it stays.
  MemoryClipboard other;
  ASSERT_TRUE(write_clipboard(other, "s3cret"));
  ASSERT_TRUE(other.write_text("a note"));
  ASSERT_TRUE(clear_clipboard_at_lock(other));
  EXPECT_EQ(other.text(), "a note");

  // Nothing copied by the program: nothing is read.
  MemoryClipboard untouched;
  // A read would now fail, so success shows that the lock did not try one.
  untouched.fail_read = true;
  EXPECT_TRUE(clear_clipboard_at_lock(untouched));
}

// The program that wrote a secret to the clipboard empties it when the
// secret's time is up, with no page to ask it: only while the clipboard
// still holds that copy and the program wrote nothing since.
TEST(Clipboard, ASecretCopyIsEmptiedByTheProgramWhenItsTimeIsUp) {
  // meanwhile is what happens between the secret copy and its timer; after is the text expected
  // once the timer has run, with nullopt meaning that the clipboard holds no text.
  struct Case {
    const char* what;
    std::function<void(MemoryClipboard&)> meanwhile;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"left alone", [](MemoryClipboard&) {}, ""},
      {"another program copied since", [](MemoryClipboard& c) { ASSERT_TRUE(c.write_text("a note")); }, "a note"},
      {"the program copied a user name since", [](MemoryClipboard& c) { ASSERT_TRUE(write_clipboard(c, "ana-souza")); },
       "ana-souza"},
      {"locked meanwhile, then the same text copied elsewhere",
       [](MemoryClipboard& c) {
         ASSERT_TRUE(clear_clipboard_at_lock(c));
         ASSERT_TRUE(c.write_text("s3cret"));
       },
       "s3cret"},
      {"an image copied since", [](MemoryClipboard& c) { c.hold_image(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // By hand, timers wait for run_timed_tasks, so the cases need no real delay.
    MemoryClipboard clipboard(MemoryClipboard::Timing::by_hand);
    ASSERT_TRUE(write_clipboard(clipboard, "s3cret", CopyKind::secret));
    c.meanwhile(clipboard);
    // The timer is not cancelled by what came in between. It runs in each case and decides then
    // whether to empty the clipboard.
    EXPECT_EQ(clipboard.run_timed_tasks(), 1u);
    EXPECT_EQ(clipboard.text(), c.after);
  }

  // Two secret copies: the first's timer leaves the second to its own.
  MemoryClipboard twice(MemoryClipboard::Timing::by_hand);
  ASSERT_TRUE(write_clipboard(twice, "first", CopyKind::secret));
  ASSERT_TRUE(write_clipboard(twice, "second", CopyKind::secret));
  std::size_t ran = 0;
  // A probe queued last with no delay. It finds two tasks already run, so by hand they go in the
  // order queued and not by delay, and a running task is not yet counted.
  twice.run_after(std::chrono::milliseconds(0), [&] { ran = twice.tasks_run(); });
  EXPECT_EQ(twice.run_timed_tasks(), 3u);
  EXPECT_EQ(ran, 2u);
  EXPECT_EQ(twice.text(), "");

  // A plain copy has no timer.
  MemoryClipboard plain(MemoryClipboard::Timing::by_hand);
  // Without a copy kind the text counts as plain, so no task is queued.
  ASSERT_TRUE(write_clipboard(plain, "ana-souza"));
  EXPECT_EQ(plain.run_timed_tasks(), 0u);
  EXPECT_EQ(plain.text(), "ana-souza");
}

// On the clock: emptied once the lifetime set is up; a clipboard that goes
// before its timer takes the timer with it.
TEST(Clipboard, ASecretCopysTimerRunsOnItsOwnAndGoesWithItsClipboard) {
  {
    // Goes out of scope with its timer still pending; that must neither wait out the lifetime nor
    // leave a task using a clipboard that is gone.
    MemoryClipboard gone;
    ASSERT_TRUE(write_clipboard(gone, "s3cret", CopyKind::secret));
  }
  MemoryClipboard clipboard;
  EXPECT_EQ(clipboard.secret_lifetime(), kSecretCopyLifetime);
  // Set before the copy, so that this copy's timer uses the short lifetime.
  clipboard.set_secret_lifetime(std::chrono::milliseconds(20));
  ASSERT_TRUE(write_clipboard(clipboard, "s3cret", CopyKind::secret));
  // Normally ends soon after 20 ms; the 60 seconds only bound a slow machine. It waits for the
  // task count and not for the text, so a task that ran without emptying the clipboard fails
  // below.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       clipboard.tasks_run() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(clipboard.tasks_run(), 1u);
  EXPECT_EQ(clipboard.text(), "");
}

// A timed task handles the copied secret: what its frames held goes with
// the timer's thread, not into the C library's cache for the next thread.
TEST(Clipboard, WhatATimedTaskHeldIsGoneOnceItsTimerGoes) {
#ifdef PEMBERDAX_SANITIZED_HEAP
  GTEST_SKIP() << "AddressSanitizer keeps thread stacks of its own";
#endif
  // Declared outside the inner block because the last check needs the text and the address seen
  // after the timer is gone.
  const pemberdax::testing::Masked m;
  pemberdax::testing::Seen seen;
  pemberdax::testing::Meeting meet;
  {
    TaskTimer timer;
    timer.run_after(std::chrono::milliseconds(0), [&] { pemberdax::testing::hold_in_frame(m, seen, meet); });
    // Looks while the task still holds the text. Without this proof that the scan can find it,
    // finding nothing later would mean nothing.
    pemberdax::testing::look_at_frame(m, seen, meet);
    ASSERT_TRUE(seen.while_running) << "the scan does not see the text where the task wrote it";
  }
  // The timer's destructor has ended its thread by now, so the same address is looked at again and
  // the text must not be there.
  EXPECT_FALSE(pemberdax::testing::present(m, seen.address));
}

TEST(Clipboard, FailuresCarryTheStepAndTheReason) {
  MemoryClipboard clipboard;
  // An image is not text, so the failure comes from the reading step, and the image stays.
  clipboard.hold_image();
  const auto image = clear_clipboard_if_matches(clipboard, "x");
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().message().starts_with("Failed to read clipboard: ")) << image.error().message();
  EXPECT_FALSE(clipboard.text());

  clipboard.fail_write = true;
  const auto write = write_clipboard(clipboard, "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "Failed to write clipboard: the clipboard is busy");

  clipboard.fail_write = false;
  // Written while writing still works, so that the clear finds matching text and gets as far as
  // its own write, which then fails. The message names clearing, not writing, and the text stays.
  ASSERT_TRUE(write_clipboard(clipboard, "x"));
  clipboard.fail_write = true;
  const auto clear = clear_clipboard_if_matches(clipboard, "x");
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message(), "Failed to clear clipboard: the clipboard is busy");
  EXPECT_EQ(clipboard.text(), "x");
}

}  // namespace
}  // namespace pemberdax::platform
