// The framework commands ("plugin:...") that the capability grants: the
// application queries, events, window queries, the file dialogs, the
// opener, the process restart and the updater.

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <filesystem>

#include "page_api.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "web_shell.hpp"

namespace pemberdax::shell {
namespace {

// Quotes and escapes the text. Answers carry JSON, so a plain string has to pass through here
// before ok().
std::string json_text(std::string_view s) {
  std::string out;
  json::write_json_string(out, s);
  return out;
}

// Takes finished JSON, such as "null" or the result of json_text, and adds no quoting.
app::CommandAnswer ok(std::string json) { return app::CommandAnswer{true, std::move(json)}; }

// A missing member, one of another type and a value that is no object all read as absent, so
// callers have one case to handle.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* m = v.as_object().find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Only a JSON true counts; the number 1 or the text "true" reads as false.
bool bool_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  const json::Value* m = v.as_object().find(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

// The page's options object may sit under "options" (the usual framework
// call shape) or at the top.
const json::Value& options_of(const json::Value& args) {
  // The result refers into `args` and is valid only while that lives. An "options" that is not an
  // object is passed over.
  if (args.is_object()) {
    if (const json::Value* o = args.as_object().find("options"); o != nullptr && o->is_object()) return *o;
  }
  return args;
}

std::string release_json(const UpdateRelease& r, std::string_view current) {
  std::string out = "{";
  bool first = true;
  json::write_field_str(out, first, "version", r.version);
  json::write_field_str(out, first, "currentVersion", current);
  json::write_field_str(out, first, "body", r.notes);
  json::write_field_str(out, first, "date", r.pub_date);
  out += '}';
  return out;
}

// The chosen path (or list of paths, for a multiple choice) as JSON.
std::string chosen_json(GtkFileChooser* chooser, bool multiple) {
  // A multiple choice gives a list even for one file, as in ["/tmp/a"], where a single choice
  // gives "/tmp/a", or null when there is none. GTK hands over both the list and its names, so
  // both are freed.
  json::Array paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f != nullptr; f = f->next) paths.push_back(json::Value(static_cast<const char*>(f->data)));
  g_slist_free_full(files, g_free);
  if (multiple) return json::to_json_string(json::Value(std::move(paths)));
  return paths.empty() ? std::string("null") : json::to_json_string(paths.front());
}

}  // namespace

// "/home/u/notes/a.txt" starts in "/home/u/notes". A bare name like "a.txt" has no folder, so the
// first of documents and downloads that exists is taken, and the home folder failing both.
std::string dialog_start_folder(std::string_view default_path) {
  const std::filesystem::path p(default_path);
  if (p.has_parent_path()) return p.parent_path().string();
  for (const GUserDirectory dir : {G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD}) {
    const char* folder = g_get_user_special_dir(dir);
    // With an error code, a folder that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (folder != nullptr && std::filesystem::is_directory(folder, ec)) return folder;
  }
  return g_get_home_dir();
}

// Runs on the main thread once handle_call has checked the command against the capabilities, so it
// may touch GTK directly. Each path must use `answer` exactly once, because it also releases the
// references held for the call; only a successful restart never gets there. It may be called from
// another thread, as it posts itself back to the main one.
void WebShell::handle_plugin(Window& from, const std::string& name, std::string_view args_json,
                             std::function<void(app::CommandAnswer)> answer) {
  // Arguments that do not parse become an empty object, so commands that need none still work and
  // the others find their members absent.
  auto parsed = json::json_value_from_slice(args_json);
  const json::Value args = parsed ? std::move(*parsed) : json::Value(json::Object{});
  const ApplicationConfiguration& config = context_.config;
  GtkWindow* window = GTK_WINDOW(from.window);

  if (name == "plugin:app|version") return answer(ok(json_text(config.package.version_text)));
  if (name == "plugin:app|name") return answer(ok(json_text(config.product_name)));
  if (name == "plugin:app|identifier") return answer(ok(json_text(config.identifier)));
  if (name == "plugin:app|supports_multiple_windows") return answer(ok("true"));
  // Nothing is recorded here for a listener; the call is simply acknowledged.
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return answer(ok("null"));
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    const auto event = text_member(args, "event");
    if (!event || !app::is_valid_event_name(*event)) return answer(rejection("invalid event name"));
    // An event without a payload carries null. A given one is written out again from the parsed
    // value, so what is delivered is well-formed JSON.
    std::string payload = "null";
    if (const json::Value* p = args.is_object() ? args.as_object().find("payload") : nullptr) {
      payload = json::to_json_string(*p);
    }
    deliver(*event, std::move(payload));
    return answer(ok("null"));
  }
  if (name == "plugin:window|is_visible") return answer(ok(gtk_widget_get_visible(from.window) ? "true" : "false"));
  if (name == "plugin:window|is_focused") return answer(ok(gtk_window_is_active(window) ? "true" : "false"));
  if (name == "plugin:window|is_resizable") return answer(ok(gtk_window_get_resizable(window) ? "true" : "false"));
  // GTK gives null for a window whose title was never set.
  if (name == "plugin:window|title")
    return answer(ok(json_text(gtk_window_get_title(window) ? gtk_window_get_title(window) : "")));
  if (name == "plugin:window|inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    // Doubled braces are literal ones to fmt: 800 by 600 gives {"width":800,"height":600}.
    return answer(ok(fmt::format(R"({{"width":{},"height":{}}})", w, h)));
  }
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    // Returns while the dialog is still open; the answer follows when the user closes it.
    return file_dialog(from, name == "plugin:dialog|save", options_of(args), std::move(answer));
  }
  if (name == "plugin:opener|open_url") {
    const auto url = text_member(args, "url");
    // The same path a clicked link takes, so both obey the opener's scope and its rule for web
    // addresses.
    if (auto r = open_in_system(url.value_or("")); !r) return answer(rejection(r.error().message()));
    return answer(ok("null"));
  }
  if (name == "plugin:opener|reveal_item_in_dir") {
    const auto path = text_member(args, "path");
    if (!path || path->empty()) return answer(rejection("path is required"));
    // Opens the folder that holds the item: for "/home/u/a.txt" that is "/home/u", turned into a
    // file URI with its special characters escaped.
    GFile* folder = g_file_new_for_path(std::filesystem::path(*path).parent_path().c_str());
    char* uri = g_file_get_uri(folder);
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_object_unref(folder);
    if (!launched) {
      // Copied out before the error that owns the message is freed.
      const std::string text = error ? error->message : "the folder could not be shown";
      if (error) g_error_free(error);
      return answer(rejection(text));
    }
    return answer(ok("null"));
  }
  if (name == "plugin:process|restart") {
    // The pointers lead into options_.argv, which must stay unchanged until execv. The list ends
    // in a null pointer, as execv requires.
    std::vector<char*> argv;
    for (const auto& a : options_.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so this has to be a usable path. The fallback needs at least one
    // entry in argv.
    const std::string& program = options_.program_path.empty() ? options_.argv.front() : options_.program_path;
    // execv discards whatever stdio still holds in its buffers.
    std::fflush(nullptr);
    // The new image must not inherit the bridge's listening socket or any
    // other descriptor: every one past the standard three closes on exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // An older kernel lacks the call or its flag. The flag is then set one descriptor at a time,
      // and fcntl merely fails for numbers that are not open.
      for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Returns only on failure. The descriptors were marked, not closed, so the program can then
    // carry on with them and report the error.
    execv(program.c_str(), argv.data());
    return answer(rejection(fmt::format("restart failed: {}", std::strerror(errno))));
  }
  if (name == "plugin:updater|check") {
    if (updater_ == nullptr) return answer(rejection(kNoUpdateServer, ErrorKind::unavailable));
    // Done on slow_ so that the windows keep responding while the server is asked.
    slow_.post([this, answer = std::move(answer)] {
      auto found = updater_->check(std::chrono::seconds(15));
      if (!found) return answer(rejection(found.error().message(), found.error().kind()));
      if (!*found) return answer(ok("null"));
      // Written before the release is moved away below, which would leave its fields empty.
      std::string reply = release_json(**found, context_.config.package.version_text);
      {
        // Stored before the answer goes out, so a page that installs as soon as it hears of the
        // release will find it. The lock is needed because handle_plugin reads release_ outside
        // this task.
        std::lock_guard lock(release_mutex_);
        release_ = std::move(*found);
      }
      answer(ok(std::move(reply)));
    });
    return;
  }
  // All three names run the whole download_and_install.
  if (name == "plugin:updater|download_and_install" || name == "plugin:updater|download" ||
      name == "plugin:updater|install") {
    if (updater_ == nullptr) return answer(rejection(kNoUpdateServer, ErrorKind::unavailable));
    std::optional<UpdateRelease> release;
    {
      std::lock_guard lock(release_mutex_);
      // The task gets its own copy, so a later check may replace release_ while the download runs.
      release = release_;
    }
    if (!release) return answer(rejection("No update has been offered; check for updates first"));
    slow_.post([this, release = std::move(*release), answer = std::move(answer)] {
      if (auto r = updater_->download_and_install(release); !r) return answer(rejection(r.error().message()));
      answer(ok("null"));
    });
    return;
  }
  answer(rejection(app::command_not_found_text(name)));
}

