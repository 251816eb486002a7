#pragma once

// The back end the harness serves: the shared objects the program creates
// at start-up, made the same way, with the harness's event hub as the sink.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/commands/services.hpp"
#include "pemberdax/platform/clipboard.hpp"
#include "pemberdax/platform/url_opener.hpp"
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

  // The bridge's unlock, as the program wires it (the cloud account's
  // unlock, with the application), each outcome kept for the tests: the
  // e-mail unlocked or the error text, never the password.
  virtual Result<std::string> bridge_unlock_vault(const SecretString& password) = 0;
  virtual std::vector<std::string> bridge_unlocks() const = 0;
  // What open_external_url_cmd handed to the system, in order; nothing is
  // started in a headless run.
  virtual const platform::RecordingUrlOpener& opener() const = 0;
  // The stand-in for the desktop's clipboard, which the copy commands write.
  virtual platform::MemoryClipboard& clipboard() = 0;
};

std::unique_ptr<Runtime> make_runtime(app::EventSink& events, app::WindowControl& windows);

}  // namespace pemberdax::harness
