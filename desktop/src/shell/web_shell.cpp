/*
 * Builds the program's two GTK windows, unlock and main, with the WebKit pages inside them, and
 * decides which window is in front. Each window has a shown page and at times a next one waiting
 * behind it; make_page creates either, and end_page ends its process and frees it. Calls such as
 * show_window, hide_window, deliver and quit post their work to the main loop, while the functions
 * that touch widgets directly must already be running there. Events pass from deliver through
 * deliver_now to the pages, except that a lock replaces the pages instead of telling them.
 */
#include "web_shell.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "page_api.hpp"
#include "page_channel.hpp"
#include "paint_policy.hpp"
#include "paint_probe.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/shell/updater.hpp"
#include "tray.hpp"

namespace pemberdax::shell {
namespace {

using app::WindowLabel;

// With a profile folder of /tmp/p, the leaf webview gives /tmp/p/webview and base is not called.
// Otherwise the leaf goes under com.pemberdax.app in the folder that base returns.
std::string profile_folder(const ProgramOptions& options, const char* (*base)(), std::string_view leaf) {
  if (!options.profile_dir.empty()) return (std::filesystem::path(options.profile_dir) / leaf).string();
  return (std::filesystem::path(base()) / "com.pemberdax.app" / leaf).string();
}

}  // namespace

// ---- WebShell ----

WebShell::WebShell(const ApplicationContext& context, ShellServices& services, const ProgramOptions& options)
    : context_(context), services_(services), options_(options) {
  unlock_.label = WindowLabel::unlock;
  main_.label = WindowLabel::main;
  base_uri_ = std::string(kAppOrigin) + "/";
  gpu_present_ = gpu_device_present();

  const std::string data = profile_folder(options, g_get_user_data_dir, "webview");
  const std::string cache = profile_folder(options, g_get_user_cache_dir, "webview-cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The web context holds its own reference to the manager, so this one can be let go.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  // The handler gets this object as its data, and the scheme has to be registered before a page
  // loads, because every page address starts with base_uri_.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &WebShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebShell::~WebShell() {
  for (Window* w : {&unlock_, &main_}) {
    // The timer's callback holds a pointer to this window, so it must be gone before the pages and
    // the window are.
    if (w->hand_over_deadline != 0) g_source_remove(w->hand_over_deadline);
    w->hand_over_deadline = 0;
    end_page(w->next);
    end_page(w->shown);
    if (w->window != nullptr) {
      // Destroying a visible window hides it first. Without this, on_window_hidden would run for a
      // window whose pages have already ended.
      g_signal_handlers_disconnect_by_data(w->window, w);
      gtk_widget_destroy(w->window);
    }
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

WebShell::Window* WebShell::window_of(WindowLabel label) { return label == WindowLabel::main ? &main_ : &unlock_; }

// Null when the window has no shown page, for example before it is built.
WebKitWebView* WebShell::view_of(WindowLabel label) const {
  const Window& w = label == WindowLabel::main ? main_ : unlock_;
  return w.shown ? w.shown->view : nullptr;
}

bool WebShell::visible(WindowLabel label) const {
  const Window& w = label == WindowLabel::main ? main_ : unlock_;
  return w.window != nullptr && gtk_widget_get_visible(w.window);
}

// Makes a page with a view in the window's overlay but loads nothing; the caller follows with
// load_page. The window's settings and pages must already be set. Returns null if the message
// handler cannot be registered, and then nothing has been added to the overlay.
std::unique_ptr<WebShell::Page> WebShell::make_page(Window& w) {
  const WindowSettings& settings = *w.settings;
  auto page = std::make_unique<Page>();
  page->window = &w;
  // Ids count up and are not used twice, so work posted for a page that has since ended or been
  // renewed finds no match and does nothing.
  page->id = ++last_page_id_;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(page_api_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr)) {
    g_object_unref(content);
    return nullptr;
  }
  // The part after the double colon must equal kMessageHandlerName, or the page's messages do not
  // arrive. The Page pointer given as data stays good when a standby becomes the shown page,
  // because only its unique_ptr moves.
  g_signal_connect(content, "script-message-with-reply-received::pemberdax", G_CALLBACK(&WebShell::on_message),
                   page.get());
  // The start-up benchmark times both starts: the main window's and the
  // unlock window's (--extension-wake).
  if (std::getenv("PEMBERDAX_FIRST_PAINT_PROBE") != nullptr) add_paint_probe(content);
  g_object_set_data(G_OBJECT(content), "pemberdax-shell", this);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  choose_painter(web_settings, gpu_present_);

  // Never a related view: each page has a web process of its own.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "settings", web_settings, nullptr));
  // The view keeps its own references to the content manager and the settings.
  g_object_unref(content);
  g_object_unref(web_settings);
  // Colour parts from 0 to 255 become the 0 to 1 that GDK takes: 255 gives 1.0 and 51 gives 0.2.
  const GdkRGBA background{settings.background.red / 255.0, settings.background.green / 255.0,
                           settings.background.blue / 255.0, settings.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WebShell::on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WebShell::on_web_process_terminated), page.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&WebShell::on_load_changed), page.get());
  gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_FILL);
  gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_FILL);
  // Added on top; a next page goes below the shown one at once.
  gtk_overlay_add_overlay(GTK_OVERLAY(w.pages), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  page->view = view;
  return page;
}

