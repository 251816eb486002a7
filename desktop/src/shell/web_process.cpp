// The life of a page's web process. The script engine frees strings when
// it likes, so a password the page was shown or had typed into it may stay
// in that process long after the page let go of it. The one sure way to
// hand that memory back to the system is to end the process: at every lock
// every page is, and the page the vault was opened from is at the unlock.
//
// While a window's vault is locked, a standby (a page in a view and process
// of its own, never a related view, that holds no secret) loads behind the
// page the person types into and shows no screen. When a call from the shown
// page opens the vault, that page is retired: it is answered nothing more,
// hears no event and takes no input, so it never shows the vault. The
// standby is told and has the focus from then on (the page keeps what is
// typed before it draws the vault); it takes the vault and comes forward once
// a frame of it is drawn (after kHandOverMs at the latest), and the retired
// page's process ends then. The vault so appears once, in the page that stays.
// Without a standby the retired page is loaded afresh where it is. A process
// that ends by itself (a crash, the memory limit) gets its page loaded again
// in the session's present state, and the page says so once.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "page_api.hpp"
#include "pemberdax/session/session.hpp"
#include "web_shell.hpp"

namespace pemberdax::shell {

namespace {

// How a page was loaded, told in its address; the page reads the mark once
// and drops it.
std::string_view start_mark(WebShell::PageStart start) {
  switch (start) {
    case WebShell::PageStart::fresh:
      return "";
    case WebShell::PageStart::standby:
      return "#standby";
    case WebShell::PageStart::recovered:
      return "#recovered";
  }
  return "";
}

// How long the page the vault was opened from may stay after the unlock
// answered while the standby draws the vault: its process holds what was
// typed into it. A loaded machine takes up to as long again to end it.
constexpr guint kHandOverMs = 300;

// Events kept for a page whose script is not running yet; the oldest go
// first past this (a page that never loads).
constexpr std::size_t kWaitingEvents = 256;

// A standby that ended by itself this many times in a row is not made again
// until the window's page loads afresh.
constexpr int kStandbyCrashes = 3;

// On the log, with the program's clock: the real-program tests wait on
// these lines and read the times.
void note_window(app::WindowLabel window, std::string_view what) {
  const std::string line =
      fmt::format("[{} ms] the {} window{}\n", monotonic_ms(), app::window_label_name(window), what);
  std::fputs(line.c_str(), stderr);
}

}  // namespace

long long monotonic_ms() { return static_cast<long long>(g_get_monotonic_time() / 1000); }

void WebShell::load_page(Page& p, PageStart start) {
  p.line.reset();
  p.retired = false;
  p.listening = false;
  p.waiting.clear();
  p.said_lock = false;
  p.loaded = false;
  gtk_widget_set_sensitive(GTK_WIDGET(p.view), TRUE);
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

void WebShell::page_listens(Page& p) {
  if (p.listening) return;
  p.listening = true;
  std::vector<std::string> waiting = std::move(p.waiting);
  p.waiting.clear();
  for (const std::string& script : waiting) send_event(p, script);
}

void WebShell::send_event(Page& p, const std::string& script) {
  if (p.retired) return;
  if (!p.listening) {
    if (p.waiting.size() == kWaitingEvents) p.waiting.erase(p.waiting.begin());
    p.waiting.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(p.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebShell::renew_page(Window& w, PageStart start) {
  if (w.hand_over_deadline != 0) g_source_remove(w.hand_over_deadline);
  w.hand_over_deadline = 0;
  // A standby goes too: nothing is left holding anything.
  end_standby(w);
  w.standby_crashes = 0;
  if (!w.shown) return;
  Page& p = *w.shown;
  webkit_web_view_terminate_web_process(p.view);
  for (auto& let_go : p.held) let_go();
  p.held.clear();
  // The new page opens a line of its own, and is known by a new name.
  p.id = ++last_page_id_;
  load_page(p, start);
  // Keys go to it (a standby that held them has gone).
  gtk_widget_grab_focus(GTK_WIDGET(p.view));
}

void WebShell::make_standby(Window& w) {
  if (w.next || !w.shown || w.shown->retired || !visible(w.label) || w.standby_crashes >= kStandbyCrashes) return;
  // Only a locked vault is opened from a page.
  if (services_.is_unlocked && services_.is_unlocked()) return;
  w.next = make_page(w);
  if (!w.next) return;
  gtk_overlay_reorder_overlay(GTK_OVERLAY(w.pages), GTK_WIDGET(w.next->view), 0);
  load_page(*w.next, PageStart::standby);
  note_window(w.label, "'s standby page loads behind the shown one");
}

void WebShell::end_standby(Window& w) {
  if (!w.next) return;
  const bool had_keys = gtk_widget_is_focus(GTK_WIDGET(w.next->view));
  end_page(w.next);
  if (had_keys && w.shown) gtk_widget_grab_focus(GTK_WIDGET(w.shown->view));
}

void WebShell::hand_over(std::uint64_t opener) {
  Page* p = page_by_id(opener);
  // Gone or loaded again since (a lock), or a standby, which no one types into.
  if (p == nullptr || p->retired || p->window->shown.get() != p) return;
  Window& w = *p->window;
  p->retired = true;
  p->waiting.clear();
  gtk_widget_set_sensitive(GTK_WIDGET(p->view), FALSE);
  if (!w.next) {
    note_window(w.label, "'s page the vault was opened from is loaded afresh where it is");
    renew_page(w, PageStart::fresh);
    return;
  }
  note_window(w.label, "'s page the vault was opened from is retired; its standby takes the vault");
  // Keys typed from now on go to the page that stays.
  gtk_widget_grab_focus(GTK_WIDGET(w.next->view));
  send_event(*w.next, event_script(session::kEventVaultUnlocked, "null"));
  // Nobody sees a window out of sight change pages.
  if (!visible(w.label)) {
    show_standby(w);
    return;
  }
  w.hand_over_deadline = g_timeout_add(
      kHandOverMs,
      [](gpointer window) {
        auto& late = *static_cast<Window*>(window);
        late.hand_over_deadline = 0;
        late.shell->show_standby(late);
        return G_SOURCE_REMOVE;
      },
      &w);
}

void WebShell::show_standby(Window& w) {
  if (w.hand_over_deadline != 0) g_source_remove(w.hand_over_deadline);
  w.hand_over_deadline = 0;
  if (!w.next) return;
  std::unique_ptr<Page> old = std::move(w.shown);
  w.shown = std::move(w.next);
  w.standby_crashes = 0;
  end_page(old);
  gtk_widget_grab_focus(GTK_WIDGET(w.shown->view));
  note_window(w.label, " shows its standby page; the page the vault was opened from has ended");
}

void WebShell::page_ready(app::WindowLabel window, app::PageScreen screen) {
  post_to_main([this, id = calling_page_, window, screen] { page_shows(id, window, screen); });
}

void WebShell::page_shows(std::uint64_t id, app::WindowLabel window, app::PageScreen screen) {
  Page* p = page_by_id(id);
  if (p == nullptr || p->retired) return;  // a page since ended or loaded again, or on its way out
  Window& w = *p->window;
  if (w.next.get() == p) {
    // Behind the shown page nothing takes keys; a standby's word counts
    // once it shows the vault.
    if (screen != app::PageScreen::vault) return;
    if (!w.shown || !w.shown->retired) {
      // It took a vault opened elsewhere, and is no standby any more.
      note_window(w.label, "'s standby page took a vault opened elsewhere and ends");
      end_standby(w);
      return;
    }
    show_standby(w);
  }
  // Told on the log, where the program's own tests wait for it before they type.
  note_window(window, fmt::format("'s page is ready on its {} screen", app::page_screen_name(screen)));
  if (screen == app::PageScreen::lock && w.shown.get() == p) {
    p->said_lock = true;
    make_standby(w);
  }
}

void WebShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer page) {
  auto& p = *static_cast<Page*>(page);
  Window& w = *p.window;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // A page that moves to another of the program's addresses: events
      // wait for the new document.
      p.listening = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // Its process has started and its page is coming in.
      if (w.next.get() == &p) note_window(w.label, "'s standby page is coming in");
      break;
    case WEBKIT_LOAD_FINISHED:
      p.loaded = true;
      w.shell->page_listens(p);
      break;
    default:
      break;
  }
}

void WebShell::on_window_shown(GtkWidget*, gpointer window) {
  auto& w = *static_cast<Window*>(window);
  if (w.shown && w.shown->said_lock) w.shell->make_standby(w);
}

void WebShell::on_window_hidden(GtkWidget*, gpointer window) {
  // Nobody types into a window out of sight: its standby goes, or comes
  // forward at once when it takes over.
  auto& w = *static_cast<Window*>(window);
  if (w.shown && w.shown->retired) {
    w.shell->show_standby(w);
  } else {
    w.shell->end_standby(w);
  }
}

void WebShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer page) {
  auto& p = *static_cast<Page*>(page);
  // Ended by renew_page or end_page, which see to the page themselves.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  Window& w = *p.window;
  WebShell& shell = *w.shell;
  const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash";
  // Not inside the view's own signal: what follows ends that view.
  if (w.next.get() == &p) {
    note_window(w.label, fmt::format("'s standby page ended ({})", why));
    post_to_main([&shell, &w, id = p.id, loaded = p.loaded] {
      if (!w.next || w.next->id != id) return;
      if (w.shown && w.shown->retired) {
        // The page the vault was opened from starts afresh where it is.
        note_window(w.label, "'s page the vault was opened from is loaded afresh where it is");
        shell.renew_page(w, PageStart::fresh);
        return;
      }
      shell.end_standby(w);
      ++w.standby_crashes;
      // One that came up once may again.
      if (loaded) shell.make_standby(w);
    });
    return;
  }
  if (p.retired) {
    note_window(w.label, fmt::format("'s page the vault was opened from ended ({})", why));
    post_to_main([&shell, &w, id = p.id] {
      if (!w.shown || w.shown->id != id) return;
      if (w.next) {
        shell.show_standby(w);
      } else {
        shell.renew_page(w, PageStart::fresh);
      }
    });
    return;
  }
  note_window(w.label, fmt::format("'s page ended ({}); it is loaded again", why));
  p.id = ++shell.last_page_id_;
  shell.load_page(p, PageStart::recovered);
}

}  // namespace pemberdax::shell
