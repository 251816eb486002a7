#pragma once

// The back end the harness serves: the shared objects the program creates
// at start-up, made the same way, with the harness's event hub as the sink.

#include <memory>

#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/commands/services.hpp"

namespace pemberdax::harness {

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual commands::Services& services() = 0;
};

std::unique_ptr<Runtime> make_runtime(app::EventSink& events, app::WindowControl& windows);

}  // namespace pemberdax::harness
