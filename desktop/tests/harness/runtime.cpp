/*
 * Builds one headless back end in which the session, cloud account, agent state and bridge
 * pairings share a single set of objects, with memory versions of the credential store, clipboard,
 * autostart and URL opener. make_runtime returns it as a Runtime. Commands reach the parts through
 * services(), whose pointers lead to the same members the other accessors return, so a test sees
 * at once what a command changed. Those pointers, and the references returned, hold only while the
 * runtime lives.
 */
#include "runtime.hpp"

#include <cstdlib>
#include <filesystem>

#include "pemberdax/account/context.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/bridge_files/bridge_files.hpp"
#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/clipboard.hpp"
#include "pemberdax/platform/credential_store.hpp"
#include "pemberdax/platform/data_protection.hpp"
#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"
#include "pemberdax/session/services.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::harness {

namespace {

// The variable is read on each call. Unset, it gives the working directory; set to /tmp/t, the key
// below becomes /tmp/t/device-sealing.key.
std::filesystem::path data_folder() {
  const char* dir = std::getenv("PEMBERDAX_TEST_DATA_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".");
}

std::filesystem::path sealing_key_path() { return data_folder() / "device-sealing.key"; }

// No system keyring in a headless run: the credential store is memory, the
// end-to-end file copies and the sealed copy live in the data folder.
class HarnessRuntime final : public Runtime {
 public:
  // Members are built in the order they are declared below, not in the order of this list. That
  // order matters: account_ needs session_ and store_, agent_state_ reads through agent_env_, and
  // agent_context_ takes parts of both as well as pairings_, which its own default initializer has
  // already filled.
  HarnessRuntime(app::EventSink& events, app::WindowControl& windows)
      : sealing_(&sealing_key_path),
        store_(credentials_, sealing_),
        secrets_(store_),
        session_(std::make_shared<session::Session>(session::SessionServices{.events = events, .secrets = secrets_})),
        account_(session_, store_),
        agent_env_(agents::default_agent_environment(bridge_files::bridge_data_dir())),
        agent_state_(agents::load_agent_state(*agent_env_)),
        agent_context_{app::AppHandle{events, windows},
                       session_,
                       agent_state_.agents,
                       agent_state_.requests,
                       agent_state_.trusted,
                       agent_env_,
                       pairings_},
        services_{{events, windows}, session_.get(), &store_, &account_} {
    // These are plain pointers into this same object, so it must stay where it was built. The
    // mutex member already rules out copying and moving it.
    services_.pairings = pairings_.get();
    services_.agents = &agent_context_;
    services_.autostart = &autostart_;
    // No desktop clipboard in a headless run; the copy commands still answer.
    services_.clipboard = &clipboard_;
    services_.opener = &opener_;
  }
  commands::Services& services() override { return services_; }
  std::shared_ptr<session::Session> session() override { return session_; }
  const agents::AgentContext& agents() override { return agent_context_; }
  std::shared_ptr<bridge::PairingMap> pairings() override { return pairings_; }

  // The unlock itself runs before the mutex is taken, so a slow one does not block
  // bridge_unlocks(). Outcomes are therefore listed in the order the calls finish, not the order
  // they began.
  Result<std::string> bridge_unlock_vault(const SecretString& password) override {
    Result<std::string> email = account::bridge_unlock_vault(account_, true, password.view());
    std::lock_guard lock(unlocks_mutex_);
    unlocks_.push_back(email ? *email : email.error().message());
    return email;
  }
  // Returns a copy made under the lock, so a test can walk the list while another thread's unlock
  // appends to it.
  std::vector<std::string> bridge_unlocks() const override {
    std::lock_guard lock(unlocks_mutex_);
    return unlocks_;
  }
  const platform::RecordingUrlOpener& opener() const override { return opener_; }
  platform::MemoryClipboard& clipboard() override { return clipboard_; }

 private:
  platform::MemoryCredentialStore credentials_;
  platform::KeyFileDataProtection sealing_;
  platform::DeviceSecretStore store_;
  session::PlatformDeviceSecrets secrets_;
  std::shared_ptr<session::Session> session_;
  account::CloudAccount account_;
  std::shared_ptr<const agents::AgentEnvironment> agent_env_;
  agents::AgentShared agent_state_;
  std::shared_ptr<bridge::PairingMap> pairings_ = std::make_shared<bridge::PairingMap>();
  agents::AgentContext agent_context_;
  platform::MemoryClipboard clipboard_;
  platform::MemoryAutostart autostart_;
  platform::RecordingUrlOpener opener_;
  mutable std::mutex unlocks_mutex_;
  std::vector<std::string> unlocks_;
  // Declared last and so destroyed first, before the members it points to.
  commands::Services services_;
};

}  // namespace

std::unique_ptr<Runtime> make_runtime(app::EventSink& events, app::WindowControl& windows) {
  return std::make_unique<HarnessRuntime>(events, windows);
}

}  // namespace pemberdax::harness
