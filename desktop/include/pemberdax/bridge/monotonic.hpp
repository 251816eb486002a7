#pragma once

// The bridge measures pairing lifetimes and rate windows on the session's
// monotonic clock seam, so tests move one clock for everything.

#include "pemberdax/session/services.hpp"

namespace pemberdax::bridge {

using session::ManualMonotonicClock;
using session::MonotonicClock;
using session::steady_monotonic_clock;
using MonoTime = session::MonoInstant;

}  // namespace pemberdax::bridge
