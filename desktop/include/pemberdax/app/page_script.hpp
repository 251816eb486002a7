#pragma once

// What every page's `window.__PEMBERDAX__` shares, whatever carries its
// calls to the back end: the event listeners by name, `listen(event,
// handler)` returning its unsubscribe, and `deliver(event, payload)`, which
// hands an event to each listener (one throwing does not stop the rest);
// an event that comes before its name was ever listened to waits, in order,
// for the first listener (a page's screens subscribe after their start);
// and `unwrap(envelope)`, a reply's value or its rejection. A rejection is
// its text (what String() of it gives) with the kind, and the server's
// status, beside it: the page decides on those, never on the text.
// Pasted inside the function that builds the API object.

#include <string_view>

namespace pemberdax::app {

inline constexpr std::string_view kPageListenersScript = R"JS(
  const listeners = new Map();
  // Events of names nobody has listened to yet, oldest first; bounded, for
  // names this page never listens to.
  const early = [];
  const kEarlyKept = 64;
  const hand = (entry, event, payload) => {
    try {
      entry.handler({ event, payload });
    } catch (e) {
      console.error(e);
    }
  };
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = { handler };
    set.add(entry);
    const waiting = [];
    for (let i = 0; i < early.length; ) {
      if (early[i].event === name) waiting.push(...early.splice(i, 1));
      else i++;
    }
    // After the subscriber has its unsubscribe, as for any later event.
    if (waiting.length) {
      queueMicrotask(() => {
        for (const m of waiting) if (set.has(entry)) hand(entry, m.event, m.payload);
      });
    }
    return () => {
      set.delete(entry);
    };
  }
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) {
      if (early.push({ event, payload }) > kEarlyKept) early.shift();
      return;
    }
    for (const entry of [...set]) hand(entry, event, payload);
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
