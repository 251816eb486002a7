#include "pemberdax/shell/desktop_program.hpp"

#include <glib.h>

#include <cstdio>
#include <filesystem>

#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/remote_unlock.hpp"
#include "pemberdax/agents/bridge_routes.hpp"
#include "pemberdax/bridge_files/bridge_files.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/platform/single_instance.hpp"

namespace pemberdax::shell {
namespace {

std::filesystem::path own_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("pemberdax") : p;
}

// The program's folders besides the data folder, which an agent's command
// finds empty: the web view's storage and cache (and the icon cache beside
// them), the autostart marker's folder, the single-instance guard's.
std::vector<std::filesystem::path> own_folders(const ProgramOptions& o) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out{fs::path(g_get_user_data_dir()) / "com.pemberdax.app",
                            fs::path(g_get_user_cache_dir()) / "com.pemberdax.app"};
  if (!o.profile_dir.empty()) out.emplace_back(o.profile_dir);
  if (!o.local_data_dir.empty()) out.emplace_back(o.local_data_dir);
  out.push_back(o.instance_dir.empty() ? platform::single_instance_folder() : fs::path(o.instance_dir));
  return out;
}

// The agents' environment over the bridge's folder; `stored` reads the
// keyring's credentials for each run.
std::shared_ptr<const agents::AgentEnvironment> agent_environment(const ProgramOptions& options,
                                                                  std::function<std::vector<SecretString>()> stored) {
  auto env =
      std::make_shared<agents::AgentEnvironment>(*agents::default_agent_environment(bridge_files::bridge_data_dir()));
  env->stored_credentials = std::move(stored);
  env->sandbox.hidden_folders = own_folders(options);
  return env;
}

}  // namespace

Program::Program(ProgramOptions options)
    : options_(std::move(options)),
      autostart_(own_program()),
      secrets_(device_secrets_.store()),
      session_(std::make_shared<session::Session>(session::SessionServices{.events = relay_, .secrets = secrets_})),
      pairings_(std::make_shared<bridge::PairingMap>()),
      agent_env_(agent_environment(options_, [this] { return stored_credentials(); })),
      agent_state_(agents::load_agent_state(*agent_env_)),
      agent_context_{relay_.handle(), session_, agent_state_.agents, agent_state_.requests, agent_state_.trusted,
                     agent_env_,      pairings_},
      cloud_(session_, device_secrets_.store()),
      command_services_{relay_.handle(), session_.get(), &device_secrets_.store(), &cloud_} {
  command_services_.pairings = pairings_.get();
  command_services_.agents = &agent_context_;
  command_services_.clipboard = &clipboard_;
  command_services_.autostart = &autostart_;
  command_services_.opener = &opener_;
}

Program::~Program() {
  // Also when the loop never ran: nothing of the setup step may outlive
  // the parts it uses.
  stop_background();
}

std::vector<SecretString> Program::stored_credentials() {
  std::optional<std::string> email, server_url;
  if (auto guard = session_->lock()) {
    email = guard->state().email;
    server_url = guard->state().server_url;
  }
  std::vector<SecretString> out;
  if (!email || !server_url) return out;
  if (auto refresh = account::load_refresh_token_for(cloud_, *email, *server_url); refresh && *refresh)
    out.push_back(std::move(**refresh));
  return out;
}

int Program::run() { return run_program(options_, shell_services()); }

ShellServices Program::shell_services() {
  ShellServices services;
  services.autostart = &autostart_;
  services.at_lock = [this] {
    if (auto r = platform::clear_clipboard_at_lock(clipboard_); !r)
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
  };
  services.opener = &opener_;
  services.attach = [this](const ShellHandle& handle) { relay_.attach(handle.app); };
  services.start_background = [this](const ShellHandle& handle) { start_background(handle); };
  services.stop_background = [this] { stop_background(); };
  services.start_native_host_registration = [this] {
    // Ordinary: it writes the browsers' manifests, paths and origins only.
    native_host_registration_ = session::spawn_or_die<std::jthread>([](std::stop_token) {
      if (auto r = bridge_files::register_native_host_at_startup(); !r)
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
    });
  };
  services.try_record_activity = [this] {
    // Focus counts as activity, but never waits for the session mutex.
    if (auto guard = session_->try_lock()) guard->state().last_activity = session_->services().monotonic.now();
  };
  services.is_unlocked = [this] { return session::is_unlocked_cmd(*session_).value_or(false); };
  services.lock_session = [this] {
    if (auto guard = session_->lock()) session::lock_session_state(guard->state());
  };
  services.make_command_handler = [this](const ShellHandle&) {
    return commands::make_command_handler(std::make_shared<const commands::Dispatcher>(command_services_));
  };
  return services;
}

void Program::start_background(const ShellHandle&) {
  bridge::BridgeDeps deps;
  deps.session = session_;
  deps.pairings = pairings_;
  deps.app.emplace(relay_.handle());
  auto agent_bridge = std::make_shared<agents::AgentBridge>(agent_context_);
  deps.agents = agent_bridge;
  deps.agent_routes = agent_bridge;
  deps.unlock_vault = [this](const SecretString& password) {
    return account::bridge_unlock_vault(cloud_, true, password.view());
  };
  // A port already taken is reported by the server; the program runs on
  // without its bridge.
  if (auto server = bridge::BridgeServer::start(std::move(deps))) bridge_ = std::move(*server);
  cloud_.sync().start_periodic();  // every 45 s, the first after 45 s
  idle_lock_ = session::spawn_idle_lock_thread(session_);
}

void Program::stop_background() {
  if (bridge_) {
    bridge_->stop();
    bridge_.reset();
  }
  if (idle_lock_.joinable()) {
    idle_lock_.request_stop();
    idle_lock_.join();
  }
  if (native_host_registration_.joinable()) native_host_registration_.join();
  cloud_.sync().stop();
  // No page command opens anything any more.
  reaper_.stop();
  // Nothing runs on any more that could reach the windows.
  relay_.detach();
}

}  // namespace pemberdax::shell
