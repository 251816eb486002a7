// The life of a page's web process. The script engine frees strings when
// it likes, so a password the page was shown or had typed into it may stay
// in that process long after the page let go of it. The one sure way to
// hand that memory back to the system is to end the process: at every lock
// every page is, and the page that opened the vault is once it shows it.
// That page goes on showing the vault while its successor loads behind it
// in a view and process of its own; the successor comes forward once it
// shows the vault too, and the old view and its process end. A process
// that ends by itself (a crash, the memory limit) gets its page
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

long long monotonic_ms() { return static_cast<long long>(g_get_monotonic_time() / 1000); }

void WebShell::load_page(Page& p, PageStart start) {
  const std::string uri = base_uri_ + p.window->page + std::string(start_mark(start));
  webkit_web_view_load_uri(p.view, uri.c_str());
}

WebShell::Page* WebShell::page_by_id(std::uint64_t id) {
  for (Window* w : {&main_, &unlock_}) {
    for (Page* p : {w->shown.get(), w->next.get()}) {
      if (p != nullptr && p->id == id) return p;
    }
  }
  return nullptr;
}

void WebShell::renew_page(Window& w, PageStart start) {
  // A page loading behind goes too: nothing is left holding anything.
  end_page(w.next);
  if (!w.shown) return;
  Page& p = *w.shown;
  // The new page opens a line of its own, and is known by a new name.
  p.line.reset();
  p.opened_vault = false;
  p.id = ++last_page_id_;
  webkit_web_view_terminate_web_process(p.view);
  load_page(p, start);
}

// How long a renewed page may take to show the vault before it is shown
// whatever it shows: the old process holds what was typed into it.
constexpr guint kNextPageSeconds = 30;

void WebShell::renew_behind(Window& w) {
  // A window out of sight is renewed where it is: nobody sees it load.
  if (!visible(w.label)) {
    renew_page(w, PageStart::renewed);
    return;
  }
  w.shown->opened_vault = false;
  end_page(w.next);
  w.next = make_page(w);
  if (!w.next) {
    renew_page(w, PageStart::renewed);
    return;
  }
  gtk_overlay_reorder_overlay(GTK_OVERLAY(w.pages), GTK_WIDGET(w.next->view), 0);
  // On the log: its process has started and its page is coming in.
  g_signal_connect(w.next->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer page) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     std::fprintf(stderr, "[%lld ms] the %s window's renewed page is coming in\n", monotonic_ms(),
                                  std::string(app::window_label_name(static_cast<Page*>(page)->window->label)).c_str());
                   }),
                   w.next.get());
  load_page(*w.next, PageStart::renewed);
  std::fprintf(stderr, "[%lld ms] the %s window's renewed page loads behind the shown one\n", monotonic_ms(),
               std::string(app::window_label_name(w.label)).c_str());
  w.next_deadline = g_timeout_add_seconds(
      kNextPageSeconds,
      [](gpointer window) {
        auto& late = *static_cast<Window*>(window);
        late.next_deadline = 0;
        late.shell->show_next_page(late);
        return G_SOURCE_REMOVE;
      },
      &w);
}

void WebShell::show_next_page(Window& w) {
  if (w.next_deadline != 0) g_source_remove(w.next_deadline);
  w.next_deadline = 0;
  std::unique_ptr<Page> old = std::move(w.shown);
  w.shown = std::move(w.next);
  end_page(old);
  gtk_widget_grab_focus(GTK_WIDGET(w.shown->view));
  std::fprintf(stderr, "[%lld ms] the %s window shows its renewed page\n", monotonic_ms(),
               std::string(app::window_label_name(w.label)).c_str());
}

void WebShell::renew_pages_after_unlock() {
  post_to_main([this] {
    for (Window* w : {&main_, &unlock_}) {
      // Only the page the vault was opened from comes back showing it.
      if (w->shown && w->shown->opened_vault) renew_behind(*w);
    }
  });
}

void WebShell::page_ready(app::WindowLabel window, app::PageScreen screen) {
  post_to_main([this, id = calling_page_, window, screen] { page_shows(id, window, screen); });
}

void WebShell::page_shows(std::uint64_t id, app::WindowLabel window, app::PageScreen screen) {
  Page* p = page_by_id(id);
  if (p == nullptr) return;  // a page since ended or loaded again
  Window& w = *p->window;
  if (w.next.get() == p) {
    // Behind the shown page nothing takes keys: it comes forward once it
    // shows the vault.
    if (screen != app::PageScreen::vault) return;
    show_next_page(w);
  }
  // Told on the log, where the program's own tests wait for it before they type.
  std::fprintf(stderr, "[%lld ms] the %s window's page is ready on its %s screen\n", monotonic_ms(),
               std::string(app::window_label_name(window)).c_str(), std::string(app::page_screen_name(screen)).c_str());
}

void WebShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer page) {
  auto& p = *static_cast<Page*>(page);
  // Ended by renew_page or end_page, which see to the page themselves.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  Window& w = *p.window;
  WebShell& shell = *w.shell;
  const std::string label(app::window_label_name(w.label));
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash";
  if (w.next.get() == &p) {
    // The renewed page never came: the shown one is renewed where it is.
    std::fprintf(stderr, "the %s window's renewed page ended (%s); the page is renewed in place\n", label.c_str(), why);
    // Not inside the view's own signal: renewing ends that view.
    post_to_main([&shell, &w, id = p.id] {
      if (w.next && w.next->id == id) shell.renew_page(w, PageStart::renewed);
    });
    return;
  }
  std::fprintf(stderr, "the %s window's page ended (%s); it is loaded again\n", label.c_str(), why);
  p.line.reset();
  p.opened_vault = false;
  p.id = ++shell.last_page_id_;
  shell.load_page(p, PageStart::recovered);
}

}  // namespace pemberdax::shell
