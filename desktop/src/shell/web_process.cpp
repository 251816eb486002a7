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

namespace {

// How a page was loaded, told in its address; the page reads the mark once
// and drops it. Without one a page starts locked, whatever the vault's state.
std::string_view start_mark(WebShell::PageStart start) {
  switch (start) {
    case WebShell::PageStart::fresh:
      return "";
    case WebShell::PageStart::renewed:
      return "#renewed";
    case WebShell::PageStart::recovered:
      return "#recovered";
  }
  return "";
}

}  // namespace

void WebShell::watch_web_process(Window& w) {
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(&WebShell::on_web_process_terminated), &w);
}

void WebShell::load_page(Window& w, PageStart start) {
  const std::string uri = base_uri_ + w.page + std::string(start_mark(start));
  webkit_web_view_load_uri(w.view, uri.c_str());
}

void WebShell::renew_page(Window& w, PageStart start) {
  // The new page opens a line of its own.
  w.line.reset();
  w.opened_vault = false;
  if (w.view == nullptr) return;
  webkit_web_view_terminate_web_process(w.view);
  load_page(w, start);
}

void WebShell::renew_pages_after_unlock() {
  post_to_main([this] {
    for (Window* w : {&main_, &unlock_}) {
      // Only the page the vault was opened from comes back showing it.
      if (w->opened_vault) renew_page(*w, PageStart::renewed);
    }
  });
}

void WebShell::page_ready(app::WindowLabel window, app::PageScreen screen) {
  // Told on the log, where the program's own tests wait for it before they type.
  std::fprintf(stderr, "the %s window's page is ready on its %s screen\n",
               std::string(app::window_label_name(window)).c_str(), std::string(app::page_screen_name(screen)).c_str());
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
  w.shell->load_page(w, PageStart::recovered);
}

}  // namespace pemberdax::shell
