// The real program with its embedded front end under Xvfb: a vault kept
// only on this computer is opened from the main window's first screen and
// from the unlock window, by keyboard as a person would, and the program's
// own loopback bridge tells whether the vault is open.
//
// A page that takes keys says so on the program's log (its form focused, or
// the open vault shown), and the test types only then. Screenshots are kept
// once a screen counts as drawn: three captures in a row identical (the boot
// splash spins, and the text caret is told not to blink). No step waits a
// fixed time.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_scan.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/model/environments.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/net.hpp"
#include "pemberdax/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using pemberdax::testing::run_filter;

constexpr std::string_view kPassword = "Harbor lantern 2026 quiet!";
constexpr std::string_view kSecretKey = "LVPV7-YT4X7-AHPHS-HQF3Q-EZH5J-XJBCJ-YE6E8-5VRDQ";

// The vault is made the way the program makes one, before the program starts.
class NoStoredSecrets final : public pemberdax::session::DeviceSecrets {
 public:
  pemberdax::Result<std::optional<pemberdax::SecretString>> load_stored_secret_key(std::string_view) override {
    return std::optional<pemberdax::SecretString>{};
  }
  pemberdax::Result<void> store_secret_key(std::string_view, std::string_view) override { return {}; }
  pemberdax::Result<std::string> load_or_create_device_id(std::string_view) override { return std::string("test"); }
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string first_line(const std::string& command) {
  auto lines = run_filter(command, "");
  return lines.empty() ? std::string() : lines.front();
}

std::uint16_t free_port() { return pemberdax::testing::free_loopback_port(); }

// The text field that has the keyboard focus in the program's shown
// window, as a screen reader reads it (shell_focused_field): a password
// field gives its length and mask characters, never its text.
struct FocusedField {
  std::string place;  // tells fields apart
  std::string name;
  bool password = false;
  long length = 0;
  std::string text;
};

std::optional<FocusedField> focused_field(pid_t program) {
  const auto lines =
      run_filter("timeout 60 " PEMBERDAX_FOCUSED_FIELD " " + std::to_string(program) + " 2>/dev/null", "");
  std::map<std::string, std::string> read;
  for (const std::string& line : lines) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) read[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (!read.contains("place") || !read.contains("text")) return std::nullopt;
  FocusedField field;
  field.place = read["place"];
  field.name = read["name"];
  field.password = read["password"] == "1";
  field.text = read["text"];
  try {
    field.length = std::stol(read["length"]);
  } catch (...) {
    return std::nullopt;
  }
  return field;
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// How long a wait for the program may take: each look starts a process, and
// on two busy cores a screen takes minutes; the bound only ends a hang.
bool within_wait(std::chrono::steady_clock::time_point started) {
  return std::chrono::steady_clock::now() - started < std::chrono::minutes(5);
}

// A vault of this computer alone names no account, open or locked.
constexpr const char* kLocked = R"({"unlocked":false,"email":null})";
constexpr const char* kOpen = R"({"unlocked":true,"email":null})";

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("pdx-frontend");
    data_ = dir_->path() / "data";
    shots_ = fs::path(PEMBERDAX_FRONTEND_TEST_OUTPUT);
    fs::create_directories(shots_);
    for (const char* sub : {"data", "xdg/data", "xdg/cache", "xdg/config/gtk-3.0", "xdg/runtime", "shots"})
      fs::create_directories(dir_->path() / sub);
    fs::permissions(dir_->path() / "xdg/runtime", fs::perms::owner_all);
    std::ofstream(dir_->path() / "xdg/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
    port_ = free_port();

    pemberdax::app::RecordingEventSink events;
    NoStoredSecrets secrets;
    pemberdax::session::Session session(pemberdax::session::SessionServices{.events = events, .secrets = secrets});
    auto made = pemberdax::session::initialize_vault_cmd(session, data_ / "vault.db", kPassword, kSecretKey);
    ASSERT_TRUE(made) << made.error().message();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // `argument`: one for the program, as the system's autostart or the
  // extension gives it.
  void start(const char* argument = nullptr) {
    const fs::path root = dir_->path();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("PEMBERDAX_E2E", "1", 1);
      setenv("PEMBERDAX_E2E_DATA_DIR", data_.c_str(), 1);
      setenv("PEMBERDAX_TEST_DATA_DIR", data_.c_str(), 1);
      setenv("PEMBERDAX_E2E_BRIDGE_PORT", std::to_string(port_).c_str(), 1);
      setenv("APPDATA", data_.c_str(), 1);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "xdg/data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (root / "xdg/cache").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root / "xdg/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "xdg/runtime").c_str(), 1);
      for (const auto& [name, value] : extra_env_) setenv(name.c_str(), value.c_str(), 1);
      const std::string log = (root / "program.log").string();
      freopen(log.c_str(), "w", stderr);
      execl(PEMBERDAX_PROGRAM, PEMBERDAX_PROGRAM, argument, static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // The program's bridge: {"unlocked":..,"email":..} at /status.
  std::string bridge(const std::string& method, const std::string& path, bool with_token = false) {
    return bridge_as(method, path, with_token ? pemberdax::testing::read_file(data_ / "bridge-token") : "");
  }
  // The same with another bearer token (none when empty) and a JSON body.
  std::string bridge_as(const std::string& method, const std::string& path, const std::string& token,
                        const std::string& json = "") {
    std::string extra;
    if (!token.empty()) extra += " -H " + quoted("Authorization: Bearer " + token);
    if (!json.empty()) extra += " -H 'Content-Type: application/json' --data-binary " + quoted(json);
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    return first_line("curl -s -m 30 -X " + method + " -H 'Host: " + host + "'" + extra + " http://" + host + path);
  }

  bool wait_status(const std::string& expected) {
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      if (bridge("GET", "/status") == expected) return true;
      usleep(100 * 1000);
    }
    return false;
  }

  // The one visible top-level window of the program (showing one window
  // hides the other), or empty.
  std::string visible_window(const std::string& not_this = "") {
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      for (const auto& id : run_filter("xdotool search --onlyvisible --name '^Pemberdax$' 2>/dev/null", "")) {
        if (id != not_this) return id;
      }
      usleep(100 * 1000);
    }
    return "";
  }

  fs::path capture(const std::string& window) {
    const fs::path file = dir_->path() / "shots" / (std::to_string(++captures_) + ".png");
    run_filter("import -window " + window + " " + quoted(file.string()) + " 2>/dev/null", "");
    return file;
  }

  // How many pixels two captures differ in (-1 when they cannot be compared).
  static long difference(const fs::path& a, const fs::path& b) {
    const std::string out =
        first_line("compare -metric AE " + quoted(a.string()) + " " + quoted(b.string()) + " null: 2>&1");
    try {
      return std::stol(out);
    } catch (...) {
      return -1;
    }
  }

  static long pixels(const fs::path& shot) {
    long width = 0, height = 0;
    const std::string out = first_line("identify -format '%w %h' " + quoted(shot.string()) + " 2>/dev/null");
    return std::sscanf(out.c_str(), "%ld %ld", &width, &height) == 2 ? width * height : 0;
  }

