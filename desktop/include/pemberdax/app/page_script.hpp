#pragma once

// What every page's `window.__PEMBERDAX__` shares, whatever carries its
// calls to the back end: the event listeners by name, `listen(event,
// handler)` returning its unsubscribe, and `deliver(event, payload)`, which
// hands an event to each listener (one throwing does not stop the rest);
// and `unwrap(envelope)`, a reply's value or its rejection. A rejection is
// its text (what String() of it gives) with the kind, and the server's
// status, beside it: the page decides on those, never on the text.
// Pasted inside the function that builds the API object.

#include <string_view>

namespace pemberdax::app {

inline constexpr std::string_view kPageListenersScript = R"JS(
  const listeners = new Map();
  function listen(event, handler) {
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
  }
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  function unwrap(m) {
    if (m.ok) return m.value;
    const text = String(m.error);
    if (typeof m.kind !== "string") throw text;
    const status = typeof m.status === "number" ? m.status : 0;
    throw Object.freeze({ message: text, kind: m.kind, status, toString: () => text });
  }
)JS";

}  // namespace pemberdax::app
