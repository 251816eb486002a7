// What reaches the shell from a page: the app scheme's requests, the
// engine's navigation and window callbacks, and the page's sealed calls.

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>

#include "page_api.hpp"
#include "page_channel.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "tray.hpp"
#include "web_shell.hpp"

namespace pemberdax::shell {

using app::WindowLabel;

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
                              gpointer page_ptr) {
  auto* self = static_cast<WebShell*>(g_object_get_data(G_OBJECT(manager), "pemberdax-shell"));
  auto& from = *static_cast<Page*>(page_ptr);
  if (self == nullptr || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  // The page the vault was opened from is answered nothing more: its
  // calls wait, unread, until its process ends.
  if (from.retired) {
    webkit_script_message_reply_ref(reply);
    from.held.push_back([reply] {
      webkit_script_message_reply_return_error_message(reply, "the page has ended");
      webkit_script_message_reply_unref(reply);
    });
    return TRUE;
  }
  // Its script runs: events sent while it loaded follow.
  self->page_listens(from);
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

void WebShell::handle_call(Page& from, std::string name, SecretString args_json, WebKitScriptMessageReply* reply,
                           JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  WebKitWebView* view = from.view;
  g_object_ref(view);
  // Answers on the main thread, whichever thread produced the answer, sealed
  // under the key the call came with (a lock meanwhile drops only the line).
  auto answer = [this, id = from.id, reply, view, js, key = *from.line, command = name](app::CommandAnswer a) {
    auto finish = [this, id, reply, view, js, key, command, a = std::move(a)] {
      const auto let_go = [reply, view, js] {
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
        g_object_unref(view);
      };
      // The page the vault was opened from is shown nothing more, the vault
      // least of all: the answer waits, unsealed, until its process ends.
      if (Page* p = page_by_id(id); p != nullptr && p->retired) {
        p->held.push_back([reply, let_go] {
          webkit_script_message_reply_return_error_message(reply, "the page has ended");
          let_go();
        });
        return;
      }
      const std::string sealed = sealed_reply(key, command, a);
      JSCValue* value = jsc_value_new_string(js, sealed.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      let_go();
    };
    post_to_main(std::move(finish));
  };

  const char* page = webkit_web_view_get_uri(view);
  const std::string own = std::string(kAppOrigin) + "/";
  const PageOrigin origin =
      page != nullptr && std::string_view(page).substr(0, own.size()) == own ? PageOrigin::local : PageOrigin::remote;
  const std::string label(app::window_label_name(from.window->label));
  if (auto allowed = check_command(context_.capabilities, name, label, origin); !allowed) {
    answer(rejection(allowed.error().message(), allowed.error().kind()));
    return;
  }
  if (is_plugin_command(name)) {
    handle_plugin(*from.window, name, args_json.view(), std::move(answer));
    return;
  }
  commands_.post(
      [this, id = from.id, name = std::move(name), args_json = std::move(args_json), answer = std::move(answer)] {
        // A call the page the vault was opened from made meanwhile is not
        // run: that page is on its way out (its answer is held, see above).
        if (std::find(openers_.begin(), openers_.end(), id) != openers_.end()) {
          answer(rejection("the page has ended"));
          return;
        }
        const auto open = [this] { return services_.is_unlocked && services_.is_unlocked(); };
        const bool was_open = open();
        std::optional<app::CommandAnswer> a;
        // What the page tells of itself is told of the page that called.
        calling_page_ = id;
        if (handler_) a = handler_(name, args_json.view(), false);
        calling_page_ = 0;
        // The program hands the window over before the answer goes, so the
        // page is retired by the time the answer reaches the main loop.
        if (!was_open && open()) {
          std::fprintf(stderr, "[%lld ms] the vault is opened from a page\n", monotonic_ms());
          openers_.push_back(id);
          if (openers_.size() > 8) openers_.pop_front();
          post_to_main([this, id] { hand_over(id); });
        }
        answer(a ? std::move(*a) : rejection(app::command_not_found_text(name), ErrorKind::not_found));
      });
}

}  // namespace pemberdax::shell