  static int colours(const fs::path& shot) {
    const std::string out = first_line("identify -format %k " + quoted(shot.string()) + " 2>/dev/null");
    try {
      return std::stoi(out);
    } catch (...) {
      return 0;
    }
  }

  // Waits until the window shows a picture that `wanted` takes and holds
  // still; returns that capture.
  fs::path settled_when(const std::string& window, const std::function<bool(const fs::path&)>& wanted) {
    fs::path last = capture(window);
    int still = 0;
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      usleep(150 * 1000);
      fs::path now = capture(window);
      still = wanted(now) && difference(last, now) == 0 && colours(now) > 16 ? still + 1 : 0;
      if (still == 2) return now;
      last = now;
    }
    ADD_FAILURE() << "window " << window << " never settled";
    return last;
  }

  // Waits until the window shows something other than `before` (any capture
  // when none is given) and holds still; returns that capture.
  fs::path settled(const std::string& window, const std::optional<fs::path>& before = std::nullopt) {
    return settled_when(window, [&](const fs::path& now) { return !before || difference(*before, now) > 0; });
  }

  // How many times the program's log says that the window's page took
  // keys on `screen` ("lock": its unlock form, focused; "vault").
  std::size_t ready_count(const std::string& window, const std::string& screen) {
    const std::string log = pemberdax::testing::read_file(dir_->path() / "program.log");
    const std::string line = "the " + window + " window's page is ready on its " + screen + " screen\n";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
  }
  // Until it has said so `times` times in all: a page loaded afresh takes
  // keys from then on, whatever a frame of its start looks like.
  bool ready(const std::string& window, const std::string& screen, std::size_t times) {
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      if (ready_count(window, screen) >= times) return true;
      usleep(20 * 1000);
    }
    return false;
  }

  void keys(const std::string& window, const std::string& names) {
    run_filter("xdotool windowfocus --sync " + window + " key --clearmodifiers " + names, "");
  }

  // Every test types through this: `text` into the field of the window's
  // page that has the keyboard focus (once a field has it, other than
  // `not_in`), until that field holds exactly `text`, read back as a screen
  // reader reads it (a password field: as many characters). On a busy
  // machine xdotool's keys can come twice (a release that comes late makes
  // the X server repeat the key) or go astray: what arrived wrong is
  // selected and typed again. Gives the field's place, for `not_in`.
  std::string type(const std::string& window, std::string_view text, const std::string& not_in = "") {
    const auto field_now = [&] {
      auto f = focused_field(pid_);
      return f && f->place != not_in ? f : std::nullopt;
    };
    std::optional<FocusedField> field;
    for (const auto started = std::chrono::steady_clock::now(); !field && within_wait(started); usleep(100 * 1000))
      field = field_now();
    if (!field) {
      ADD_FAILURE() << "no text field of the page took the focus";
      return "";
    }
    const long wanted = static_cast<long>(utf8_length(text));
    // A page may give a field a new object on the bus as it redraws it: a
    // field of the same name in the same page (its process's bus) is the same.
    const auto page_of = [](const std::string& place) { return place.substr(0, place.rfind(':')); };
    const auto same_field = [&](const FocusedField& f) {
      return f.place == field->place || (page_of(f.place) == page_of(field->place) && f.name == field->name);
    };
    const auto holds = [&](const FocusedField& f) {
      return same_field(f) && (f.password ? f.length == wanted : f.text == text);
    };
    const auto same = [](const std::optional<FocusedField>& a, const std::optional<FocusedField>& b) {
      return a.has_value() == b.has_value() &&
             (!a || (a->place == b->place && a->length == b->length && a->text == b->text));
    };
    std::string seen;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      if (attempt > 1) {
        std::printf("typing into \"%s\" again: it held %s\n", field->name.c_str(), seen.c_str());
        keys(window, "ctrl+a");  // what is typed next replaces it
      }
      run_filter("xdotool windowfocus --sync " + window + " type --delay 20 " + quoted(std::string(text)), "");
      // The page takes keys at its own pace: a field that stays as it is
      // for a while, and not as typed, is typed again (longer each time).
      std::optional<FocusedField> last = focused_field(pid_);
      auto still_since = std::chrono::steady_clock::now();
      for (const auto started = still_since; within_wait(started); usleep(100 * 1000)) {
        if (last && holds(*last)) return field->place;
        auto now = focused_field(pid_);
        const auto at = std::chrono::steady_clock::now();
        if (!same(now, last)) {
          last = std::move(now);
          still_since = at;
        } else if (at - still_since > std::chrono::seconds(5 * attempt)) {
          break;
        }
      }
      seen = !last                ? std::string("no focused field")
             : !same_field(*last) ? "the focus in \"" + last->name + "\" at " + last->place + ", not at " + field->place
             : last->password     ? std::to_string(last->length) + " of " + std::to_string(wanted) + " characters"
                                  : "\"" + last->text + "\"";
    }
    ADD_FAILURE() << "\"" << field->name << "\" never held what was typed: it held " << seen;
    return field->place;
  }
  // The window's place and size, as the X server has them.
  std::string geometry(const std::string& window) {
    const auto lines = run_filter("xdotool getwindowgeometry " + window, "");
    std::string out;
    for (std::size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  void keep(const fs::path& shot, const std::string& name) {
    fs::copy_file(shot, shots_ / (name + ".png"), fs::copy_options::overwrite_existing);
  }
  // A first start with the vault on this computer and no account in the
  // page's storage: the window opens on that vault's lock screen.
  fs::path to_local_lock_screen(const std::string& window) {
    EXPECT_TRUE(ready("main", "lock", 1)) << pemberdax::testing::read_file(dir_->path() / "program.log");
    return settled(window);
  }

  std::string program_log() { return pemberdax::testing::read_file(dir_->path() / "program.log"); }

  // A first start, on the lock screen of the vault on this computer; the
  // main window's id.
  std::string start_on_local_lock_screen() {
    start();
    const std::string main = visible_window();
    EXPECT_FALSE(main.empty()) << program_log();
    EXPECT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
    if (!main.empty()) to_local_lock_screen(main);
    return main;
  }

  // Both secrets typed into the window's unlock form, and sent.
  void unlock_by_keyboard(const std::string& window) {
    const std::string password = type(window, kPassword);
    keys(window, "Tab Tab");  // past the password's show button
    type(window, kSecretKey, password);
    keys(window, "Return");
  }

  // Locks the open vault through the bridge and waits until the lock has
  // taken: the status says so, every page of the open vault has ended and
  // the renewed page takes keys on its lock screen. Then counts each needle
  // in the program and every process it started.
  void lock_and_scan(const std::vector<pemberdax::testing::Needle>& needles, std::vector<std::size_t>& counts,
                     std::size_t& processes);

  std::optional<pemberdax::testing::TempDir> dir_;
  fs::path data_, shots_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int captures_ = 0;
  std::vector<std::pair<std::string, std::string>> extra_env_;  // for the program, beside the fixture's own
};

TEST_F(RealProgram, ALocalVaultOpensFromTheUnlockWindowAndFromTheMainWindow) {
  start();
  const std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");

  // First start: the lock screen of the vault already on this computer
  // (the unlock below types into its password field, where the focus starts).
  const fs::path lock_screen = to_local_lock_screen(main);
  keep(lock_screen, "frontend-local-lock");

  // The extension asks for attention while the vault is locked: the unlock
  // window comes up for the local vault, asking for both secrets.
  bridge("POST", "/extension/focus");
  const std::string unlock = visible_window(main);
  ASSERT_FALSE(unlock.empty());
  keep(settled(unlock), "frontend-local-unlock-window");
  unlock_by_keyboard(unlock);
  EXPECT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");

  // Asked for attention again, now open: the main window is shown and
  // follows the unlock made elsewhere.
  bridge("POST", "/extension/focus");
  const std::string shown = visible_window(unlock);
  ASSERT_EQ(shown, main);
  const fs::path workspace = settled(main, lock_screen);
  keep(workspace, "frontend-local-workspace");

  // Locked through the bridge, the main window's page starts afresh on its
  // lock screen, the one it showed first, and opens the vault again.
  const std::size_t locks = ready_count("main", "lock");
  EXPECT_EQ(bridge("POST", "/lock", true), R"({"ok":true})");
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
  ASSERT_TRUE(ready("main", "lock", locks + 1)) << "the page loaded afresh never took keys on its lock screen"
                                                << "; the program's log:\n"
                                                << program_log();
  keep(settled(main), "frontend-local-locked-again");
  unlock_by_keyboard(main);
  EXPECT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
}

// What the web view keeps of the page (its storage, its cache) is the
// person's alone, folders 0700 and files 0600, as the program's other files:
// what an earlier run left readable to others is made private at the start,
// and what WebKit writes from then on is private as it is made. A link in
// the folders is not followed.
TEST_F(RealProgram, WhatTheWebViewKeepsIsThePersonsAlone) {
  const fs::path root = dir_->path();
  const auto mode_of = [](const fs::file_status& status) {
    std::ostringstream octal;
    octal << std::oct << static_cast<unsigned>(status.permissions() & fs::perms::mask);
    return octal.str();
  };
  const fs::path data = root / "xdg/data/com.pemberdax.app", cache = root / "xdg/cache/com.pemberdax.app";
  const fs::path earlier = data / "webview/earlier";
  fs::create_directories(earlier);
  std::ofstream(earlier / "kept.db") << "an earlier run's page data";
  const fs::path outside = root / "not-the-programs";
  std::ofstream(outside) << "someone else's file";
  fs::create_symlink(outside, earlier / "link");
  for (const fs::path& folder : {data, data / "webview", earlier}) fs::permissions(folder, fs::perms(0755));
  for (const fs::path& file : {earlier / "kept.db", outside}) fs::permissions(file, fs::perms(0644));

  start();
  const std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(root / "program.log");
  to_local_lock_screen(main);
  unlock_by_keyboard(main);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
  ASSERT_TRUE(ready("main", "vault", 1));

  // The page's storage as WebKit writes it, while the program runs and once it has ended.
  const auto page_storage = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data / "webview", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".localstorage") return true;
    return false;
  };
  for (const auto started = std::chrono::steady_clock::now(); within_wait(started) && !page_storage();)
    usleep(100 * 1000);
  if (!page_storage()) {
    std::string seen;
    for (const fs::path& top : {data, cache})
      for (fs::recursive_directory_iterator it(top), end; it != end; ++it) seen += it->path().string() + "\n";
    FAIL() << "the page stored nothing; there are:\n" << seen;
  }
  const auto check = [&](const char* when) {
    std::size_t folders = 0, files = 0;
    for (const fs::path& top : {data, cache}) {
      ASSERT_EQ(mode_of(fs::status(top)), "700") << when << ": " << top;
      for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
        const fs::file_status own = it->symlink_status();
        if (fs::is_directory(own)) {
          ++folders;
          EXPECT_EQ(mode_of(own), "700") << when << ": " << it->path();
        } else if (fs::is_regular_file(own)) {
          ++files;
          EXPECT_EQ(mode_of(own), "600") << when << ": " << it->path();
        }
      }
    }
    // The storage, the cache and the earlier run's file are all there to be looked at.
    EXPECT_GE(folders, 6u) << when;
    EXPECT_GE(files, 4u) << when;
  };
  check("while it runs");
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  check("after it ended");
  EXPECT_EQ(mode_of(fs::status(outside)), "644") << "a link's target was changed";
  EXPECT_TRUE(fs::is_symlink(earlier / "link"));
}