// Ends a page for good and leaves the pointer null; a null pointer is accepted, so callers need
// not check whether there is a standby.
void WebShell::end_page(std::unique_ptr<Page>& page) {
  if (!page) return;
  WebKitWebView* view = page->view;
  // The handlers go first because they hold the raw Page pointer. Ending the process or destroying
  // the view could otherwise call them for a page on its way out. The content manager is reached
  // through the view, so this has to come before the view is destroyed.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), page.get());
  g_signal_handlers_disconnect_by_data(view, page.get());
  webkit_web_view_terminate_web_process(view);
  // What it was not answered goes nowhere now.
  for (auto& let_go : page->held) let_go();
  gtk_widget_destroy(GTK_WIDGET(view));
  page.reset();
}

// Builds the window for a label and starts loading its page. Returns null when the page cannot be
// made, with the window pointer null again so that a later call can try afresh.
WebShell::Window* WebShell::build_window(const WindowSettings& settings, WindowLabel label) {
  Window& w = *window_of(label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  // A fixed-size window gets equal bounds instead of GTK's non-resizable
  // mode: that mode sizes a window to its content, and a web view reports
  // the page's whole height as its natural size.
  GdkGeometry geometry{};
  // A fixed window of 400 by 300 gets 400 by 300 as both its least and its greatest size. A
  // resizable one has an upper bound only if both maximum values are set; one alone is ignored.
  geometry.min_width = settings.resizable ? settings.min_width : settings.width;
  geometry.min_height = settings.resizable ? settings.min_height : settings.height;
  int hints = GDK_HINT_MIN_SIZE;
  if (!settings.resizable) {
    geometry.max_width = settings.width;
    geometry.max_height = settings.height;
    hints |= GDK_HINT_MAX_SIZE;
  } else if (settings.max_width && settings.max_height) {
    geometry.max_width = *settings.max_width;
    geometry.max_height = *settings.max_height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (settings.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_set_name(window, std::string(app::window_label_name(label)).c_str());
  // The pages lie over one another, each at the window's whole size; the
  // overlay asks no size of its own, so the window keeps the one it was given.
  GtkWidget* pages = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), pages);
  gtk_widget_show(pages);
  g_signal_connect(window, "delete-event", G_CALLBACK(&WebShell::on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&WebShell::on_focus_in), this);
  // These two get the Window as their data and not the shell. It is a member of the shell, so its
  // address holds for the shell's whole life.
  g_signal_connect(window, "show", G_CALLBACK(&WebShell::on_window_shown), &w);
  g_signal_connect(window, "hide", G_CALLBACK(&WebShell::on_window_hidden), &w);

  w.window = window;
  w.pages = pages;
  // Only the address is kept, so the settings must outlive the window; the callers here pass parts
  // of context_.config. These fields are filled in before make_page, which reads settings and
  // pages, and before load_page, which reads page.
  w.settings = &settings;
  w.shell = this;
  w.page = settings.page;
  w.shown = make_page(w);
  if (!w.shown) {
    gtk_widget_destroy(window);
    w.window = nullptr;
    w.pages = nullptr;
    return nullptr;
  }
  // Keys go to the shown page (the overlay gives none a focus of its own).
  gtk_widget_grab_focus(GTK_WIDGET(w.shown->view));
  load_page(*w.shown, PageStart::fresh);
  // A window that starts hidden has begun loading its page all the same, so it has something to
  // show when it is raised.
  if (settings.visible) gtk_widget_show(window);
  return &w;
}

void WebShell::create_unlock_window() {
  if (unlock_.window == nullptr) build_window(context_.config.unlock_window, WindowLabel::unlock);
}

// Shows the window, restores it if it was minimised and asks for it to be in front. Does nothing
// for a window that was not built.
void WebShell::bring_forward(Window& w, bool center) {
  if (w.window == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w.window);
  if (center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_widget_show(w.window);
  gtk_window_deiconify(win);
  if (center) {
    // The position hint above serves a window being placed for the first time; the move below also
    // centres one that was placed before. There is no GdkWindow until the widget is realised, so
    // this comes after the show.
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
      GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
      if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        // Half of the space left over goes before the window: in a work area 1920 wide that starts
        // at 0, a window 400 wide lands at 760. Adding area.x and area.y keeps it on its own
        // monitor and clear of panels.
        gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
      }
    }
  }
  gtk_window_present(win);
}

