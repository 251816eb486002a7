#pragma once

// The GTK side of the program: the shared web context and the app scheme,
// the two windows with their web views, the page-to-program channel, event
// delivery and the framework ("plugin:") commands. Everything here runs on
// the main thread except the posting entry points.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pemberdax/app/command_handler.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/shell/configuration.hpp"
#include "pemberdax/shell/program.hpp"
#include "pemberdax/shell/updater.hpp"

namespace pemberdax::shell {

class Tray;

// Runs jobs one at a time, in order, on one thread of its own.
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  void post(std::function<void()> job);
  // Drops the queued jobs, lets the running one finish and joins; calls
  // `while_waiting` meanwhile (a job may wait for the main loop).
  void stop(const std::function<void()>& while_waiting = {});

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool finished_ = false;
  OwnedStackThread thread_;  // its stack goes with it
};

// The folder a file dialog starts in: the default path's own folder when it
// names one, else the person's documents folder, else downloads, else home
// (never the program's working folder).
std::string dialog_start_folder(std::string_view default_path);

// The program's clock on its log: milliseconds since an arbitrary start.
long long monotonic_ms();

// Queues `fn` on the main loop; any thread, never waits.
void post_to_main(std::function<void()> fn);
// Runs what the main loop has ready, outside gtk_main; main thread.
void drain_main_loop();

class WebShell final : public app::WindowControl, public app::EventSink {
 public:
  WebShell(const ApplicationContext& context, ShellServices& services, const ProgramOptions& options);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Main thread.
  void create_unlock_window();
  void open_or_create_main_window();
  void raise_unlock_window();
  void hide_now(app::WindowLabel window);
  void choose_start_window(const std::vector<std::string>& argv);
  void on_second_instance(const std::vector<std::string>& argv);
  void set_command_handler(app::CommandHandler handler) { handler_ = std::move(handler); }
  void set_updater(Updater* updater) { updater_ = updater; }
  // The tray, while it exists: with none shown, closing the main window
  // quits, as there is no other way to. It takes the language the page
  // told last.
  void set_tray(Tray* tray);
  bool exists(app::WindowLabel window) const { return view_of(window) != nullptr; }
  bool visible(app::WindowLabel window) const;
  // The window's GTK widget, or null while it does not exist.
  GtkWidget* widget(app::WindowLabel window) const {
    return window == app::WindowLabel::main ? main_.window : unlock_.window;
  }

  // An address leaving the program: the opener's scope, and for web
  // addresses the opener's own rule, then the system's opener.
  Result<void> open_in_system(const std::string& uri);

  // Any thread.
  void show_window(app::WindowLabel window) override;
  void hide_window(app::WindowLabel window) override;
  // The tray's language and the toolkit's dark look (which the lists of
  // the page's drop-downs take) follow the page.
  void set_preferences(const app::PagePreferences& preferences) override;
  void page_ready(app::WindowLabel window, app::PageScreen screen) override;
  app::PagePreferences preferences() const { return preferences_; }  // main thread
  void deliver(std::string_view name, std::string payload_json) noexcept override;
  void focus_window_for_session();
  ShellHandle handle();
  void quit(int exit_code);
  int exit_code() const { return exit_code_; }
  // After the loop: the page's commands and the slow work end (main thread).
  void stop_work();

  // How the program loads a page: fresh ones show the session's state
  // (each asks at its start whether the vault is open); a standby waits out
  // of sight, showing no screen, until the program hands it the window the
  // vault was opened in; a page loaded again after its process died says so.
  enum class PageStart { fresh, standby, recovered };