// Woken by the extension, the program makes only the unlock window; the
// vault is opened there, and the main window made afterwards loads its page
// while the vault is open, when the unlock's event has come and gone, as for
// a page loaded afresh while the vault is opened elsewhere: the page asks,
// and shows the open vault, not a lock screen over it. The unlock window
// offers its form only for an account the pages remember, so a first start
// opens the vault once from the main window.
TEST_F(RealProgram, AMainWindowMadeWhileTheVaultIsOpenShowsIt) {
  start();
  std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  to_local_lock_screen(main);
  unlock_by_keyboard(main);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
  ASSERT_TRUE(ready("main", "vault", 1));
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);

  start("--extension-wake");
  const std::string unlock = visible_window();
  ASSERT_FALSE(unlock.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  ASSERT_TRUE(ready("unlock", "lock", 1)) << pemberdax::testing::read_file(dir_->path() / "program.log");
  unlock_by_keyboard(unlock);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");

  bridge("POST", "/extension/focus");
  main = visible_window(unlock);
  ASSERT_FALSE(main.empty());
  for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
    if (ready_count("main", "lock") + ready_count("main", "vault") > 0) break;
    usleep(20 * 1000);
  }
  EXPECT_EQ(ready_count("main", "lock"), 0u) << "the new page showed a lock screen over the open vault";
  EXPECT_EQ(ready_count("main", "vault"), 1u);
  keep(settled(main), "frontend-main-made-while-open");
}

// The tray's menu as the status-notifier protocol hands it to a panel: the
// menu that the program with `pid` exports on the session bus, with the
// item properties named, put through `filter`; empty when none answers.
// (The program's other connections may not answer at all.)
std::string tray_menu(pid_t pid, const std::string& properties, const std::string& filter) {
  const std::string bus = "--session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus ";
  const std::string script =
      "for n in $(gdbus call " + bus +
      "--method org.freedesktop.DBus.ListNames | grep -o \"':1\\.[0-9]*'\" | "
      "tr -d \"'\"); do [ \"$(gdbus call " +
      bus +
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID $n "
      "2>/dev/null)\" = '(uint32 " +
      std::to_string(pid) +
      ",)' ] && "
      "gdbus call --session -t 2 --dest $n --object-path /org/ayatana/NotificationItem/pemberdax/Menu "
      "--method com.canonical.dbusmenu.GetLayout -- 0 -1 \"" +
      properties + "\" 2>/dev/null | " + filter + "; done | grep . | head -1";
  return first_line("(" + script + ")");  // the filter's input goes to the group, not to `head`
}

