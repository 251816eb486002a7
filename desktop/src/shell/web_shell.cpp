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

std::string profile_folder(const ProgramOptions& options, const char* (*base)(), std::string_view leaf) {
  if (!options.profile_dir.empty()) return (std::filesystem::path(options.profile_dir) / leaf).string();
  return (std::filesystem::path(base()) / "com.pemberdax.app" / leaf).string();
}

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

void drain_main_loop() {
  // Bounded: a source that is always ready must not hold the end for ever.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// ---- SerialWorker ----

SerialWorker::SerialWorker() {
  thread_ = OwnedStackThread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    finished_ = true;
    finished_wake_.notify_all();
  });
}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::stop(const std::function<void()>& while_waiting) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  jobs_.clear();
  wake_.notify_all();
  while (!finished_) {
    if (!while_waiting) {
      finished_wake_.wait(lock, [this] { return finished_; });
      break;
    }
    lock.unlock();
    while_waiting();
    lock.lock();
    finished_wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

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
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &WebShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebShell::~WebShell() {
  for (Window* w : {&unlock_, &main_}) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

WebShell::Window* WebShell::window_of(WindowLabel label) { return label == WindowLabel::main ? &main_ : &unlock_; }

WebKitWebView* WebShell::view_of(WindowLabel label) const {
  return label == WindowLabel::main ? main_.view : unlock_.view;
}

bool WebShell::visible(WindowLabel label) const {
  const Window& w = label == WindowLabel::main ? main_ : unlock_;
  return w.window != nullptr && gtk_widget_get_visible(w.window);
}

WebShell::Window* WebShell::build_window(const WindowSettings& settings, WindowLabel label) {
  Window& w = *window_of(label);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(page_api_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr)) {
    g_object_unref(content);
    return nullptr;
  }
  g_signal_connect(content, "script-message-with-reply-received::pemberdax", G_CALLBACK(&WebShell::on_message), &w);
  // The start-up benchmark times both starts: the main window's and the
  // unlock window's (--extension-wake).
  if ((label == WindowLabel::unlock || label == WindowLabel::main) &&
      std::getenv("PEMBERDAX_FIRST_PAINT_PROBE") != nullptr)
    add_paint_probe(content);
  g_object_set_data(G_OBJECT(content), "pemberdax-shell", this);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  choose_painter(web_settings, gpu_present_);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "settings", web_settings, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  const GdkRGBA background{settings.background.red / 255.0, settings.background.green / 255.0,
                           settings.background.blue / 255.0, settings.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WebShell::on_decide_policy), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  // A fixed-size window gets equal bounds instead of GTK's non-resizable
  // mode: that mode sizes a window to its content, and a web view reports
  // the page's whole height as its natural size.
  GdkGeometry geometry{};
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
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&WebShell::on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&WebShell::on_focus_in), this);
  gtk_widget_show(GTK_WIDGET(view));

  w.window = window;
  w.view = view;
  webkit_web_view_load_uri(view, (base_uri_ + settings.page).c_str());
  if (settings.visible) gtk_widget_show(window);
  return &w;
}

void WebShell::create_unlock_window() {
  if (unlock_.window == nullptr) build_window(context_.config.unlock_window, WindowLabel::unlock);
}

void WebShell::bring_forward(Window& w, bool center) {
  if (w.window == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w.window);
  if (center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_widget_show(w.window);
  gtk_window_deiconify(win);
  if (center) {
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
      GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
      if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
      }
    }
  }
  gtk_window_present(win);
}

void WebShell::open_or_create_main_window() {
  if (main_.window == nullptr && build_window(context_.config.main_window, WindowLabel::main) == nullptr) {
    std::fprintf(stderr, "main window create failed: %s\n", "the web view could not be set up");
    return;
  }
  if (unlock_.window != nullptr) gtk_widget_hide(unlock_.window);
  bring_forward(main_, false);
}

void WebShell::raise_unlock_window() {
  if (main_.window != nullptr) gtk_widget_hide(main_.window);
  bring_forward(unlock_, true);
}

void WebShell::hide_now(WindowLabel window) {
  if (Window* w = window_of(window); w->window != nullptr) gtk_widget_hide(w->window);
}

void WebShell::choose_start_window(const std::vector<std::string>& argv) {
  const auto has = [&](std::string_view a) { return std::find(argv.begin(), argv.end(), a) != argv.end(); };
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
  if (tray_ != nullptr) tray_->set_language(preferences_.language);
}

void WebShell::focus_window_for_session() {
  const bool unlocked = services_.is_unlocked ? services_.is_unlocked() : false;
  show_window(unlocked ? WindowLabel::main : WindowLabel::unlock);
}

void WebShell::deliver(std::string_view name, std::string payload_json) noexcept {
  try {
    post_to_main([this, name = std::string(name), payload = std::move(payload_json)] { deliver_now(name, payload); });
  } catch (...) {
    // Out of memory while queueing: the event is dropped, as any failed emit.
  }
}

