#pragma once

// The monotonic clock behind pairing lifetimes and rate windows, as a seam
// so tests can move time by hand.

#include <chrono>
#include <mutex>

namespace pemberdax::bridge {

using MonoTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoTime now() const = 0;
};

const MonotonicClock& steady_monotonic_clock() noexcept;

// Stands still until advanced; safe to read and move from several threads.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  MonoTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  MonoTime now_{std::chrono::hours(1)};
};

}  // namespace pemberdax::bridge