// The menu's labels, joined by "|".
std::string tray_labels(pid_t pid) {
  return tray_menu(pid, "['label']",
                   "grep -o \"'label': <'[^']*'>\" | sed \"s/'label': <'\\(.*\\)'>/\\1/\" | "
                   "grep -v '^Label Empty$' | paste -sd '|'");
}

// Whether the lock item can be chosen: "no" when the menu marks it
// disabled, "yes" when it is there without that mark.
std::string tray_lock_enabled(pid_t pid) {
  return tray_menu(pid, "['label', 'enabled']",
                   "grep -o \"{[^{}]*'label': <'\\(Lock vault\\|Bloquear cofre\\)'>[^{}]*}\" | "
                   "sed \"/'enabled': <false>/{s/.*/no/;b};s/.*/yes/\"");
}

// Until `look` gives `expected`, for a minute and a half at most (a look
// may take seconds); what it gave last.
std::string wait_tray(pid_t pid, const std::string& expected, std::string (*look)(pid_t) = tray_labels) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string shown = look(pid);
  while (shown != expected && std::chrono::steady_clock::now() < until) {
    usleep(100 * 1000);
    shown = look(pid);
  }
  return shown;
}

constexpr const char* kTrayEnglish = "Open Pemberdax|Lock vault|Start with the system|Quit";
constexpr const char* kTrayPortuguese = "Abrir Pemberdax|Bloquear cofre|Iniciar com o sistema|Sair";

TEST_F(RealProgram, TheTrayMenuSpeaksTheLanguageChosenInThePageFromTheNextStartOn) {
  start();
  const std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
  // The page's first language; nothing is open to lock yet.
  EXPECT_EQ(wait_tray(pid_, kTrayEnglish), kTrayEnglish);
  EXPECT_EQ(wait_tray(pid_, "no", tray_lock_enabled), "no");

  // To the vault on this computer, open it, and switch the language in the
  // settings, by keyboard.
  fs::path shot = to_local_lock_screen(main);
  unlock_by_keyboard(main);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
  EXPECT_EQ(wait_tray(pid_, "yes", tray_lock_enabled), "yes");
  // The keys below go to the standby that took the window over from the
  // page the secrets were typed into, once it shows the vault.
  ASSERT_TRUE(ready("main", "vault", 1)) << "the window never showed the vault";
  shot = settled(main, shot);
  // From the search box back to the settings button, then its last tab
  // and that tab's first control, the language.
  keys(main, "shift+Tab shift+Tab shift+Tab shift+Tab Return");
  shot = settled(main, shot);
  keys(main, "End");
  shot = settled(main, shot);
  keys(main, "Tab Down");
  keep(settled(main, shot), "frontend-settings-portuguese");
  EXPECT_EQ(wait_tray(pid_, kTrayPortuguese), kTrayPortuguese);

  // Started again, the tray follows the stored choice without any input.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  start();
  ASSERT_FALSE(visible_window().empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  EXPECT_EQ(wait_tray(pid_, kTrayPortuguese), kTrayPortuguese);
}

// Every process the program started, and theirs: the web engine's web and
// network processes (agent commands have ended by the time it is asked).
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> found{root};
  for (std::size_t at = 0; at < found.size(); ++at) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the name may hold spaces, so read after its ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == found[at])
        found.push_back(std::stoi(name));
    }
  }
  found.erase(found.begin());
  return found;
}

// Whether `pid` still runs: there, and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The copies of each needle in all of those processes together.
std::vector<std::size_t> count_in_processes(const std::vector<pemberdax::testing::Needle>& needles,
                                            const std::vector<pid_t>& pids, std::vector<std::string>* where = nullptr) {
  std::vector<std::size_t> total(needles.size(), 0);
  for (pid_t pid : pids) {
    const auto counts = pemberdax::testing::count_in_memory(needles, pid, where);
    // One that ended since it was listed (or is a zombie) holds no memory;
    // a running one that cannot be read still counts as a failure.
    if (!counts.empty() && counts[0] == static_cast<std::size_t>(-1) && !running(pid)) continue;
    for (std::size_t i = 0; i < counts.size(); ++i) total[i] += counts[i];
  }
  return total;
}

bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid) + "/stat"); }

// Until none of `pids` runs any more, for a minute at most.
bool wait_gone(const std::vector<pid_t>& pids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (std::none_of(pids.begin(), pids.end(), alive)) return true;
    usleep(50 * 1000);
  }
  return false;
}

std::string comm_of(pid_t pid) { return first_line("cat /proc/" + std::to_string(pid) + "/comm 2>/dev/null"); }

std::string core_limit_of(pid_t pid) {
  return first_line("grep '^Max core file size' /proc/" + std::to_string(pid) + "/limits 2>/dev/null");
}

// The web processes of the program's pages.
std::vector<pid_t> web_processes_of(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t p : descendants_of(program))
    if (comm_of(p).starts_with("WebKitWebProces")) out.push_back(p);
  return out;
}

void RealProgram::lock_and_scan(const std::vector<pemberdax::testing::Needle>& needles,
                                std::vector<std::size_t>& counts, std::size_t& processes) {
  const std::vector<pid_t> open_pages = web_processes_of(pid_);
  // (A page renewed after the unlock draws its lock screen a moment before
  // it has the vault: only a word said after the lock counts.)
  const std::size_t locks = ready_count("main", "lock");
  EXPECT_EQ(bridge("POST", "/lock", true), R"({"ok":true})");
  const auto locked = [&] { return bridge("GET", "/status").find(R"("unlocked":false)") != std::string::npos; };
  for (const auto started = std::chrono::steady_clock::now(); !locked() && within_wait(started);) usleep(100 * 1000);
  ASSERT_TRUE(locked()) << bridge("GET", "/status");
  ASSERT_TRUE(wait_gone(open_pages)) << "the web processes of the open vault still run";
  if (!ready("main", "lock", locks + 1)) {
    keep(capture(visible_window()), "frontend-renewed-page-not-ready");
    FAIL() << "the renewed page never took keys on its lock screen (what it shows: "
              "frontend-renewed-page-not-ready.png); the program's log:\n"
           << program_log();
  }

  std::vector<std::string> where;
  std::vector<pid_t> all = descendants_of(pid_);
  processes = all.size();
  all.push_back(pid_);
  counts = count_in_processes(needles, all, &where);
  for (const std::string& w : where) std::printf("  found %s\n", w.c_str());
}

// Until one of `pids` has ended, for a minute at most.
bool wait_one_gone(const std::vector<pid_t>& pids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (!std::all_of(pids.begin(), pids.end(), alive)) return true;
    usleep(50 * 1000);
  }
  return false;
}

