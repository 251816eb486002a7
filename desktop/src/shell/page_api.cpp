#include "page_api.hpp"

#include "pemberdax/app/page_script.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::shell {

std::string page_api_script() {
  std::string s = R"JS((() => {
  "use strict";
  if (window.__PEMBERDAX__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pemberdax;
  if (!channel) return;)JS";
  s += app::kPageListenersScript;
  s += R"JS(  const api = {
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return channel
        .postMessage({ name: String(name), args: text === undefined ? "null" : text })
        .then((reply) => unwrap(JSON.parse(reply)));
    },
    listen,
    __emit: deliver,
  };
  Object.defineProperty(window, "__PEMBERDAX__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
  return s;
}

std::string reply_envelope(const app::CommandAnswer& answer) {
  std::string out;  // the caller wipes it
  app::append_reply_envelope(out, answer);
  return out;
}

app::CommandAnswer rejection(std::string_view text, ErrorKind kind) {
  app::CommandAnswer a;
  a.resolved = false;
  a.kind = kind;
  json::write_json_string(a.json, text);
  return a;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string out = "window.__PEMBERDAX__ && window.__PEMBERDAX__.__emit(";
  json::write_json_string(out, name);
  out += ", JSON.parse(";
  json::write_json_string(out, payload_json.empty() ? std::string_view("null") : payload_json);
  out += "));";
  return out;
}

}  // namespace pemberdax::shell
