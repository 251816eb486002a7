#pragma once

// Events for every open /events stream: the session emits into the hub,
// each subscriber drains its own queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/app/events.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::harness {

class EventHub final : public app::EventSink {
 public:
  // One stream line: {"event":<name>,"payload":<payload>}.
  static std::string frame(std::string_view name, std::string_view payload_json) {
    std::string out = "{\"event\":";
    json::write_json_string(out, name);
    out += ",\"payload\":";
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
  }

  void deliver(std::string_view name, std::string payload_json) noexcept override {
    try {
      std::string line = frame(name, payload_json);
      std::lock_guard lock(mutex_);
      for (auto& [id, queue] : queues_) queue.push_back(line);
      changed_.notify_all();
    } catch (...) {
      // Emitting never fails towards the session.
    }
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    queues_[id];
    return id;
  }
  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    queues_.erase(id);
  }

  // The next event for `id`; nullopt after `wait` without one, or when the
  // hub is closing.
  template <class Duration>
  std::optional<std::string> next(std::uint64_t id, Duration wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return closing_ || !queues_[id].empty(); });
    auto& queue = queues_[id];
    if (closing_ || queue.empty()) return std::nullopt;
    std::string line = std::move(queue.front());
    queue.pop_front();
    return line;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  bool closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::deque<std::string>> queues_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
};

}  // namespace pemberdax::harness