// The attack of reading the program's memory once it is locked: the master
// password typed into the page, entry passwords the page was shown (long
// ones on the heap, short ones inside string objects), the same passwords
// handed to the extension by the bridge and to an agent's run, and a
// variable's value. The program's own process is read, and every process it
// started: the web process keeps the page's script values, and is ended at
// the lock. The web engine in the program copies whatever crosses to the
// page into buffers of its own; here it takes them from the C library,
// which keeps freed memory as it was, so a copy is found whether or not the
// engine's own allocator would have handed its pages back in time.
constexpr std::string_view kLongPassword = "Orchard-ladder-9471-tidepool";
constexpr std::string_view kShortPassword = "Fig7-mast-22";
constexpr std::string_view kVariableValue = "env-quartz-5518-meadow";
// A trusted agent, as an earlier run left it: its requests run at once.
constexpr std::string_view kAgentId = "6f1c2a4e-9b7d-4c3a-8e21-5d0b7f9a1c34";
constexpr std::string_view kAgentToken = "3b9e41c07d5a2f68e1c4b7093d6a5f2e8c1b4a7d9e0f3c6b2a5d8e1f4c7b0a93";

TEST_F(RealProgram, NoSecretStaysInTheProgramsMemoryAfterLock) {
  {
    // Entries and an environment, committed before the program starts.
    pemberdax::app::RecordingEventSink events;
    NoStoredSecrets secrets;
    pemberdax::session::Session session(pemberdax::session::SessionServices{.events = events, .secrets = secrets});
    ASSERT_TRUE(
        pemberdax::session::unlock_vault_cmd(session, data_ / "vault.db", "local@pemberdax", kPassword, kSecretKey));
    auto g = session.lock();
    ASSERT_TRUE(g);
    auto committed = pemberdax::session::commit_change(*g, [](pemberdax::model::Vault& v) -> pemberdax::Result<void> {
      for (int i = 0; i < 40; ++i) {
        v.entries.push_back(pemberdax::storage::new_vault_entry(
            "Site " + std::to_string(i), std::string("user"), std::string(i % 2 ? kShortPassword : kLongPassword),
            std::string("https://example.com"), std::nullopt, "Login"));
      }
      const auto owner = pemberdax::model::EnvironmentAccess::owner();
      const std::string id = PDX_TRY(pemberdax::model::create_environment(v, owner, "Staging"));
      return pemberdax::model::set_environment_variable(v, owner, id, "API_TOKEN",
                                                        pemberdax::SecretString(kVariableValue), true);
    });
    ASSERT_TRUE(committed) << committed.error().message();
  }
  std::ofstream(data_ / "agents-registry.json")
      << R"([{"agent_id":")" << kAgentId << R"(","agent_name":"Deploy helper","agent_token":")" << kAgentToken
      << R"(","approved_at":1767225600}])";
  std::ofstream(data_ / "trusted-agents.json") << R"([")" << kAgentId << R"("])";

  extra_env_ = {{"Malloc", "1"}, {"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1000000000"}};
  start();
  const std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
  const fs::path lock_screen = to_local_lock_screen(main);
  const std::string placed = geometry(main);
  // The main window's page is one of these; the unlock window's may be another.
  const std::vector<pid_t> typed_into = web_processes_of(pid_);
  ASSERT_FALSE(typed_into.empty());
  unlock_by_keyboard(main);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
  // The page the secrets were typed into ends at the unlock; the standby
  // that shows the vault in its place never had them.
  ASSERT_TRUE(wait_one_gone(typed_into)) << "the page the secrets were typed into still runs";
  ASSERT_TRUE(ready("main", "vault", 1)) << "the window never showed the vault";
  // The standby drew no lock screen: the only such word was the first page's.
  EXPECT_EQ(ready_count("main", "lock"), 1u);
  // The program's own clock at each step of the unlock, for the record.
  for (const std::string& line : run_filter("grep '^\\[' " + quoted((dir_->path() / "program.log").string()), ""))
    std::printf("  %s\n", line.c_str());
  const fs::path workspace = settled(main, lock_screen);
  keep(workspace, "frontend-secrets-workspace");
  // The standby took the old page's place in the same window.
  EXPECT_EQ(geometry(main), placed);
  EXPECT_EQ(first_line("xdotool getwindowname " + main), "Pemberdax");

  // The extension looks up the site's logins with the bridge token: every
  // password comes back.
  const std::string logins = bridge("GET", "/entries?origin=https%3A%2F%2Fexample.com", true);
  EXPECT_NE(logins.find(kShortPassword), std::string::npos) << logins.substr(0, 200);
  EXPECT_NE(logins.find(kLongPassword), std::string::npos);
  // The trusted agent's request runs at once with a short password in its
  // environment, by the entry and by a reference; the output is redacted.
  const std::string filed =
      bridge_as("POST", "/agent/request", std::string(kAgentToken),
                R"({"agent_id":")" + std::string(kAgentId) +
                    R"(","command":"printenv","args":["QUARN_PASSWORD","DB_PASSWORD"],)"
                    R"("entry_ref":"Site 1","extra_env":{"DB_PASSWORD":"quarn://personal/Site%203"}})");
  const auto id_at = filed.find(R"("request_id":")");
  ASSERT_NE(id_at, std::string::npos) << filed;
  const std::string request_id = filed.substr(id_at + 14, filed.find('"', id_at + 14) - id_at - 14);
  const std::string run = bridge_as("GET", "/agent/request/" + request_id + "/status", std::string(kAgentToken));
  EXPECT_NE(run.find("finished"), std::string::npos) << run;
  EXPECT_NE(run.find("[REDACTED]\\n[REDACTED]"), std::string::npos) << run;
  EXPECT_EQ(run.find(kShortPassword), std::string::npos) << run;

  // The extension tries to open the vault with the master password; a vault
  // kept only on this computer is not opened that way, but the body was read.
  const std::string refused = bridge_as("POST", "/unlock", pemberdax::testing::read_file(data_ / "bridge-token"),
                                        R"({"password":")" + std::string(kPassword) + R"("})");
  EXPECT_TRUE(refused.starts_with(R"({"error":)")) << refused;

  const std::string_view secrets[] = {kPassword, kSecretKey, kLongPassword, kShortPassword, kVariableValue};
  std::vector<pemberdax::testing::Needle> needles;
  for (const std::string_view& s : secrets) needles.push_back(pemberdax::testing::needle(s));
  const char* kinds[] = {"master password", "Secret Key", "long entry password", "short entry password",
                         "environment value"};

  // The scan sees what is there: while the vault is open the program holds
  // the records, the page shows them, and this test's own memory holds what
  // was typed.
  const auto open = pemberdax::testing::count_in_memory(needles, pid_);
  const std::vector<pid_t> engine = descendants_of(pid_);
  const auto page_open = count_in_processes(needles, engine);
  const auto own = pemberdax::testing::count_in_memory(needles);
  std::printf("web engine copies while open: long entry password %zu, master password %zu, Secret Key %zu\n",
              page_open[2], page_open[0], page_open[1]);
  EXPECT_GE(page_open[2], 1u) << "the scan of the web engine's processes found nothing to find";
  // The page the secrets were typed into has ended.
  EXPECT_EQ(page_open[0], 0u) << "master password";
  EXPECT_EQ(page_open[1], 0u) << "Secret Key";
  std::printf("program copies while open: long entry password %zu, short entry password %zu, environment value %zu\n",
              open[2], open[3], open[4]);
  for (std::size_t i = 2; i < needles.size(); ++i) {
    EXPECT_GE(open[i], 1u) << kinds[i];
    EXPECT_NE(open[i], static_cast<std::size_t>(-1)) << kinds[i];
  }
  for (std::size_t i = 0; i < needles.size(); ++i) EXPECT_GE(own[i], 1u) << kinds[i];

  // Locked through the bridge; the page hears of it and shows its lock
  // screen again.
  std::vector<std::size_t> counts;
  std::size_t processes = 0;
  ASSERT_NO_FATAL_FAILURE(lock_and_scan(needles, counts, processes));
  EXPECT_EQ(bridge("GET", "/status"), kLocked);
  std::printf(
      "copies after lock in the program and its %zu processes: master password %zu, Secret Key %zu, long entry "
      "password %zu, short entry "
      "password %zu, environment value %zu\n",
      processes, counts[0], counts[1], counts[2], counts[3], counts[4]);
  // Calls and replies crossed the engine sealed, and the key went with the
  // lock: what the engine kept of them opens to nothing.
  for (std::size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(counts[i], 0u) << kinds[i];
}

