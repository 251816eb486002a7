#pragma once

// For the start-up benchmark: tells whoever started the program when a
// window's page first painted its content, as the line "first-paint" on
// standard output. What a person sees first is the first screen's controls
// once the boot splash steps aside (an empty placeholder in the root is not
// it); two animation frames after that, the frame holding them has been
// painted.

#include <webkit2/webkit2.h>

#include <cstdio>

namespace pemberdax::shell {

inline constexpr const char* kPaintProbeScript = R"js(
(() => {
  const post = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.pemberdaxPaint.postMessage("")));
  const painted = () => {
    const root = document.getElementById("root");
    const splash = document.getElementById("boot-splash");
    if (!root || (splash && !splash.classList.contains("boot-splash--hide"))) return false;
    return [...root.querySelectorAll("input, button, h1")].some((e) => {
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    });
  };
  const watch = () => {
    if (painted()) return post();
    const observer = new MutationObserver(() => { if (painted()) { observer.disconnect(); post(); } });
    observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ["class"] });
  };
  if (document.documentElement) watch(); else document.addEventListener("DOMContentLoaded", watch);
})();
)js";

inline void add_paint_probe(WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(kPaintProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "pemberdaxPaint");
  g_signal_connect(content, "script-message-received::pemberdaxPaint",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::fputs("first-paint\n", stdout);
                     std::fflush(stdout);
                   }),
                   nullptr);
}

}  // namespace pemberdax::shell