void WebShell::deliver_now(const std::string& name, const std::string& payload_json) {
  if (name == session::kEventVaultLocked && services_.at_lock) services_.at_lock();
  const std::string script = event_script(name, payload_json);
  for (Window* w : {&main_, &unlock_}) {
    // Locked, the program keeps no key that opens what the engine kept.
    if (name == session::kEventVaultLocked) w->line.reset();
    if (w->view == nullptr) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

ShellHandle WebShell::handle() {
  return ShellHandle{app::AppHandle{*this, *this}, [this](int code) { quit(code); }};
}

void WebShell::quit(int exit_code) {
  post_to_main([this, exit_code] {
    exit_code_ = exit_code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void WebShell::stop_work() {
  commands_.stop(drain_main_loop);
  slow_.stop(drain_main_loop);
}

// ---- GTK callbacks ----

void WebShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<WebShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (uri == nullptr || std::string_view(uri).substr(0, prefix.size()) != prefix) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of this program");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<AssetResponse> served = [&] {
    std::lock_guard lock(self->random_mutex_);
    return serve_asset(self->context_.assets, path ? path : "", self->context_.config.content_security_policy,
                       system_random());
  }();
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean WebShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self_ptr) {
  auto* self = static_cast<WebShell*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const std::string own = std::string(kAppOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.compare(0, own.size(), own) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the program's windows; a link the user
  // followed goes to the system's opener when the opener's scope allows it.
  webkit_policy_decision_ignore(decision);
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (user_link && uri.compare(0, own.size(), own) != 0) self->open_external(uri);
  return TRUE;
}

gboolean WebShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<WebShell*>(self_ptr);
  gtk_widget_hide(widget);
  // Closing only hides while the tray's quit can end the program; without
  // a tray icon on screen, closing the main window is the way to quit.
  if (widget == self->main_.window && (self->tray_ == nullptr || !self->tray_->shown())) self->quit(0);
  return TRUE;
}

gboolean WebShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<WebShell*>(self_ptr);
  if (self->services_.try_record_activity) self->services_.try_record_activity();
  return FALSE;
}

Result<void> WebShell::open_in_system(const std::string& uri) {
  if (!opener_url_in_scope(context_.capabilities, uri)) {
    return fail(fmt::format("Not allowed to open url {}", uri), ErrorKind::invalid_input);
  }
  // mailto: and tel: as they are; web addresses only by the opener's rule
  // (https, or http to this machine).
  if (uri.starts_with("http:") || uri.starts_with("https:")) PDX_TRY_VOID(platform::check_external_url(uri));
  if (services_.opener == nullptr) return fail("No opener is available");
  return services_.opener->open(uri);
}

void WebShell::open_external(const std::string& uri) {
  if (auto r = open_in_system(uri); !r) {
    std::fprintf(stderr, "opening %s failed: %s\n", uri.c_str(), r.error().message().c_str());
  }
}

// ---- calls from a page ----

gboolean WebShell::on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer window_ptr) {
  auto* self = static_cast<WebShell*>(g_object_get_data(G_OBJECT(manager), "pemberdax-shell"));
  auto& from = *static_cast<Window*>(window_ptr);
  if (self == nullptr || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  JSCContext* js = jsc_value_get_context(message);
  auto answer_text = [&](const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  };
  auto text_of = [&](const char* property) -> std::optional<std::string> {
    JSCValue* v = jsc_value_object_get_property(message, property);
    std::optional<std::string> out;
    if (v != nullptr && jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s;
      g_free(s);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
  };
  // The page opens its line with its public key, in base64.
  if (jsc_value_object_has_property(message, "open")) {
    // A key that is not text reads as no bytes, which the channel refuses.
    const auto raw = crypto::base64_decode(text_of("open").value_or(""));
    auto opening = raw ? open_page_channel(*raw) : Result<ChannelOpening>(std::unexpected(raw.error()));
    if (!opening) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    from.line = std::move(opening->key);
    answer_text(opening->public_key);
    return TRUE;
  }
  std::optional<std::string> name = text_of("name");
  std::optional<std::string> sealed = text_of("sealed");
  if (!name || !sealed) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  // No line (the program locked since), or a call sealed under another key:
  // the page opens a new line and sends it again. It was not read.
  std::optional<SecretString> args;
  if (from.line) {
    if (auto opened = open_from_page(*from.line, call_label(*name), *sealed)) args = std::move(*opened);
  }
  if (!args) {
    answer_text(std::string(kChannelReopen));
    return TRUE;
  }
  self->handle_call(from, std::move(*name), std::move(*args), reply, js);
  return TRUE;
}

void WebShell::handle_call(Window& from, std::string name, SecretString args_json, WebKitScriptMessageReply* reply,
                           JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  WebKitWebView* view = from.view;
  g_object_ref(view);
  // Answers on the main thread, whichever thread produced the answer, sealed
  // under the key the call came with (a lock meanwhile drops only the line).
  auto answer = [reply, view, js, key = *from.line, label = reply_label(name)](app::CommandAnswer a) {
    auto finish = [reply, view, js, key, label, a = std::move(a)] {
      std::string envelope = reply_envelope(a);
      const std::string sealed = seal_for_page(key, label, envelope);
      zeroize_string(envelope);
      JSCValue* value = jsc_value_new_string(js, sealed.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
      g_object_unref(view);
    };
    post_to_main(std::move(finish));
  };

  const char* page = webkit_web_view_get_uri(view);
  const std::string own = std::string(kAppOrigin) + "/";
  const PageOrigin origin =
      page != nullptr && std::string_view(page).substr(0, own.size()) == own ? PageOrigin::local : PageOrigin::remote;
  const std::string label(app::window_label_name(from.label));
  if (auto allowed = check_command(context_.capabilities, name, label, origin); !allowed) {
    answer(rejection(allowed.error().message(), allowed.error().kind()));
    return;
  }
  if (is_plugin_command(name)) {
    handle_plugin(from, name, args_json.view(), std::move(answer));
    return;
  }
  commands_.post([this, name = std::move(name), args_json = std::move(args_json), answer = std::move(answer)] {
    std::optional<app::CommandAnswer> a;
    if (handler_) a = handler_(name, args_json.view(), false);
    answer(a ? std::move(*a) : rejection(app::command_not_found_text(name), ErrorKind::not_found));
  });
}

}  // namespace pemberdax::shell
