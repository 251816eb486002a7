#pragma once

// Events from the back end to every window. Session, bridge and agent code
// emit through an EventSink; the shell's sink posts them to the main loop,
// tests record them. Emitting never blocks and may happen on any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemberdax/base/error.hpp"

namespace pemberdax::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is a complete JSON text ("null" for none). Must not block.
  virtual void deliver(std::string_view name, std::string payload_json) noexcept = 0;
};

// A name is letters and digits (any script) and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name) noexcept;

// The emit helpers: validate the name, write the payload, deliver. Callers in
// the session ignore the result; the state change has happened already.
Result<void> emit_text_event(EventSink& sink, std::string text);  // always "sync-error"
Result<void> emit_json_event(EventSink& sink, std::string_view name, std::string payload_json);
Result<void> emit_str_event(EventSink& sink, std::string_view name, std::string_view text);
Result<void> emit_unit_event(EventSink& sink, std::string_view name);

// Drops everything; for code paths that run without windows.
class NullEventSink final : public EventSink {
 public:
  void deliver(std::string_view, std::string) noexcept override {}
};

// Keeps every event in order; tests read it.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    friend bool operator==(const Event&, const Event&) = default;
  };
  void deliver(std::string_view name, std::string payload_json) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload_json)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace pemberdax::app
