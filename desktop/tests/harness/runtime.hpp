#pragma once

// The back end the harness serves: the shared objects the program creates
// at start-up, made the same way, with the harness's event hub as the sink.

#include <memory>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/commands/services.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::harness {

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual commands::Services& services() = 0;
  virtual std::shared_ptr<session::Session> session() = 0;
  // The agent objects the commands use, loaded from the data folder's files.
  virtual const agents::AgentContext& agents() = 0;
  virtual std::shared_ptr<bridge::PairingMap> pairings() = 0;
};

std::unique_ptr<Runtime> make_runtime(app::EventSink& events, app::WindowControl& windows);

}  // namespace pemberdax::harness
