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
    gtk_clipboard_set_text(system_clipboard(), copy.view().data(), static_cast<gint>(copy.view().size()));
    return {};
  };
  if (on_main_thread()) return write();
  return run_on_main<Result<void>>(write);
}

Result<void> GtkTextClipboard::clear() { return write_text(""); }

}  // namespace pemberdax::shell