// The Recovery Kit journey of a new vault kept on this computer: the page
// makes the vault, its kit is downloaded through the save dialog, the vault
// opens and is locked. The program and every process it started then hold
// no copy of the master password, the Secret Key or the kit's line with it.
// The scan sees the Secret Key where it is meanwhile: on the page showing it.
TEST_F(RealProgram, TheRecoveryKitJourneyLeavesNoSecretInTheProgramsMemory) {
  for (const char* made : {"vault.db", "vault.db.lock"}) fs::remove(data_ / made);
  extra_env_ = {{"Malloc", "1"}, {"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1000000000"}};
  start();
  const std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
  // The first screen's first control: "Use without an account".
  fs::path shot = settled(main);
  keys(main, "Tab Return");
  shot = settled(main, shot);
  const std::string password = type(main, kPassword);
  keys(main, "Tab Tab");  // past the password's show button
  type(main, kPassword, password);
  keys(main, "Return");
  // The Secret Key step starts on its first control, the key's "Copy";
  // "Download Recovery Kit" is next.
  shot = settled(main, shot);
  keep(shot, "frontend-kit-secret-key");
  keys(main, "Tab Return");
  std::string dialog;
  for (const auto started = std::chrono::steady_clock::now(); dialog.empty() && within_wait(started);) {
    const auto found = run_filter("xdotool search --onlyvisible --name '^Save Recovery Kit$' 2>/dev/null", "");
    if (!found.empty())
      dialog = found.front();
    else
      usleep(100 * 1000);
  }
  ASSERT_FALSE(dialog.empty()) << "no save dialog";
  keep(settled(dialog), "frontend-kit-save-dialog");
  keys(dialog, "Return");  // the proposed name, in the home folder
  const fs::path kit = dir_->path() / "pemberdax-recovery-kit-local.html";
  for (const auto started = std::chrono::steady_clock::now(); !fs::exists(kit) && within_wait(started);)
    usleep(100 * 1000);
  const std::string page = pemberdax::testing::read_file(kit);
  const std::string_view kOpenKey = "<dt>Secret Key</dt><dd>";
  const auto at = page.find(kOpenKey);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string secret_key = page.substr(at + kOpenKey.size(), page.find("</dd>", at) - at - kOpenKey.size());
  ASSERT_EQ(secret_key.size(), 47u) << secret_key;
  const std::string key_line = std::string(kOpenKey) + secret_key + "</dd>";
  const std::string_view texts[] = {kPassword, secret_key, key_line};
  std::vector<pemberdax::testing::Needle> needles;
  for (const std::string_view& t : texts) needles.push_back(pemberdax::testing::needle(t));
  const char* kinds[] = {"master password", "Secret Key", "the kit's Secret Key line"};

  // The scan sees what is there: the page shows the Secret Key, and this
  // test holds the kit.
  const auto page_shows = count_in_processes(needles, web_processes_of(pid_));
  std::printf("web engine copies while the Secret Key shows: %zu\n", page_shows[1]);
  EXPECT_GE(page_shows[1], 1u) << "the scan of the page found nothing to find";
  const auto own = pemberdax::testing::count_in_memory(needles);
  for (std::size_t i = 1; i < needles.size(); ++i) EXPECT_GE(own[i], 1u) << kinds[i];

  // Saved, and made: the vault opens.
  keys(main, "Tab space Return");
  for (const auto started = std::chrono::steady_clock::now();
       bridge("GET", "/status").find(R"("unlocked":true)") == std::string::npos && within_wait(started);)
    usleep(100 * 1000);
  ASSERT_NE(bridge("GET", "/status").find(R"("unlocked":true)"), std::string::npos) << bridge("GET", "/status");
  keep(settled(main, shot), "frontend-kit-vault-made");

  // Locked through the bridge: every page of the open vault ends. (Whether
  // the status names the new vault's account is not this test's.)
  std::vector<std::size_t> counts;
  std::size_t processes = 0;
  ASSERT_NO_FATAL_FAILURE(lock_and_scan(needles, counts, processes));
  std::printf(
      "copies after the Recovery Kit and the lock in the program and its %zu processes: master password %zu, Secret "
      "Key %zu, kit line %zu\n",
      processes, counts[0], counts[1], counts[2]);
  for (std::size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(counts[i], 0u) << kinds[i];
}

// The program's clock, as its log gives it (CLOCK_MONOTONIC, in ms).
long long clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The program's clock on the `nth` line (from 1) of its log that holds
// `what`; -1 while there is none.
long long logged_at(const std::string& log, std::string_view what, std::size_t nth = 1) {
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    if (++n < nth) continue;
    const auto begins = log.rfind('\n', at);
    long long ms = -1;
    std::sscanf(log.c_str() + (begins == std::string::npos ? 0 : begins + 1), "[%lld ms]", &ms);
    return ms;
  }
  return -1;
}

