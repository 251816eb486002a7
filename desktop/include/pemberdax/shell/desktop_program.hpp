#pragma once

// The desktop program as one object: it owns every part the windows, the
// commands, the bridge and the background threads share, builds them in
// start-up order (the session, the pairing map, the agent objects, then the
// cloud account whose sync worker uses them) and tears them down in reverse.
// Every thread it starts is stopped and joined before the parts it uses go.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pemberdax/account/context.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/bridge/server.hpp"
#include "pemberdax/commands/services.hpp"
#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/url_opener.hpp"
#include "pemberdax/platform/user_device_secrets.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/shell/gtk_clipboard.hpp"
#include "pemberdax/shell/program.hpp"

namespace pemberdax::shell {

class Program {
 public:
  // On the process's initial thread, which becomes the main thread.
  explicit Program(ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the windows until the program is asked to quit; the exit status.
  int run();

 private:
  ShellServices shell_services();
  // The cloud refresh token as the keyring holds it, for agents' redaction.
  std::vector<SecretString> stored_credentials();
  // The setup step's threads: the bridge server, the periodic sync and the
  // idle lock; and their end, with the URL opener's reaper, before the
  // windows go.
  void start_background(const ShellHandle& handle);
  void stop_background();

  ProgramOptions options_;
  AppRelay relay_;
  platform::XdgAutostart autostart_;
  // Waits for the opened browsers; joined by `stop_background`.
  platform::ChildReaper reaper_;
  platform::XdgUrlOpener opener_{reaper_};
  GtkTextClipboard clipboard_;
  platform::UserDeviceSecrets device_secrets_;
  session::PlatformDeviceSecrets secrets_;
  // The shared objects, in this order.
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<bridge::PairingMap> pairings_;
  std::shared_ptr<const agents::AgentEnvironment> agent_env_;
  agents::AgentShared agent_state_;
  agents::AgentContext agent_context_;
  // The cloud side: its background sync becomes the session's scheduler.
  account::CloudAccount cloud_;
  commands::Services command_services_;
  // Started by the setup step, ended by `stop_background`.
  std::unique_ptr<bridge::BridgeServer> bridge_;
  std::jthread idle_lock_;
  std::jthread native_host_registration_;
};

}  // namespace pemberdax::shell
