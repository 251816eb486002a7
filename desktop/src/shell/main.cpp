// The desktop program's entry: the shared objects, then the shell. The
// parts of the program that this build has are wired in; a build made with
// only some modules (PEMBERDAX_DESKTOP_MODULES) runs with the others absent.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pemberdax/platform/autostart.hpp"
#include "pemberdax/platform/url_opener.hpp"
#include "pemberdax/shell/gtk_clipboard.hpp"
#include "pemberdax/shell/program.hpp"

#if PEMBERDAX_HAVE_SESSION
#include "pemberdax/platform/user_device_secrets.hpp"
#include "pemberdax/session/device_secrets_adapter.hpp"
#include "pemberdax/session/session.hpp"
#endif
#if PEMBERDAX_HAVE_ACCOUNT
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#endif
#if PEMBERDAX_HAVE_COMMANDS
#include "pemberdax/commands/dispatcher.hpp"
#endif
#if PEMBERDAX_HAVE_BRIDGE
#include "pemberdax/bridge/server.hpp"
#endif
#if PEMBERDAX_HAVE_BRIDGE_FILES
#include "pemberdax/bridge_files/bridge_files.hpp"
#endif
#if PEMBERDAX_HAVE_AGENTS
#include "pemberdax/agents/bridge_routes.hpp"
#include "pemberdax/agents/state.hpp"
#endif

namespace pemberdax::shell::generated {
AssetTable frontend_assets();
}

namespace {

using namespace pemberdax;

std::filesystem::path own_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("pemberdax") : p;
}

}  // namespace

int main(int argc, char** argv) {
  shell::ProgramOptions options;
  options.argv.assign(argv, argv + argc);
  options.build = shell::BuildSettings{PEMBERDAX_UPDATE_HOST, PEMBERDAX_UPDATE_PUBKEY};
  options.assets = &shell::generated::frontend_assets;

  // The shared objects live as long as the process; run_program never
  // returns while the program runs.
  static shell::AppRelay relay;
  static platform::XdgAutostart autostart(own_program());
  static platform::XdgUrlOpener opener;
  static shell::GtkTextClipboard clipboard;
  shell::ShellServices services;
  services.autostart = &autostart;
  services.opener = &opener;
  services.attach = [](const shell::ShellHandle& handle) { relay.attach(handle.app); };

#if PEMBERDAX_HAVE_SESSION
  static platform::UserDeviceSecrets device_secrets;
  static session::PlatformDeviceSecrets secrets(device_secrets.store());
  static auto session =
      std::make_shared<session::Session>(session::SessionServices{.events = relay, .secrets = secrets});
  services.try_record_activity = [] {
    // Focus counts as activity, but never waits for the session mutex.
    if (auto guard = session->try_lock()) guard->state().last_activity = session->services().monotonic.now();
  };
  services.is_unlocked = [] { return session::is_unlocked_cmd(*session).value_or(false); };
  services.lock_session = [] {
    if (auto guard = session->lock()) session::lock_session_state(guard->state());
  };
#endif

#if PEMBERDAX_HAVE_ACCOUNT && PEMBERDAX_HAVE_SESSION
  // The cloud side: its background sync becomes the session's scheduler.
  static account::CloudAccount cloud(session, device_secrets.store());
#endif
#if PEMBERDAX_HAVE_BRIDGE
  static auto pairings = std::make_shared<bridge::PairingMap>();
#endif
#if PEMBERDAX_HAVE_AGENTS && PEMBERDAX_HAVE_BRIDGE_FILES && PEMBERDAX_HAVE_SESSION
  // The agent map and the trusted-agent set from their files, and the empty
  // request map.
  static std::shared_ptr<const agents::AgentEnvironment> agent_env =
      agents::default_agent_environment(bridge_files::bridge_data_dir());
  static agents::AgentShared agent_state = agents::load_agent_state(*agent_env);
#endif
  services.start_background = [](const shell::ShellHandle& handle) {
    (void)handle;
#if PEMBERDAX_HAVE_BRIDGE && PEMBERDAX_HAVE_SESSION
    bridge::BridgeDeps deps;
    deps.session = session;
    deps.pairings = pairings;
    deps.app.emplace(relay.handle());
#if PEMBERDAX_HAVE_AGENTS && PEMBERDAX_HAVE_BRIDGE_FILES
    auto agent_bridge = std::make_shared<agents::AgentBridge>(agents::AgentContext{
        relay.handle(), session, agent_state.agents, agent_state.requests, agent_state.trusted, agent_env});
    deps.agents = agent_bridge;
    deps.agent_routes = agent_bridge;
#endif
#if PEMBERDAX_HAVE_ACCOUNT
    deps.unlock_vault = [](const SecretString& password) {
      return account::bridge_unlock_vault(cloud, true, password.view());
    };
#endif
    std::thread([deps = std::move(deps)]() mutable { bridge::bridge_server_thread(std::move(deps)); }).detach();
#endif
#if PEMBERDAX_HAVE_ACCOUNT && PEMBERDAX_HAVE_SESSION
    cloud.sync().start_periodic();  // every 45 s, the first after 45 s
#endif
#if PEMBERDAX_HAVE_SESSION
    static std::jthread idle_lock = session::spawn_idle_lock_thread(session);
#endif
  };
#if PEMBERDAX_HAVE_BRIDGE_FILES
  services.start_native_host_registration = [] {
    std::thread([] {
      if (auto r = bridge_files::register_native_host_at_startup(); !r)
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
    }).detach();
  };
#endif

#if PEMBERDAX_HAVE_COMMANDS && PEMBERDAX_HAVE_SESSION
#if PEMBERDAX_HAVE_ACCOUNT
  static commands::Services command_services{relay.handle(), session.get(), &device_secrets.store(), &cloud};
#else
  static commands::Services command_services{relay.handle(), session.get(), &device_secrets.store()};
#endif
#if PEMBERDAX_HAVE_BRIDGE
  command_services.pairings = pairings.get();
#endif
#if PEMBERDAX_HAVE_AGENTS && PEMBERDAX_HAVE_BRIDGE_FILES
  static const agents::AgentContext agent_context{
      relay.handle(), session, agent_state.agents, agent_state.requests, agent_state.trusted, agent_env};
  command_services.agents = &agent_context;
#endif
  command_services.clipboard = &clipboard;
  command_services.autostart = &autostart;
  command_services.opener = &opener;
  services.make_command_handler = [](const shell::ShellHandle&) {
    return commands::make_command_handler(std::make_shared<const commands::Dispatcher>(command_services));
  };
#endif
  return shell::run_program(std::move(options), std::move(services));
}