std::size_t logged_count(const std::string& log, std::string_view what) {
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// When the process started, in clock ticks since boot (0 when it is gone).
unsigned long long started_at(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // state is field 3 of stat; starttime is field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

// The web process that started last: a standby's, once it is coming in.
pid_t youngest_web_process(pid_t program) {
  pid_t youngest = -1;
  unsigned long long when = 0;
  for (pid_t p : web_processes_of(program)) {
    if (const auto t = started_at(p); t >= when) {
      when = t;
      youngest = p;
    }
  }
  return youngest;
}

// Logged when a standby's web process has started and its page comes in (a
// web process ended while it starts takes the program with it: the
// engine's own rule).
constexpr std::string_view kStandbyComingIn = "the main window's standby page is coming in\n";
constexpr std::string_view kOpenedFromAPage = "the vault is opened from a page\n";

// While the vault is locked a standby loads behind the lock screen; the page
// the secrets are typed into ends at the unlock, and the standby shows the
// vault in its place. Whatever happens to the standby, no page that had the
// secrets typed into it outlives the unlock by more than a moment, and the
// window ends up showing the vault in a page that takes keys: a standby that
// crashes before the unlock; one held still through it (it comes forward all
// the same, and the old page ends without waiting for it); a lock while it
// is held still (every page of the open vault ends); one that crashes during
// the hand-over (the old page is loaded afresh where it is, or the standby,
// already in front, comes back as any crashed page does).
TEST_F(RealProgram, WhateverBecomesOfTheStandbyNoPageOfTheSecretsOutlivesTheUnlock) {
  const std::string main = start_on_local_lock_screen();
  ASSERT_FALSE(main.empty());
  const auto log = [&] { return program_log(); };
  // The `nth` standby's web process, once it is coming in.
  const auto standby_process = [&](std::size_t nth) -> pid_t {
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      if (logged_count(log(), kStandbyComingIn) >= nth) return youngest_web_process(pid_);
      usleep(20 * 1000);
    }
    return -1;
  };
  // Locked through the bridge, back on the lock screen, with a new standby
  // coming in behind it; that standby's process.
  const auto lock_again = [&]() -> pid_t {
    const std::size_t locks = ready_count("main", "lock");
    const std::size_t standbys = logged_count(log(), kStandbyComingIn);
    EXPECT_EQ(bridge("POST", "/lock", true), R"({"ok":true})");
    EXPECT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
    EXPECT_TRUE(ready("main", "lock", locks + 1)) << log();
    settled(main);
    return standby_process(standbys + 1);
  };
  // Until the log says that the `nth` unlock answered.
  const auto opened = [&](std::size_t nth) {
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      if (logged_count(log(), kOpenedFromAPage) >= nth) return true;
      usleep(10 * 1000);
    }
    return false;
  };
  // The web processes but the standby's: the pages typed into.
  const auto pages_but = [&](pid_t standby) {
    std::vector<pid_t> pages = web_processes_of(pid_);
    pages.erase(std::remove(pages.begin(), pages.end(), standby), pages.end());
    return pages;
  };

  // 1. The standby crashes while the lock screen shows: the unlock opens
  // the vault all the same, and the page typed into ends.
  pid_t standby = standby_process(1);
  ASSERT_GT(standby, 0) << log();
  kill(standby, SIGABRT);
  ASSERT_TRUE(wait_gone({standby}));
  for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
    if (log().find("the main window's standby page ended (crash)") != std::string::npos) break;
    usleep(20 * 1000);
  }
  std::vector<pid_t> typed_into = web_processes_of(pid_);
  unlock_by_keyboard(main);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
  ASSERT_TRUE(ready("main", "vault", 1)) << log();
  EXPECT_TRUE(wait_one_gone(typed_into)) << "the page the secrets were typed into still runs";

  // 2. Held still through the unlock: it comes forward by the deadline, and
  // the page typed into ends while the standby is still held.
  standby = lock_again();
  ASSERT_GT(standby, 0) << log();
  typed_into = pages_but(standby);
  kill(standby, SIGSTOP);
  unlock_by_keyboard(main);
  ASSERT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
  EXPECT_TRUE(wait_one_gone(typed_into)) << "the page typed into waited for a standby held still";
  EXPECT_TRUE(running(standby));
  kill(standby, SIGCONT);
  ASSERT_TRUE(ready("main", "vault", 2)) << log();
  keep(settled(main), "frontend-standby-held-still");

  // 3. A lock while the standby is held still in the hand-over: every page
  // of the open vault ends, and the window comes back on its lock screen.
  standby = lock_again();
  ASSERT_GT(standby, 0) << log();
  kill(standby, SIGSTOP);
  unlock_by_keyboard(main);
  ASSERT_TRUE(opened(3)) << log();
  const std::vector<pid_t> open = web_processes_of(pid_);
  const std::size_t locks = ready_count("main", "lock");
  const std::size_t standbys = logged_count(log(), kStandbyComingIn);
  EXPECT_EQ(bridge("POST", "/lock", true), R"({"ok":true})");
  kill(standby, SIGCONT);
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
  EXPECT_TRUE(wait_gone(open)) << "a page of the open vault outlived the lock";
  ASSERT_TRUE(ready("main", "lock", locks + 1)) << log();
  settled(main);

  // 4. The standby crashes during the hand-over: the window shows the vault
  // in a page that never had the secrets.
  standby = standby_process(standbys + 1);
  ASSERT_GT(standby, 0) << log();
  typed_into = pages_but(standby);
  const std::size_t shown = ready_count("main", "vault");
  kill(standby, SIGSTOP);
  unlock_by_keyboard(main);
  ASSERT_TRUE(opened(4)) << log();
  kill(standby, SIGABRT);
  kill(standby, SIGCONT);
  ASSERT_TRUE(wait_gone({standby}));
  ASSERT_TRUE(ready("main", "vault", shown + 1)) << log();
  EXPECT_TRUE(wait_one_gone(typed_into)) << "the page the secrets were typed into still runs";
  keep(settled(main), "frontend-standby-crashed-in-hand-over");
  // The window's page takes keys: locked and opened again.
  lock_again();
  unlock_by_keyboard(main);
  EXPECT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");
}

// How many rounds of five unlocks the test below makes
// (PEMBERDAX_UNLOCK_ROUNDS; one by default).
int unlock_rounds() {
  const char* told = std::getenv("PEMBERDAX_UNLOCK_ROUNDS");
  const int rounds = told != nullptr ? std::atoi(told) : 1;
  return rounds > 0 ? rounds : 1;
}

constexpr std::string_view kVaultShown = "the main window's page is ready on its vault screen\n";

