/*
 * Supplies the monotonic time source: one shared object over std::chrono::steady_clock, made on
 * first use and never changed.
 */
#include "pemberdax/bridge/monotonic.hpp"

namespace pemberdax::bridge {
namespace {
class SteadyClock final : public MonotonicClock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const MonotonicClock& steady_monotonic_clock() noexcept {
  static const SteadyClock clock;
  return clock;
}

}  // namespace pemberdax::bridge