 private:
  struct Window;
  // One web view and what its page holds. A window shows one; while its
  // vault is locked a standby loads behind it (see web_process.cpp).
  struct Page {
    Window* window = nullptr;
    WebKitWebView* view = nullptr;
    // What the page's calls are known by on other threads, never an
    // address: a new one with each load, so a call of an earlier load
    // never counts for the next.
    std::uint64_t id = 0;
    std::optional<crypto::Key32> line;  // the key the page's calls are sealed under
    // A call from this page opened the vault: it had the secrets typed into
    // it and ends at the hand-over. Meanwhile it is answered nothing, hears
    // no event and takes no input, so it never shows the vault.
    bool retired = false;
    // The page's script runs in its document (it has called, or its load
    // has finished): events go to it at once, else they wait in `waiting`.
    bool listening = false;
    std::vector<std::string> waiting;  // event scripts, in order
    // Replies the retired page is not given; let go once its process ended.
    std::vector<std::function<void()>> held;
    bool said_lock = false;  // it told it takes keys on its lock screen since its load
    bool loaded = false;     // its load finished once
  };
  struct Window {
    app::WindowLabel label;
    GtkWidget* window = nullptr;
    GtkWidget* pages = nullptr;  // an overlay: the shown page on top
    const WindowSettings* settings = nullptr;
    WebShell* shell = nullptr;
    std::string page;  // the page's address inside the program
    std::unique_ptr<Page> shown;
    std::unique_ptr<Page> next;    // the standby, out of sight
    guint hand_over_deadline = 0;  // while the shown page is retired: the standby comes forward by then
    int standby_crashes = 0;       // standbys in a row that ended by themselves
  };
  struct Call;

  Window* build_window(const WindowSettings& settings, app::WindowLabel label);
  WebKitWebView* view_of(app::WindowLabel window) const;
  Window* window_of(app::WindowLabel label);
  void bring_forward(Window& w, bool center);
  void deliver_now(const std::string& name, const std::string& payload_json);

  // The page's web process (web_process.cpp): ended and the page loaded
  // afresh, so what its script engine kept goes back to the system.
  std::unique_ptr<Page> make_page(Window& w);
  void end_page(std::unique_ptr<Page>& page);
  void load_page(Page& p, PageStart start);
  void renew_page(Window& w, PageStart start);
  void make_standby(Window& w);
  void end_standby(Window& w);
  void hand_over(std::uint64_t opener);
  void show_standby(Window& w);
  void page_shows(std::uint64_t id, app::WindowLabel window, app::PageScreen screen);
  void page_listens(Page& p);
  void send_event(Page& p, const std::string& script);
  Page* page_by_id(std::uint64_t id);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer page);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer page);
  static void on_window_shown(GtkWidget* widget, gpointer window);
  static void on_window_hidden(GtkWidget* widget, gpointer window);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer window);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);

  // The arguments may hold a password: they travel in a SecretString, wiped
  // when the call is done.
  void handle_call(Page& from, std::string name, SecretString args_json, WebKitScriptMessageReply* reply,
                   JSCContext* js);
  void handle_plugin(Window& from, const std::string& name, std::string_view args_json,
                     std::function<void(app::CommandAnswer)> answer);
  void open_external(const std::string& uri);
  void file_dialog(Window& from, bool save, const json::Value& args, std::function<void(app::CommandAnswer)> answer);

  const ApplicationContext& context_;
  ShellServices& services_;
  const ProgramOptions& options_;
  WebKitWebContext* web_context_ = nullptr;
  bool gpu_present_ = true;  // see choose_painter
  Window unlock_;
  Window main_;
  std::string base_uri_;
  app::CommandHandler handler_;
  Updater* updater_ = nullptr;
  Tray* tray_ = nullptr;
  app::PagePreferences preferences_;  // main thread
  std::mutex release_mutex_;
  std::optional<UpdateRelease> release_;  // the last update the page was offered
  SerialWorker commands_;                 // the page's commands, one at a time, in order
  SerialWorker slow_;                     // framework work that waits on the network
  std::mutex random_mutex_;
  std::uint64_t last_page_id_ = 0;  // main thread
  // The page whose command runs now, and the last pages that opened the
  // vault (whose later calls are not run): the commands thread's alone.
  std::uint64_t calling_page_ = 0;
  std::deque<std::uint64_t> openers_;
  int exit_code_ = 0;
};

}  // namespace pemberdax::shell
