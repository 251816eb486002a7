#include "page_api.hpp"

#include "pemberdax/app/page_script.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::shell {

std::string page_api_script() {
  std::string s = R"JS((() => {
  "use strict";
  if (window.__PEMBERDAX__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pemberdax;
  if (!channel) return;
  const encoder = new TextEncoder();
  const kNumberArgsLimit = )JS";
  s += std::to_string(kNumberArgsLimit);
  s += R"JS(;)JS";
  s += app::kPageListenersScript;
  s += R"JS(  const api = {
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      const payload = text === undefined ? "null" : text;
      // Small arguments, where what a person types travels, go as numbers:
      // a string would stay whole in the engine's heap on the program's side
      // until collected, where the numbers hold no text at all.
      const sent = payload.length <= kNumberArgsLimit ? Array.from(encoder.encode(payload)) : payload;
      return channel
        .postMessage({ name: String(name), args: sent })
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

bool bytes_from_json_numbers(std::string_view json, SecretString& out) {
  out.wipe();
  out.reserve(json.size() / 2);
  if (json.size() < 2 || json.front() != '[' || json.back() != ']') return false;
  std::size_t i = 1;
  const std::size_t end = json.size() - 1;
  if (i == end) return true;
  for (;;) {
    unsigned value = 0;
    std::size_t digits = 0;
    for (; i < end && json[i] >= '0' && json[i] <= '9' && digits < 4; ++i, ++digits)
      value = value * 10 + static_cast<unsigned>(json[i] - '0');
    if (digits == 0 || value > 255) return false;
    const char byte = static_cast<char>(value);
    out.append(std::string_view(&byte, 1));
    if (i == end) return true;
    if (json[i] != ',') return false;
    ++i;
  }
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
