#pragma once

// The windowed program: start-up in order, the GTK main loop, the two
// windows, the tray and the framework ("plugin:") commands. What the shell
// needs of the rest of the program comes in as `ShellServices`, so the
// real program wires the session, the dispatcher and the bridge, and the
// shell's own tests wire small fakes.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pemberdax/app/command_handler.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/url_opener.hpp"
#include "pemberdax/shell/asset_table.hpp"
#include "pemberdax/shell/configuration.hpp"

namespace pemberdax::shell {

// The application handle as the shell's own parts see it: windows and
// events (app::AppHandle) plus ending the process.
struct ShellHandle {
  app::AppHandle app;
  std::function<void(int exit_code)> quit;  // any thread
};

// The windows and events of the program for objects made before the
// windows exist (the session takes its event sink at construction). Events
// and window requests before `attach` are dropped, as with no window.
class AppRelay final : public app::EventSink, public app::WindowControl {
 public:
  void attach(app::AppHandle target) noexcept {
    windows_.store(&target.windows);
    events_.store(&target.events);
  }
  // Back to dropping everything, before the windows go.
  void detach() noexcept {
    windows_.store(nullptr);
    events_.store(nullptr);
  }
  app::AppHandle handle() noexcept { return app::AppHandle{*this, *this}; }
  void deliver(std::string_view name, std::string payload_json) noexcept override {
    if (auto* e = events_.load()) e->deliver(name, std::move(payload_json));
  }
  void show_window(app::WindowLabel window) override {
    if (auto* w = windows_.load()) w->show_window(window);
  }
  void hide_window(app::WindowLabel window) override {
    if (auto* w = windows_.load()) w->hide_window(window);
  }
  void set_preferences(const app::PagePreferences& preferences) override {
    if (auto* w = windows_.load()) w->set_preferences(preferences);
  }
  void page_ready(app::WindowLabel window, app::PageScreen screen) override {
    if (auto* w = windows_.load()) w->page_ready(window, screen);
  }

 private:
  std::atomic<app::EventSink*> events_{nullptr};
  std::atomic<app::WindowControl*> windows_{nullptr};
};

struct ShellServices {
  // On the main thread when a lock reaches the windows: what else the
  // program let out of the vault goes (the clipboard's copy).
  std::function<void()> at_lock;
  // Called on the main thread as soon as the windows' handle exists, before
  // anything else here.
  std::function<void(const ShellHandle&)> attach;
  // Made on the main thread once the windows exist; called on the command
  // thread, one call at a time.
  std::function<app::CommandHandler(const ShellHandle&)> make_command_handler;
  // Setup, steps 1-3: the bridge server, the periodic sync and the idle
  // lock threads.
  std::function<void(const ShellHandle&)> start_background;
  // On the main thread once the loop has ended and the page's commands are
  // done, before the windows go: stops and joins what start_background and
  // start_native_host_registration started.
  std::function<void()> stop_background;
  // Setup, step 6 (outside end-to-end mode): native-host registration.
  std::function<void()> start_native_host_registration;
  // Focus of a window: records user activity without waiting for the
  // session mutex.
  std::function<void()> try_record_activity;
  // Whether the vault is unlocked (a poisoned mutex counts as locked).
  std::function<bool()> is_unlocked;
  // The tray's lock: the session's lock step, without its event.
  std::function<void()> lock_session;
  platform::Autostart* autostart = nullptr;
  platform::UrlOpener* opener = nullptr;
};

struct ProgramOptions {
  std::vector<std::string> argv;  // the program path first
  // The program file itself (updates replace it, restarts exec it); empty:
  // read from /proc/self/exe at start.
  std::string program_path;
  BuildSettings build;
  std::function<AssetTable()> assets;
  // The folder under which the web view keeps its profile (local storage);
  // empty: $XDG_DATA_HOME/com.pemberdax.app.
  std::string profile_dir;
  // The local application data folder for the autostart marker; empty:
  // $XDG_DATA_HOME/com.pemberdax.app.
  std::string local_data_dir;
  // Where the single-instance guard keeps its lock and socket; empty: the
  // platform's folder ($XDG_RUNTIME_DIR/pemberdax).
  std::string instance_dir;
};

// The whole program: returns once the program was asked to quit (the tray's
// quit, SIGTERM or SIGINT) and every window and thread of the shell is gone;
// the exit status (0 after quit, 101 after a fatal start-up failure).
int run_program(ProgramOptions options, ShellServices services);

}  // namespace pemberdax::shell
