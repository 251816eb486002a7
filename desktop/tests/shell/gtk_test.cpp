// The shell's GTK parts on a real X server (Xvfb): the two windows and
// which one is shown, close and focus, the second launch, the tray menu's
// items, and the clipboard read back with xclip.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/url_opener.hpp"
#include "pemberdax/shell/gtk_clipboard.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"
#include "tray.hpp"
#include "web_shell.hpp"

namespace pemberdax::shell::generated {
// Declared here by hand, without a header; SetUp hands its result to build_application_context as
// the shell's pages.
AssetTable test_page_assets();
}

namespace {

using namespace pemberdax;
using namespace pemberdax::shell;
using app::WindowLabel;

// Runs everything the main loop has queued.
void pump() {
  // Fifty rounds with a 2 ms sleep make a call last at least about 100 ms. Answers from the X
  // server arrive between rounds, so draining the queue once could stop at a moment when it is
  // empty but not finished.
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

// Pumps the loop until `future` is ready.
template <class T>
T pump_until(std::future<T>& future) {
  // The 5 ms wait is also the loop's pause. The loop has to turn here because the awaited task may
  // need it: xclip, for one, gets its text from this process while this process owns the
  // clipboard. There is no time limit, so a task that never ends hangs the test.
  while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  // get() rethrows what the task threw and leaves the future empty, so callers assign a new one to
  // `read` before they pump again.
  return future.get();
}

// A tray icon a status-notifier host has taken.
class ShownTray final : public Tray {
 public:
  // No menu is needed: the test that uses this class depends on shown() being true, which makes a
  // close hide the window.
  GtkMenu* menu() override { return nullptr; }
  bool shown() const override { return true; }
  void set_language(app::Language) override {}
};

// Gives a test a shell with its unlock window created and with services that are counters, flags
// and recorders in the fixture itself. The services point back into the fixture, so the shell must
// be gone before the other members are.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = build_application_context(BuildSettings{}, generated::test_page_assets());
    options_.profile_dir = (profile_.path() / "profile").string();
    // The callbacks capture the fixture and touch atomics, so they may be called from any thread.
    // They are filled in before the shell is built, so the shell starts with the complete set.
    services_.try_record_activity = [this] { ++activity_; };
    services_.is_unlocked = [this] { return unlocked_.load(); };
    services_.lock_session = [this] { ++locks_; };
    services_.autostart = &autostart_;
    services_.opener = &opener_;
    shell_ = std::make_unique<WebShell>(context_, services_, options_);
    // Only the unlock window is made here. The main window comes into being when something asks
    // for it, which the start-window cases check through exists().
    shell_->create_unlock_window();
    pump();
  }
  void TearDown() override {
    // Destroying the shell can leave work queued on the main loop; the pump runs it while the
    // fixture's members are still alive. A test may also call this halfway, followed by SetUp, to
    // get a new shell.
    shell_.reset();
    pump();
  }

  bool shown(WindowLabel w) const { return shell_->visible(w); }

  // Members are destroyed in reverse order, so the folder, declared first, is removed last, after
  // whatever may still use it.
  pemberdax::testing::TempDir profile_{"pdx-gtk"};
  ApplicationContext context_;
  ProgramOptions options_;
  ShellServices services_;
  platform::MemoryAutostart autostart_;
  platform::RecordingUrlOpener opener_;
  std::atomic<int> activity_{0}, locks_{0};
  std::atomic<bool> unlocked_{false};
  std::unique_ptr<WebShell> shell_;
};