void WebShell::file_dialog(Window& from, bool save, const json::Value& args,
                           std::function<void(app::CommandAnswer)> answer) {
  const std::string title = text_member(args, "title").value_or(save ? "Save" : "Open");
  // Saving takes precedence: "directory" is looked at only when opening. The null labels leave GTK
  // its default button texts.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(from.window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (bool_member(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK allows several files only when opening, so the option is ignored for a save.
  const bool multiple = !save && bool_member(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string default_path = text_member(args, "defaultPath").value_or("");
  gtk_file_chooser_set_current_folder(chooser, dialog_start_folder(default_path).c_str());
  // A default of "/home/u/report.pdf" opens in "/home/u" with "report.pdf" filled in as the name.
  if (save && !default_path.empty()) {
    gtk_file_chooser_set_current_name(chooser, std::filesystem::path(default_path).filename().c_str());
  }
  if (args.is_object()) {
    if (const json::Value* filters = args.as_object().find("filters"); filters != nullptr && filters->is_array()) {
      for (const json::Value& f : filters->as_array()) {
        // The chooser takes over the new filter, so it is not released here. An extension "json"
        // becomes the pattern "*.json", and entries that are not text are skipped.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_member(f, "name").value_or("").c_str());
        if (const json::Value* ext = f.is_object() ? f.as_object().find("extensions") : nullptr;
            ext != nullptr && ext->is_array()) {
          for (const json::Value& e : ext->as_array()) {
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.as_string()).c_str());
          }
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
  }
  // What the response needs after file_dialog has returned. It lives on the heap because a GTK
  // callback receives a single pointer.
  struct Pending {
    std::function<void(app::CommandAnswer)> answer;
    bool multiple;
  };
  auto* pending = new Pending{std::move(answer), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     // Takes ownership back, so the state is freed when the callback ends. The
                     // handler must therefore run only once for each dialog.
                     std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                     // Cancelling is not an error: the promise resolves with null.
                     std::string reply =
                         response == GTK_RESPONSE_ACCEPT ? chosen_json(GTK_FILE_CHOOSER(d), pending->multiple) : "null";
                     pending->answer(app::CommandAnswer{true, std::move(reply)});
                     // Drops the reference that kept the dialog alive since it was made. It comes
                     // last because the chosen names are read from the dialog.
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace pemberdax::shell
