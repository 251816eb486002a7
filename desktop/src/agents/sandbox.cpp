#include "pemberdax/agents/sandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace pemberdax::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBusVariable = "DBUS_SESSION_BUS_ADDRESS";

// Its own process namespace with a /proc of its own, a new session (no
// way to type into the terminal the program was started from), gone with
// the program, over the same root with its devices.
const std::vector<std::string> kBaseArgs{
    "--die-with-parent", "--new-session", "--unshare-pid", "--dev-bind", "/", "/", "--proc", "/proc"};

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Whether this bubblewrap has made a sandbox here once: a machine without
// user namespaces fails every time, one that has them keeps them.
Result<void> probe(const SandboxPlan& plan) {
  static std::mutex mutex;
  static std::set<std::string> working;
  const std::string key = plan.bwrap.string();
  {
    std::lock_guard lock(mutex);
    if (working.contains(key)) return {};
  }
  if (!plan.bwrap.is_absolute() || !is_executable_file(plan.bwrap))
    return fail(std::string(kSandboxUnavailable), ErrorKind::unavailable);
  ChildLaunch trial{key, kBaseArgs, std::nullopt, {}};
  trial.args.insert(trial.args.end(), {"--", "/bin/true"});
  ExecutionLimits limits;
  limits.timeout = std::chrono::seconds(30);
  const auto outcome = run_child(trial, limits);
  if (!outcome || outcome->kind != WaitKind::exited || outcome->exit_code != 0)
    return fail(std::string(kSandboxUnavailable), ErrorKind::unavailable);
  std::lock_guard lock(mutex);
  working.insert(key);
  return {};
}

std::optional<std::string_view> variable(const EnvironmentList& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The socket files a session bus address names ("unix:path=/run/user/1000/bus;..."),
// and the usual one under the runtime folder.
std::vector<fs::path> bus_sockets(const EnvironmentList& env) {
  std::vector<fs::path> out;
  if (auto runtime = variable(env, "XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
    out.push_back(fs::path(*runtime) / "bus");
  const std::string_view address = variable(env, kBusVariable).value_or("");
  for (std::size_t start = 0; start < address.size();) {
    const std::size_t end = std::min(address.find(';', start), address.size());
    std::string_view one = address.substr(start, end - start);
    start = end + 1;
    if (!one.starts_with("unix:")) continue;
    one.remove_prefix(5);
    for (std::size_t at = 0; at < one.size();) {
      const std::size_t stop = std::min(one.find(',', at), one.size());
      const std::string_view pair = one.substr(at, stop - at);
      at = stop + 1;
      if (!pair.starts_with("path=")) continue;
      std::string path;
      for (std::size_t i = 5; i < pair.size(); ++i) {
        if (pair[i] == '%' && i + 2 < pair.size() && hex_value(pair[i + 1]) >= 0 && hex_value(pair[i + 2]) >= 0) {
          path.push_back(static_cast<char>(hex_value(pair[i + 1]) * 16 + hex_value(pair[i + 2])));
          i += 2;
        } else {
          path.push_back(pair[i]);
        }
      }
      if (fs::path(path).is_absolute()) out.emplace_back(path);
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> hidden_folders(const fs::path& data_dir, const SandboxPlan& plan) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    if (p.empty()) return;
    const fs::path real = fs::canonical(p, ec);
    // One that does not exist holds nothing of ours yet.
    if (ec || !fs::is_directory(real, ec) || real == real.root_path()) return;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  };
  add(data_dir);
  for (const auto& p : plan.hidden_folders) add(p);
  return out;
}

Result<void> sandbox_launch(ChildLaunch& launch, const fs::path& data_dir, const SandboxPlan& plan) {
  PDX_TRY_VOID(probe(plan));
  std::vector<std::string> args = kBaseArgs;
  for (const auto& folder : hidden_folders(data_dir, plan)) args.insert(args.end(), {"--tmpfs", folder.string()});
  for (const auto& socket : bus_sockets(launch.environment)) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      args.insert(args.end(), {"--ro-bind", "/dev/null", socket.string()});
  }
  if (launch.cwd) args.insert(args.end(), {"--chdir", *launch.cwd});
  args.insert(args.end(), {"--unsetenv", std::string(kBusVariable)});
  args.emplace_back("--");
  args.push_back(launch.program);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  launch.args = std::move(args);
  launch.program = plan.bwrap.string();
  return {};
}

void read_sandbox_exit(ChildOutcome& outcome) noexcept {
  if (outcome.kind != WaitKind::exited || outcome.exit_code <= 128 || outcome.exit_code > 128 + SIGRTMAX) return;
  outcome.kind = WaitKind::signaled;
  outcome.signal = outcome.exit_code - 128;
  outcome.exit_code = 0;
}

}  // namespace pemberdax::agents