// Without flags the main window shows, a wake by the extension shows the unlock window, and
// --autostart shows neither, also when both flags are given. The first element is the program's
// name, as in a real argv.
TEST_F(ShellFixture, TheFirstWindowFollowsTheArguments) {
  struct Case {
    std::vector<std::string> argv;
    bool main_exists, main_shown, unlock_shown;
  };
  const Case cases[] = {
      {{"pemberdax"}, true, true, false},
      {{"pemberdax", "--autostart"}, false, false, false},
      {{"pemberdax", "--extension-wake"}, false, false, true},
      {{"pemberdax", "--extension-wake", "--autostart"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    // A window made in one case would still exist in the next, so the shell is built anew for
    // each; exists(main) could not be expected false otherwise.
    TearDown();
    SetUp();
    EXPECT_TRUE(shell_->exists(WindowLabel::unlock));
    EXPECT_FALSE(shown(WindowLabel::unlock));  // created hidden
    shell_->choose_start_window(c.argv);
    pump();
    // Existing and being shown are checked apart: a wake shows the unlock window without even
    // creating the main one.
    EXPECT_EQ(shell_->exists(WindowLabel::main), c.main_exists);
    EXPECT_EQ(shown(WindowLabel::main), c.main_shown);
    EXPECT_EQ(shown(WindowLabel::unlock), c.unlock_shown);
  }
}

TEST_F(ShellFixture, ShowingOneWindowHidesTheOtherAndClosingOnlyHidesWhileATrayIsShown) {
  ShownTray tray;
  // The shell keeps using this tray until line's end of the test, and it outlives the local, so
  // the tray is taken away again before the test returns.
  shell_->set_tray(&tray);
  shell_->show_window(WindowLabel::main);  // posted, as from any thread
  pump();
  // Kept to compare later: after a close and a new show the pointer must be the same, which proves
  // that the close hid the window and did not destroy it.
  GtkWidget* main = shell_->widget(WindowLabel::main);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(shown(WindowLabel::main));
  EXPECT_FALSE(shown(WindowLabel::unlock));

  // The thread is joined before the loop is pumped, so show_window must post its work and return.
  // If it waited for the main loop, the join would never end.
  std::thread([this] { shell_->show_window(WindowLabel::unlock); }).join();
  pump();
  EXPECT_FALSE(shown(WindowLabel::main));
  EXPECT_TRUE(shown(WindowLabel::unlock));

  // This takes the same path as a click on the close button, a delete event that the shell can
  // answer by hiding. GTK sends it from the loop, hence the pump before the result is checked.
  gtk_window_close(GTK_WINDOW(shell_->widget(WindowLabel::unlock)));
  pump();
  EXPECT_FALSE(shown(WindowLabel::unlock));
  EXPECT_TRUE(shell_->exists(WindowLabel::unlock));

  shell_->show_window(WindowLabel::main);
  pump();
  gtk_window_close(GTK_WINDOW(main));
  pump();
  EXPECT_FALSE(shown(WindowLabel::main));
  shell_->show_window(WindowLabel::main);
  pump();
  EXPECT_EQ(shell_->widget(WindowLabel::main), main);  // the same window, not a new one
  EXPECT_TRUE(shown(WindowLabel::main));

  // Hiding is not switching: the other window must not appear in its place.
  shell_->hide_window(WindowLabel::main);
  pump();
  EXPECT_FALSE(shown(WindowLabel::main));
  EXPECT_FALSE(shown(WindowLabel::unlock));
  shell_->set_tray(nullptr);
}

TEST_F(ShellFixture, WithoutATrayIconOnScreenClosingTheMainWindowQuits) {
  // The real tray on this bare X server: no status-notifier host on the
  // bus, no system tray on the screen.
  auto tray = build_tray(*shell_, services_, (profile_.path() / "icons").string());
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_FALSE((*tray)->shown());
  // A tray that exists but is not on screen must count the same as no tray at all, since hiding
  // the main window would leave the person no icon to bring it back with. The second round also
  // shows that the same shell still works after a quit.
  for (Tray* t : {tray->get(), static_cast<Tray*>(nullptr)}) {
    SCOPED_TRACE(t != nullptr ? "tray not shown" : "no tray");
    shell_->set_tray(t);
    // The unlock window's close still only hides: the main window is the
    // program's own.
    shell_->show_window(WindowLabel::unlock);
    pump();
    gtk_window_close(GTK_WINDOW(shell_->widget(WindowLabel::unlock)));
    pump();
    EXPECT_FALSE(shown(WindowLabel::unlock));

    shell_->show_window(WindowLabel::main);
    pump();
    gtk_window_close(GTK_WINDOW(shell_->widget(WindowLabel::main)));
    // The close is still queued when this loop starts, so the quit finds a running loop to end. If
    // the close only hid the window, this call would not return and the test would hang.
    gtk_main();  // returns only when the quit arrives
    EXPECT_EQ(shell_->exit_code(), 0);
  }
  // The shell belongs to the fixture and outlives `tray`, so it must let go of the pointer first.
  shell_->set_tray(nullptr);
}

TEST_F(ShellFixture, MinimisedMainWindowComesBack) {
  shell_->show_window(WindowLabel::main);
  pump();
  GtkWindow* main = GTK_WINDOW(shell_->widget(WindowLabel::main));
  gtk_window_iconify(main);
  pump();
  shell_->show_window(WindowLabel::main);
  pump();
  // GTK still counts a minimised window as visible, so shown() alone would not prove the return;
  // the state bit from GDK is checked too. The GDK window exists only once the widget is realised,
  // hence the assert.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main));
  ASSERT_NE(gdk, nullptr);
  EXPECT_FALSE(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  EXPECT_TRUE(shown(WindowLabel::main));
}

TEST_F(ShellFixture, FocusOfEitherWindowRecordsActivity) {
  shell_->show_window(WindowLabel::main);
  pump();
  for (WindowLabel w : {WindowLabel::main, WindowLabel::unlock}) {
    const int before = activity_;
    // The event is built by hand and emitted straight on the widget, so the result does not depend
    // on the X server giving either window the focus.
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.in = TRUE;
    // gdk_event_free drops a reference on the event's window, so one is taken here; without it the
    // widget's own reference would be lost. A widget that has no GDK window yet gets the root
    // window in its place.
    event->focus_change.window =
        GDK_WINDOW(g_object_ref(gtk_widget_get_window(shell_->widget(w)) ? gtk_widget_get_window(shell_->widget(w))
                                                                         : gdk_get_default_root_window()));
    gboolean handled = FALSE;
    g_signal_emit_by_name(shell_->widget(w), "focus-in-event", event, &handled);
    gdk_event_free(event);
    // Measured against the count taken just before, because showing the window may already have
    // recorded activity. One focus must add exactly one.
    EXPECT_EQ(activity_, before + 1);
  }
}

TEST_F(ShellFixture, ASecondLaunchShowsTheWindowTheSessionCallsFor) {
  struct Case {
    std::vector<std::string> argv;
    bool unlocked;
    WindowLabel shown_window;
  };
  // The unlock window is called for only by a wake while the session is locked. Unlike at a first
  // start, --autostart shows the main window here, and so does an empty argument list, which must
  // not be read as if it had a program name.
  const Case cases[] = {
      {{"pemberdax", "--extension-wake"}, false, WindowLabel::unlock},
      {{"pemberdax", "--extension-wake"}, true, WindowLabel::main},
      {{"pemberdax", "--autostart"}, false, WindowLabel::main},
      {{"pemberdax"}, false, WindowLabel::main},
      {{}, false, WindowLabel::main},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // The shell asks for this through is_unlocked, so it is set before the launch. All cases share
    // one shell: the window left by one case has to be swapped by the next.
    unlocked_ = c.unlocked;
    shell_->on_second_instance(c.argv);
    pump();
    EXPECT_TRUE(shown(c.shown_window));
    EXPECT_FALSE(shown(c.shown_window == WindowLabel::main ? WindowLabel::unlock : WindowLabel::main));
  }
}

TEST_F(ShellFixture, LinksLeaveForTheSystemOpenerOnlyWithinTheRules) {
  struct Case {
    const char* url;
    bool opened;
  };
  // Plain http passes for the host localhost, with any port, but not for a host that merely begins
  // with that word.
  const Case cases[] = {
      {"https://example.org/help", true}, {"mailto:help@example.org", true},         {"http://localhost:8080/x", true},
      {"http://example.org/", false},     {"http://localhost.evil.example/", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The recorder keeps its list across the cases, so growth is compared: one more entry for an
    // allowed link, none for a refused one.
    const auto before = opener_.opened().size();
    (void)shell_->open_in_system(c.url);
    EXPECT_EQ(opener_.opened().size(), before + (c.opened ? 1 : 0));
  }
}

TEST(SerialWorker, StoppingAfterTheLoopEndedLetsARunningJobThatWaitsForTheLoopFinish) {
  // A command reading the clipboard waits for the main loop; stopping the
  // worker at the program's end must run the loop meanwhile, not hang.
  SerialWorker worker;
  // Makes sure the first job is running before stop() is called; otherwise it might still be in
  // the queue, where jobs are dropped.
  std::promise<void> started;
  std::atomic<bool> answered{false};
  worker.post([&] {
    started.set_value();
    std::promise<void> on_main;
    // Nobody turns the main loop yet, so the job stays blocked on its wait until stop() does.
    // Capturing `on_main` by reference is fine, as the job does not leave its scope before the
    // value is set.
    post_to_main([&] { on_main.set_value(); });
    on_main.get_future().wait();
    answered = true;
  });
  // The worker runs one job at a time, so this one is still queued behind the blocked job when
  // stop() comes.
  worker.post([] { ADD_FAILURE() << "a queued job ran after stop"; });
  started.get_future().wait();
  // The worker waits for the loop and this thread waits for the worker; the function passed in
  // turns the loop meanwhile and so breaks the circle.
  worker.stop(drain_main_loop);
  EXPECT_TRUE(answered);
}

TEST(FileDialog, StartsInTheDefaultPathsFolderElseDocumentsElseDownloadsElseHome) {
  namespace fs = std::filesystem;
  pemberdax::testing::TempDir dir{"pdx-dialog"};
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // GLib reads it.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << (dir.path() / "Papers").string()
                                           << "\"\nXDG_DOWNLOAD_DIR=\"" << (dir.path() / "Incoming").string() << "\"\n";
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied, because setenv may invalidate the text that getenv returned. Later `saved` is only
  // compared with null, to tell a variable that was unset from one that was empty.
  const std::string before = saved != nullptr ? saved : "";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // GLib remembers the special folders, so without a reload it would go on answering from the old
  // configuration.
  g_reload_user_special_dirs_cache();
  struct Case {
    const char* name;
    std::vector<const char*> folders;  // made before asking
    std::string default_path;
    std::string expected;
  };
  const std::string kit = "pemberdax-recovery-kit-ana@example.org.html";
  const Case cases[] = {
      {"a bare file name: documents", {"Papers", "Incoming"}, kit, (dir.path() / "Papers").string()},
      {"no path at all: documents", {"Papers"}, "", (dir.path() / "Papers").string()},
      {"no documents folder: downloads", {"Incoming"}, kit, (dir.path() / "Incoming").string()},
      {"neither: home", {}, kit, g_get_home_dir()},
      {"a path with its folder: that folder", {"Papers"}, "/srv/keep/kit.html", "/srv/keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are configured throughout; what varies is whether they exist. What the case
    // before made has to go, or \"neither: home\" would still find one.
    fs::remove_all(dir.path() / "Papers");
    fs::remove_all(dir.path() / "Incoming");
    for (const char* f : c.folders) fs::create_directories(dir.path() / f);
    EXPECT_EQ(dialog_start_folder(c.default_path), c.expected);
  }
  if (saved != nullptr) {
    setenv("XDG_CONFIG_HOME", before.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  // Later tests run in the same process and must not be given folders inside the removed temporary
  // one.
  g_reload_user_special_dirs_cache();
}

// ---- the tray ----

std::vector<std::string> labels(GtkMenu* menu) {
  std::vector<std::string> out;
  // The list belongs to the caller but the items in it to the menu, so only the list is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) {
    // A separator is a menu item too, so it is tested for first and written as \"-\", the mark the
    // expected menus use.
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(c->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
  }
  g_list_free(children);
  return out;
}

// The item is fetched again on each call, since a toggle or a change of language may build a new
// menu and leave an older pointer stale.
bool checked(Tray& tray) { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(tray.item(kTrayAutostart))); }

const std::vector<std::string> kEnglishMenu{"Open Pemberdax", "Lock vault", "-", "Start with the system", "-", "Quit"};
const std::vector<std::string> kPortugueseMenu{
    "Abrir Pemberdax", "Bloquear cofre", "-", "Iniciar com o sistema", "-", "Sair"};

TEST(TrayTexts, EachLanguageHasItsOwnTextForEveryItem) {
  struct Case {
    app::Language language;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {app::Language::en, {"Open Pemberdax", "Lock vault", "Start with the system", "Quit"}},
      {app::Language::pt, {"Abrir Pemberdax", "Bloquear cofre", "Iniciar com o sistema", "Sair"}},
  };
  for (const Case& c : cases) {
    const TrayTexts& t = tray_texts(c.language);
    EXPECT_EQ((std::vector<std::string>{t.open, t.lock, t.autostart, t.quit}), c.texts);
  }
}

TEST_F(ShellFixture, TrayMenuHasItsItemsAndTheAutostartMarkFollowsTheToggle) {
  // Set before the tray is built, so that the first check mark must come from the stored state and
  // not from a default.
  autostart_.enabled = true;
  auto tray = build_tray(*shell_, services_, (profile_.path() / "icons").string());
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_EQ(labels((*tray)->menu()), kEnglishMenu);
  (*tray)->set_language(app::Language::pt);
  EXPECT_EQ(labels((*tray)->menu()), kPortugueseMenu);
  EXPECT_TRUE(checked(**tray));
  EXPECT_TRUE(std::filesystem::exists(profile_.path() / "icons" / "pemberdax-tray.png"));

  // GTK flips a check item's own mark when it is activated, so the mark alone proves little; the
  // stored setting is checked beside it.
  gtk_menu_item_activate((*tray)->item(kTrayAutostart));
  pump();
  EXPECT_FALSE(autostart_.enabled);
  EXPECT_FALSE(checked(**tray));
  gtk_menu_item_activate((*tray)->item(kTrayAutostart));
  pump();
  EXPECT_TRUE(autostart_.enabled);
  EXPECT_TRUE(checked(**tray));

  // A state that cannot be read counts as off: the toggle enables.
  autostart_.enabled = false;
  // With the query failing, the toggle cannot know that the setting is off; had it taken the
  // failure as on, it would have disabled and left `enabled` false.
  autostart_.fail_query = true;
  gtk_menu_item_activate((*tray)->item(kTrayAutostart));
  pump();
  autostart_.fail_query = false;
  EXPECT_TRUE(autostart_.enabled);
  EXPECT_TRUE(checked(**tray));
  // The menu the toggle built keeps the language.
  EXPECT_EQ(labels((*tray)->menu()), kPortugueseMenu);
}

bool prefers_dark() {
  gboolean dark = FALSE;
  // g_object_get writes a whole gboolean, an int, through the pointer, so the variable cannot be a
  // C++ bool.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

TEST_F(ShellFixture, TrayMenuAndToolkitLookFollowWhatThePageTellsTheShell) {
  using app::Language;
  using app::Theme;
  // Told before the tray exists (the page may load first), and after.
  shell_->set_preferences({Language::pt, Theme::dark});
  pump();
  EXPECT_TRUE(prefers_dark());
  auto tray = build_tray(*shell_, services_, (profile_.path() / "icons").string());
  ASSERT_TRUE(tray) << tray.error().message();
  shell_->set_tray(tray->get());
  // The language is already right although the tray was only just handed over: build_tray took it
  // from the shell. Later changes reach the tray through set_tray.
  EXPECT_EQ(labels((*tray)->menu()), kPortugueseMenu);
  // A switch leaves the check mark as it was.
  const bool mark = checked(**tray);
  shell_->set_preferences({Language::en, Theme::dark});
  pump();
  EXPECT_EQ(labels((*tray)->menu()), kEnglishMenu);
  EXPECT_EQ(checked(**tray), mark);
  // From another thread, as the page's commands run.
  std::thread([this] { shell_->set_preferences({Language::pt, Theme::light}); }).join();
  pump();
  EXPECT_EQ(labels((*tray)->menu()), kPortugueseMenu);
  EXPECT_FALSE(prefers_dark());
  shell_->set_tray(nullptr);
}

TEST(TrayIcon, TheImageComesFromTheWindowIconThenTheResourceFileThenTheEmbeddedOne) {
  pemberdax::testing::TempDir dir{"pdx-tray-icon"};
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "good" / "icons");
  fs::create_directories(dir.path() / "broken" / "icons");
  // The sizes tell the sources apart: a result 16 wide is the window's icon, one 48 wide came from
  // the file.
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  gdk_pixbuf_fill(square, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(square, (dir.path() / "good" / "icons" / "icon.ico").c_str(), "ico", nullptr, nullptr));
  { std::ofstream(dir.path() / "broken" / "icons" / "icon.ico") << "not an icon"; }
  GdkPixbuf* window_icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  GdkPixbuf* embedded = embedded_program_icon();
  ASSERT_NE(embedded, nullptr);
  const int embedded_width = gdk_pixbuf_get_width(embedded);
  g_object_unref(embedded);
  const std::uint8_t truncated_png[] = {0x89, 'P', 'N', 'G'};
  // The chooser takes encoded image bytes, so the embedded icon is written out again as PNG. GLib
  // allocates the buffer, which is copied into the vector and then released with g_free.
  const auto program_icon = [] {
    GdkPixbuf* icon = embedded_program_icon();
    gsize size = 0;
    gchar* bytes = nullptr;
    gdk_pixbuf_save_to_buffer(icon, &bytes, &size, "png", nullptr, nullptr);
    g_object_unref(icon);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    g_free(bytes);
    return out;
  }();
  struct Case {
    const char* name;
    GdkPixbuf* window_icon;
    fs::path resource_dir;
    // A span does not own its bytes, so the arrays it views must outlive the cases.
    std::span<const std::uint8_t> embedded;
    int width;  // 0: refused
  };
  const Case cases[] = {
      {"window icon first", window_icon, dir.path() / "good", program_icon, 16},
      {"then the resource file", nullptr, dir.path() / "good", program_icon, 48},
      {"a broken file falls through", nullptr, dir.path() / "broken", program_icon, embedded_width},
      {"no resource folder", nullptr, {}, program_icon, embedded_width},
      {"nothing decodes", nullptr, dir.path() / "broken", truncated_png, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = choose_tray_icon({c.window_icon, c.resource_dir, c.embedded});
    if (c.width == 0) {
      ASSERT_FALSE(image);
      EXPECT_TRUE(image.error().message().starts_with("failed to load embedded tray icon: "))
          << image.error().message();
      continue;
    }
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(gdk_pixbuf_get_width(*image), c.width);
    // The caller owns the returned image. In the first case that is the window's icon, which is
    // released once more at the end, so the chooser must return a reference of its own.
    g_object_unref(*image);
  }
  g_object_unref(square);
  g_object_unref(window_icon);
}

TEST_F(ShellFixture, TrayOpenAndLockBringTheMainWindowAndLockAlways) {
  auto tray = build_tray(*shell_, services_, (profile_.path() / "icons").string());
  ASSERT_TRUE(tray);
  gtk_menu_item_activate((*tray)->item(kTrayOpen));
  pump();
  EXPECT_TRUE(shown(WindowLabel::main));
  // Hidden first, so that its being shown at the end can only come from the lock item.
  shell_->hide_window(WindowLabel::main);
  pump();
  gtk_menu_item_activate((*tray)->item(kTrayLock));
  gtk_menu_item_activate((*tray)->item(kTrayLock));
  pump();
  EXPECT_EQ(locks_, 2);  // also when nothing was unlocked
  EXPECT_TRUE(shown(WindowLabel::main));
}

TEST_F(ShellFixture, TrayQuitEndsTheLoopWithStatusZero) {
  auto tray = build_tray(*shell_, services_, (profile_.path() / "icons").string());
  ASSERT_TRUE(tray);
  shell_->show_window(WindowLabel::main);
  // No loop is running yet, so the quit must be posted: gtk_main then finds it in the queue. A
  // direct quit at this point would have no loop to end.
  gtk_menu_item_activate((*tray)->item(kTrayQuit));
  gtk_main();  // returns only when the quit arrives
  EXPECT_EQ(shell_->exit_code(), 0);
}

// ---- the clipboard, read and written by xclip ----

std::string xclip_read() {
  // xclip blocks until the clipboard's owner answers. When this process is the owner, the call
  // must run on another thread while the main one pumps. Errors are discarded, so a failed read
  // and an empty clipboard both give an empty string.
  const auto lines = pemberdax::testing::run_filter("xclip -o -selection clipboard 2>/dev/null", "");
  std::string out;
  // Lines are joined with a newline between them and none in front: \"a\" and \"b\" give
  // \"a\\nb\".
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

TEST_F(ShellFixture, ClipboardTextReachesOtherProgramsAndIsClearedOnlyWhileItMatches) {
  GtkTextClipboard clipboard;
  // The last two bytes are one non-ASCII letter in UTF-8, so the text must arrive byte for byte.
  ASSERT_TRUE(clipboard.write_text("s3cret \xC3\xA7"));
  auto read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "s3cret \xC3\xA7");

  // A text that does not match is a success, not an error: nothing is cleared and the result is
  // still true.
  ASSERT_TRUE(platform::clear_clipboard_if_matches(clipboard, "s3cret"));  // not the same text: kept
  read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "s3cret \xC3\xA7");

  // Called from the command thread: the work goes to the main loop.
  auto cleared = std::async(std::launch::async,
                            [&] { return platform::clear_clipboard_if_matches(clipboard, "s3cret \xC3\xA7"); });
  EXPECT_TRUE(pump_until(cleared));
  read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "");
}

TEST_F(ShellFixture, LockEmptiesTheClipboardOfWhatTheProgramCopied) {
  GtkTextClipboard clipboard;
  ASSERT_TRUE(platform::write_clipboard(clipboard, "s3cret copied"));
  auto read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "s3cret copied");
  // Nobody pumps during this call, so on the main thread it must do its work at once; waiting for
  // a posted job would hang.
  ASSERT_TRUE(platform::clear_clipboard_at_lock(clipboard));  // on the main thread, as the lock runs it
  read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "");
}

// Until xclip reads `expected`, pumping the loop (its timers run there).
bool xclip_reads(const std::string& expected) {
  // Two minutes is only the limit; the first matching read ends the wait.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < until;) {
    auto read = std::async(std::launch::async, xclip_read);
    if (pump_until(read) == expected) return true;
  }
  return false;
}

// A secret copied from a command thread, with no page behind it any more:
// the program's own timer on the main loop empties the system clipboard,
// unless another program copied something since.
TEST_F(ShellFixture, ASecretCopyIsEmptiedByTheProgramsTimerOnTheMainLoop) {
  GtkTextClipboard clipboard;
  // Set before the copy, since it decides how long that copy may stay.
  clipboard.set_secret_lifetime(std::chrono::milliseconds(300));
  auto copied = std::async(std::launch::async, [&] {
    return platform::write_clipboard(clipboard, "s3cret for a minute", platform::CopyKind::secret);
  });
  ASSERT_TRUE(pump_until(copied));
  auto read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "s3cret for a minute");  // it is there first
  EXPECT_TRUE(xclip_reads(""));

  // Another program's copy after the program's stays (the unit tests hold
  // the same rule still; here the real clipboard, as the timer finds it).
  clipboard.set_secret_lifetime(std::chrono::milliseconds(1500));
  ASSERT_TRUE(platform::write_clipboard(clipboard, "s3cret again", platform::CopyKind::secret));
  // xclip stays in the background to serve the text, so the command returns while the copy remains
  // available.
  ASSERT_EQ(std::system("printf 'a note' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(xclip_reads("a note"));
  bool ran = false;
  // Started after the copy with 3000 ms against the secret's 1500, so by the time it fires the
  // clearing timer has been due. A read before that would prove nothing about the note surviving
  // it.
  clipboard.run_after(std::chrono::milliseconds(3000), [&] { ran = true; });
  while (!ran) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
  read = std::async(std::launch::async, xclip_read);
  EXPECT_EQ(pump_until(read), "a note");
}

TEST_F(ShellFixture, ClipboardReadsWhatAnotherProgramCopied) {
  ASSERT_EQ(std::system("printf 'from xclip' | xclip -selection clipboard -i"), 0);
  // xclip takes the selection in its background child: wait until it holds it.
  // The loop is pumped meanwhile: until then this process may still own it.
  for (int i = 0; i < 100; ++i) {
    auto held = std::async(std::launch::async, xclip_read);
    // Running out of tries, after at least five seconds of pauses, is not reported here; the
    // comparisons below then fail.
    if (pump_until(held) == "from xclip") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  GtkTextClipboard clipboard;
  auto text = clipboard.read_text();  // on the main thread
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->view(), "from xclip");
  // From another thread the read needs the main loop, so the result is collected by pumping; a
  // plain get() here could block both threads.
  auto from_thread = std::async(std::launch::async, [&] { return clipboard.read_text(); });
  auto again = pump_until(from_thread);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), "from xclip");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Unlike gtk_init, this returns false when there is no display, so the run can end with a
  // message and a failing status instead of reporting tests that never ran.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under tests/shell/with-display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
