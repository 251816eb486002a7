#pragma once

// The shared objects that commands receive instead of reading them from the
// page. The program creates each once at start-up and keeps it for its whole
// life; the dispatcher only lends them to one call. An object left null is
// "not managed": a command that needs it is rejected.

#include "pemberdax/account/context.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/breach/breach_check.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/clipboard.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/platform/url_opener.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::commands {

struct Services {
  app::AppHandle app;
  // The one session (its state behind its mutex), under the key "state".
  session::Session* session = nullptr;
  // Every secret this device keeps per account (tokens, Secret Key, device
  // id, in every back-end); the session sees only part of it. When null,
  // the cloud account's store.
  platform::DeviceSecretStore* device_secrets = nullptr;
  // The cloud side of that session: sign-in, sync, backups.
  account::CloudAccount* account = nullptr;
  // The browser-extension pairings the bridge keeps.
  bridge::PairingMap* pairings = nullptr;
  // The agent map, the agent-request map and the trusted-agent set, with
  // what the agent operations need around them.
  const agents::AgentContext* agents = nullptr;
  // The desktop utilities of the platform layer.
  platform::Clipboard* clipboard = nullptr;
  platform::Autostart* autostart = nullptr;
  platform::UrlOpener* opener = nullptr;
  // Where the breach check asks about passwords: the public range service
  // unless a test points it at a loopback server.
  breach::RangeServiceConfig breach_range{};
};

}  // namespace pemberdax::commands
