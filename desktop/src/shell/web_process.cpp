// The life of a page's web process. The script engine frees strings when
// it likes, so a password the page was shown or had typed into it may stay
// in that process long after the page let go of it. The one sure way to
// hand that memory back to the system is to end the process: at every lock
// every page is, and the page that opened the vault is once it shows it. A
// process that ends by itself (a crash, the memory limit) gets its page
// loaded again in the session's present state, and the page says so once.

#include <cstdio>
#include <string>

#include "web_shell.hpp"

namespace pemberdax::shell {

// The page reads this mark once and drops it from its address.
constexpr std::string_view kRecoveredMark = "#recovered";

void WebShell::watch_web_process(Window& w) {
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(&WebShell::on_web_process_terminated), &w);
}

void WebShell::load_page(Window& w, bool after_crash) {
  std::string uri = base_uri_ + w.page;
  if (after_crash) uri += kRecoveredMark;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

void WebShell::renew_page(Window& w) {
  // The new page opens a line of its own.
  w.line.reset();
  w.opened_vault = false;
  if (w.view == nullptr) return;
  webkit_web_view_terminate_web_process(w.view);
  load_page(w, false);
}

void WebShell::renew_pages_after_unlock() {
  post_to_main([this] {
    for (Window* w : {&main_, &unlock_}) {
      if (w->opened_vault) renew_page(*w);
    }
  });
}

void WebShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer window) {
  auto& w = *static_cast<Window*>(window);
  // Ended by renew_page, which loads the page itself.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "the %s window's page ended (%s); it is loaded again\n",
               std::string(app::window_label_name(w.label)).c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  w.line.reset();
  w.opened_vault = false;
  w.shell->load_page(w, true);
}

}  // namespace pemberdax::shell
