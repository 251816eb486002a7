#pragma once

#include "pemberdax/base/datetime.hpp"

namespace pemberdax::testing {

// Says what it was told until told otherwise.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(DateTime t) : t_(t) {}
  DateTime now() const override { return t_; }
  void set(DateTime t) { t_ = t; }

 private:
  DateTime t_;
};

}  // namespace pemberdax::testing
