#include "pemberdax/shell/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <future>
#include <string>

#include "web_shell.hpp"

namespace pemberdax::shell {
namespace {

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs `fn` on the main loop and waits for its result.
template <class T>
T run_on_main(std::function<T()> fn) {
  std::promise<T> promise;
  auto future = promise.get_future();
  post_to_main([&] { promise.set_value(fn()); });
  return future.get();
}

// The text as GTK hands it, wiped once copied into a SecretString.
Result<SecretString> take_text(gchar* text) {
  if (text == nullptr) return fail("the clipboard holds no text", ErrorKind::not_found);
  SecretString out(text);
  explicit_bzero(text, std::char_traits<char>::length(text));
  g_free(text);
  return out;
}

// What the program put on the clipboard: GTK serves it from here (rather
// than from a copy of its own, freed unwiped), and it is wiped when the
// clipboard is set again or another program takes it.
struct Served {
  SecretString text;
};

void serve_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  const SecretString& text = static_cast<Served*>(owner)->text;
  gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
}

void drop_served(GtkClipboard*, gpointer owner) { delete static_cast<Served*>(owner); }

// A task waiting on the main loop, and whether its clipboard is still there.
struct Timed {
  std::weak_ptr<int> alive;
  std::function<void()> task;
};

gboolean run_timed(gpointer p) {
  auto* timed = static_cast<Timed*>(p);
  if (!timed->alive.expired()) timed->task();
  return G_SOURCE_REMOVE;
}

void drop_timed(gpointer p) { delete static_cast<Timed*>(p); }

}  // namespace

Result<SecretString> GtkTextClipboard::read_text() {
  if (on_main_thread()) return take_text(gtk_clipboard_wait_for_text(system_clipboard()));
  // Asked from another thread: an asynchronous request on the main loop,
  // so the loop never runs nested inside a posted task.
  std::promise<Result<SecretString>> promise;
  auto future = promise.get_future();
  post_to_main([&promise] {
    gtk_clipboard_request_text(
        system_clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer p) {
          auto* promise = static_cast<std::promise<Result<SecretString>>*>(p);
          promise->set_value(take_text(text ? g_strdup(text) : nullptr));
        },
        &promise);
  });
  return future.get();
}

Result<void> GtkTextClipboard::write_text(std::string_view text) {
  const SecretString copy(text);
  auto write = [&copy]() -> Result<void> {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* served = new Served{copy};
    const bool owned = gtk_clipboard_set_with_data(system_clipboard(), targets, static_cast<guint>(count), &serve_text,
                                                   &drop_served, served) != FALSE;
    gtk_target_table_free(targets, count);
    if (!owned) {
      delete served;
      return fail("the clipboard could not be taken");
    }
    return {};
  };
  if (on_main_thread()) return write();
  return run_on_main<Result<void>>(write);
}

Result<void> GtkTextClipboard::clear() { return write_text(""); }

void GtkTextClipboard::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // GLib takes a source from any thread; it runs on the main loop.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &run_timed,
                     new Timed{alive_, std::move(task)}, &drop_timed);
}

}  // namespace pemberdax::shell
