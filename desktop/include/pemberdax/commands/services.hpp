#pragma once

// The shared objects that commands receive instead of reading them from the
// page. The program creates each once at start-up and keeps it for its whole
// life; the dispatcher only lends them to one call. An object left null is
// "not managed": a command that needs it is rejected.

#include "pemberdax/app/windows.hpp"

#include "pemberdax/account/context.hpp"
#include "pemberdax/platform/device_secrets.hpp"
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
  // The pairing map, the agent map, the agent-request map and the
  // trusted-agent set join here with the modules that own them.
};

}  // namespace pemberdax::commands
