#include "page_api.hpp"

#include "pemberdax/json/writer.hpp"

namespace pemberdax::shell {

std::string_view page_api_script() {
  static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.__PEMBERDAX__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pemberdax;
  if (!channel) return;
  const listeners = new Map();
  const api = {
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return channel.postMessage({ name: String(name), args: text === undefined ? "null" : text }).then((reply) => {
        const m = JSON.parse(reply);
        if (m.ok) return m.value;
        throw m.error;
      });
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      const entry = { handler };
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try {
          entry.handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, "__PEMBERDAX__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
  return script;
}

std::string reply_envelope(const app::CommandAnswer& answer) {
  std::string out = answer.resolved ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += answer.json.empty() ? std::string_view("null") : std::string_view(answer.json);
  out += '}';
  return out;
}

app::CommandAnswer rejection(std::string_view text) {
  app::CommandAnswer a;
  a.resolved = false;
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