// The main window is built at its first use and kept afterwards. If building fails, the unlock
// window is left as it was, so the person does not lose the window they have.
void WebShell::open_or_create_main_window() {
  if (main_.window == nullptr && build_window(context_.config.main_window, WindowLabel::main) == nullptr) {
    std::fprintf(stderr, "main window create failed: %s\n", "the web view could not be set up");
    return;
  }
  // Hiding sets off on_window_hidden, which ends the unlock window's standby or, during a
  // hand-over, brings it forward.
  if (unlock_.window != nullptr) gtk_widget_hide(unlock_.window);
  bring_forward(main_, false);
}

// Does not build the unlock window, so create_unlock_window must have run before.
void WebShell::raise_unlock_window() {
  if (main_.window != nullptr) gtk_widget_hide(main_.window);
  bring_forward(unlock_, true);
}

void WebShell::hide_now(WindowLabel window) {
  if (Window* w = window_of(window); w->window != nullptr) gtk_widget_hide(w->window);
}

void WebShell::choose_start_window(const std::vector<std::string>& argv) {
  const auto has = [&](std::string_view a) { return std::find(argv.begin(), argv.end(), a) != argv.end(); };
  // Looked at first, so a start with both flags opens no window.
  if (has("--autostart")) return;
  if (has("--extension-wake")) {
    raise_unlock_window();
    return;
  }
  open_or_create_main_window();
}

void WebShell::on_second_instance(const std::vector<std::string>& argv) {
  // The program path comes first; only the arguments after it count.
  const auto args =
      argv.size() > 1 ? std::vector<std::string>(argv.begin() + 1, argv.end()) : std::vector<std::string>{};
  if (std::find(args.begin(), args.end(), "--extension-wake") != args.end()) {
    focus_window_for_session();
  } else {
    show_window(WindowLabel::main);
  }
}

void WebShell::show_window(WindowLabel window) {
  if (window == WindowLabel::main) {
    post_to_main([this] { open_or_create_main_window(); });
  } else {
    // Raising and telling happen in one posted step, so the event is sent after the window has
    // come forward. It goes through deliver_now and so reaches the main window's page too.
    post_to_main([this] {
      raise_unlock_window();
      deliver_now("unlock-focus", "null");
    });
  }
}

void WebShell::hide_window(WindowLabel window) {
  post_to_main([this, window] { hide_now(window); });
}

void WebShell::set_preferences(const app::PagePreferences& preferences) {
  // The preferences are copied into the task, since the caller's may be gone by the time it runs.
  post_to_main([this, preferences] {
    preferences_ = preferences;
    if (tray_ != nullptr) tray_->set_language(preferences.language);
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme",
                   static_cast<gboolean>(preferences.theme == app::Theme::dark), nullptr);
    }
  });
}

void WebShell::set_tray(Tray* tray) {
  tray_ = tray;
  // Preferences may have arrived before there was a tray, so the language kept from them is
  // applied now.
  if (tray_ != nullptr) tray_->set_language(preferences_.language);
}

void WebShell::focus_window_for_session() {
  // Without a way to ask, the vault counts as locked and the unlock window is shown.
  const bool unlocked = services_.is_unlocked ? services_.is_unlocked() : false;
  show_window(unlocked ? WindowLabel::main : WindowLabel::unlock);
}

// Copies the name, because the view it was given may not last until the main loop runs the task.
// Nothing is thrown to the caller.
void WebShell::deliver(std::string_view name, std::string payload_json) noexcept {
  try {
    post_to_main([this, name = std::string(name), payload = std::move(payload_json)] { deliver_now(name, payload); });
  } catch (...) {
    // Out of memory while queueing: the event is dropped, as any failed emit.
  }
}

void WebShell::deliver_now(const std::string& name, const std::string& payload_json) {
  // The locked event is not sent on as a script. at_lock runs first, then both windows get new
  // pages; renew_page also ends a standby and cancels a hand-over that was under way.
  if (name == session::kEventVaultLocked) {
    if (services_.at_lock) services_.at_lock();
    // A fresh page starts locked: no process keeps what the old one held.
    for (Window* w : {&main_, &unlock_}) renew_page(*w, PageStart::fresh);
    return;
  }
  const std::string script = event_script(name, payload_json);
  for (Window* w : {&main_, &unlock_}) {
    // send_event keeps the script for a page that is not listening yet and drops it for a retired
    // one.
    if (w->shown) send_event(*w->shown, script);
    // A standby takes the vault only when the program hands it the window.
    if (w->next && name != session::kEventVaultUnlocked) send_event(*w->next, script);
  }
}

ShellHandle WebShell::handle() {
  // The quit function holds a pointer to this shell, so it must not be called after the shell is
  // gone.
  return ShellHandle{app::AppHandle{*this, *this}, [this](int code) { quit(code); }};
}

void WebShell::quit(int exit_code) {
  post_to_main([this, exit_code] {
    exit_code_ = exit_code;
    // gtk_main_quit may only be called while a main loop runs. The exit code is stored either way.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void WebShell::stop_work() {
  commands_.stop(drain_main_loop);
  slow_.stop(drain_main_loop);
}

}  // namespace pemberdax::shell