// Right after an unlock the person types a search: the moment the unlock
// answers (before the vault shows), and 0.2, 0.5, 1 and 2 s after the vault
// shows. Every key reaches the page that stays, and the focus stays in the
// field the keys went to (what the focused field holds is selected and
// copied by keyboard, and read from the clipboard). The page the secrets
// were typed into held the master password (the scan's positive control)
// and ends within a moment of the unlock's answer; afterwards no web process
// holds either secret. The times, on the program's clock, are printed for
// the record.
TEST_F(RealProgram, WhatThePersonDoesRightAfterAnUnlockStaysInThePageThatShowsTheVault) {
  const std::string main = start_on_local_lock_screen();
  ASSERT_FALSE(main.empty());
  const auto log = [&] { return program_log(); };
  const auto field_holds = [&](const std::string& text) {
    std::string copied;
    for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
      keys(main, "ctrl+a ctrl+c");
      copied = first_line("xclip -selection clipboard -o 2>/dev/null");
      if (copied == text) return copied;
      usleep(50 * 1000);
    }
    return copied;
  };
  const std::string_view secrets[] = {kPassword, kSecretKey};
  std::vector<pemberdax::testing::Needle> needles;
  for (const std::string_view& s : secrets) needles.push_back(pemberdax::testing::needle(s));

  // The first types the moment the unlock answers, before the vault shows.
  constexpr long long kAtTheAnswer = -1;
  constexpr long long kDelays[] = {kAtTheAnswer, 200, 500, 1000, 2000};
  const std::string kWords[] = {"marigold", "quince", "tidepool", "juniper", "saffron"};
  std::printf(
      "delay ms: acted after, Enter to answer, answer to vault drawn, Enter to vault drawn, answer to the "
      "typed-into page's end; path\n");
  int unlocks = 0;
  for (int round = 0; round < unlock_rounds(); ++round) {
    for (std::size_t k = 0; k < std::size(kDelays); ++k, ++unlocks) {
      SCOPED_TRACE("unlock " + std::to_string(unlocks + 1) + ", after " + std::to_string(kDelays[k]) + " ms");
      if (unlocks > 0) {
        const std::size_t locks = ready_count("main", "lock");
        ASSERT_EQ(bridge("POST", "/lock", true), R"({"ok":true})");
        ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
        ASSERT_TRUE(ready("main", "lock", locks + 1)) << log();
      }
      const std::vector<pid_t> before = web_processes_of(pid_);
      const std::string password = type(main, kPassword);
      keys(main, "Tab Tab");  // past the password's show button
      type(main, kSecretKey, password);
      if (unlocks == 0) {
        // The scan sees what is there: the page typed into holds the password.
        const auto typed = count_in_processes(needles, before);
        EXPECT_GE(typed[0], 1u) << "the scan found no master password in the page it was typed into";
      }
      const std::size_t vaults = ready_count("main", "vault");
      const std::size_t answers = logged_count(log(), kOpenedFromAPage);
      keys(main, "Return");
      const long long enter = clock_ms();
      // Until the vault shows, noting when the first of the pages there
      // before the unlock ends (the one typed into).
      long long ended = -1;
      const auto look_for_end = [&] {
        if (ended < 0 && !std::all_of(before.begin(), before.end(), running)) ended = clock_ms();
      };
      long long acted = -1;
      for (const auto started = std::chrono::steady_clock::now(); within_wait(started);) {
        look_for_end();
        if (kDelays[k] == kAtTheAnswer && acted < 0 && logged_count(log(), kOpenedFromAPage) > answers) {
          acted = clock_ms();
          type(main, kWords[k]);
        }
        if (ready_count("main", "vault") > vaults) break;
        usleep(5 * 1000);
      }
      const std::string text = log();
      const long long drawn = logged_at(text, kVaultShown, vaults + 1);
      ASSERT_GT(drawn, 0) << text;
      if (kDelays[k] != kAtTheAnswer) {
        // The person's action, that long after the vault showed.
        for (const long long act_at = drawn + kDelays[k]; clock_ms() < act_at;) {
          look_for_end();
          usleep(static_cast<useconds_t>(std::min<long long>(5, act_at - clock_ms()) * 1000));
        }
        acted = clock_ms();
        type(main, kWords[k]);
      }
      EXPECT_EQ(field_holds(kWords[k]), kWords[k]) << "what was typed is not where it went";
      for (const auto started = std::chrono::steady_clock::now(); ended < 0 && within_wait(started);) {
        look_for_end();
        usleep(5 * 1000);
      }
      const long long answered = logged_at(text, kOpenedFromAPage, answers + 1);
      // What the program did at this unlock: the lines after its answer.
      std::size_t from = 0;
      for (std::size_t n = 0; n <= answers; ++n) from = text.find(kOpenedFromAPage, n == 0 ? 0 : from + 1);
      const std::string after = from == std::string::npos ? std::string() : text.substr(from);
      const bool standby = after.find("its standby takes the vault") < after.find("loaded afresh");
      std::printf("%lld: %lld, %lld, %lld, %lld, %lld; %s\n", kDelays[k], acted - drawn, answered - enter,
                  drawn - answered, drawn - enter, ended - answered, standby ? "standby" : "loaded afresh");
      EXPECT_GE(ended, 0) << "the page the secrets were typed into still runs";
      if (unlocks == 0) {
        keep(settled(main), "frontend-search-after-unlock");
        // No web process holds either secret any more.
        const auto left = count_in_processes(needles, web_processes_of(pid_));
        EXPECT_EQ(left[0], 0u) << "master password";
        EXPECT_EQ(left[1], 0u) << "Secret Key";
      }
    }
  }
  for (const std::string& line : run_filter("grep '^\\[' " + quoted((dir_->path() / "program.log").string()), ""))
    std::printf("  %s\n", line.c_str());
}

// A page whose process dies (here by SIGABRT, as a crash) comes back in the
// session's state, says so once, and takes input again; no process of the
// program may write a core, and the program itself writes none either.
TEST_F(RealProgram, APageWhoseProcessDiedComesBackAndNothingWritesACore) {
  start();
  const std::string main = visible_window();
  ASSERT_FALSE(main.empty()) << pemberdax::testing::read_file(dir_->path() / "program.log");
  ASSERT_TRUE(wait_status(kLocked)) << bridge("GET", "/status");
  const fs::path lock_screen = to_local_lock_screen(main);

  // The core-size limit of 0 holds for every process, whatever the
  // system's core pattern; the program also made itself non-dumpable,
  // which this test, as the same user with more rights, cannot see.
  std::vector<pid_t> all = descendants_of(pid_);
  all.push_back(pid_);
  for (pid_t p : all)
    EXPECT_NE(core_limit_of(p).find(" 0 "), std::string::npos) << comm_of(p) << ": " << core_limit_of(p);

  const std::vector<pid_t> pages = web_processes_of(pid_);
  ASSERT_FALSE(pages.empty());
  for (pid_t p : pages) kill(p, SIGABRT);
  ASSERT_TRUE(wait_gone(pages));
  // Back on its lock screen, in a process of its own, with a word of what
  // happened: the lock screen with a notice added, and nothing else changed
  // (a start's splash differs from it almost everywhere).
  const fs::path recovered = settled_when(main, [&](const fs::path& now) {
    const long changed = difference(lock_screen, now);
    return changed > 0 && changed < pixels(now) / 4;
  });
  keep(recovered, "frontend-page-recovered");
  ASSERT_TRUE(ready("main", "lock", 2)) << "the recovered page never took keys on its lock screen";
  EXPECT_FALSE(web_processes_of(pid_).empty());
  EXPECT_NE(pemberdax::testing::read_file(dir_->path() / "program.log").find("it is loaded again"), std::string::npos);
  unlock_by_keyboard(main);
  EXPECT_TRUE(wait_status(kOpen)) << bridge("GET", "/status");

  // The program itself, aborted: killed by the signal, with no core.
  kill(pid_, SIGABRT);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
}

}  // namespace
