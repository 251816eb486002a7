#pragma once

// A device of its own for the command tests against the fake cloud
// service: a data folder, its secrets, a session, the cloud account with
// the program's own timings, and the table over them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"

namespace pemberdax::commands::testing {

struct CloudDevice {
  explicit CloudDevice(const std::filesystem::path& folder)
      : device_store{credentials, sealing,
                     platform::DeviceSecretContext{[folder](std::string_view name) -> std::optional<std::string> {
                       if (name == "PEMBERDAX_TEST_DATA_DIR" || name == "APPDATA" || name == "HOME")
                         return folder.string();
                       return std::nullopt;
                     }}} {}
  app::RecordingEventSink events;
  app::NullWindowControl windows;
  platform::MemoryCredentialStore credentials;
  platform::FakeDataProtection sealing;
  platform::DeviceSecretStore device_store;
  session::PlatformDeviceSecrets secrets{device_store};
  std::shared_ptr<session::Session> session_ptr =
      std::make_shared<session::Session>(session::SessionServices{.events = events, .secrets = secrets});
  session::Session& session = *session_ptr;
  account::CloudAccount account{session_ptr, device_store};
  Services services{{events, windows}, &session, nullptr, &account};
  Dispatcher dispatcher{services};

  // The reply's JSON, or "(not found)" for an unknown command.
  std::string call(std::string_view name, const std::string& args = "{}") {
    auto a = dispatcher.invoke(name, args);
    return a ? a->json : std::string("(not found)");
  }
  void sign_in(const std::string& server, const std::string& token) {
    auto g = session.lock();
    g->state().email = std::string(session::testing::kEmail);
    g->state().server_url = server;
    g->state().access_token.emplace(token);
  }
};

// The text member `key` of an object, or empty.
inline std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace pemberdax::commands::testing
