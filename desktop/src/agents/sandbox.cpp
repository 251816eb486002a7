#include "pemberdax/agents/sandbox.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "pemberdax/agents/environment_rules.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::agents {
namespace {

namespace fs = std::filesystem;

// Its own process namespace with a /proc of its own, a new session (no
// way to type into the terminal the program was started from), gone with
// the program, over the same files; in a user namespace of its own with
// every capability dropped and no further namespaces (so that root, too,
// can neither unmount what hides our folders nor leave), with devices of
// its own (no disk to read around the mounts) and /sys read-only.
const std::vector<std::string> kBaseArgs{"--die-with-parent",
                                         "--new-session",
                                         "--unshare-pid",
                                         "--unshare-user",
                                         "--disable-userns",
                                         "--cap-drop",
                                         "ALL",
                                         "--bind",
                                         "/",
                                         "/",
                                         "--dev",
                                         "/dev",
                                         "--proc",
                                         "/proc",
                                         "--ro-bind",
                                         "/sys",
                                         "/sys"};

// The running session's variables: its display, buses, agents, keyring,
// sound, terminal multiplexers and editors that take commands, and any
// name that holds a socket's path. None reaches the command.
constexpr std::string_view kSessionVariables[] = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "WAYLAND_SOCKET",
    "XAUTHORITY",
    "XAUTHLOCALHOSTNAME",
    "AT_SPI_BUS_ADDRESS",
    "SSH_AUTH_SOCK",
    "SSH_AGENT_PID",
    "SSH_ASKPASS",
    "GPG_AGENT_INFO",
    "DBUS_*",
    "SESSION_MANAGER",
    "GNOME_KEYRING_*",
    "GNOME_TERMINAL_*",
    "KONSOLE_*",
    "PULSE_*",
    "PIPEWIRE_*",
    "XDG_SESSION_*",
    "XDG_SEAT*",
    "XDG_VTNR",
    "XDG_ACTIVATION_TOKEN",
    "DESKTOP_STARTUP_ID",
    "WINDOWID",
    "XMODIFIERS",
    "*_IM_MODULE",
    "TMUX",
    "TMUX_PANE",
    "STY",
    "KITTY_*",
    "ALACRITTY_*",
    "WEZTERM_*",
    "VSCODE_*",
    "NVIM",
    "NVIM_LISTEN_ADDRESS",
    "EMACS_SOCKET_NAME",
    "HYPRLAND_INSTANCE_SIGNATURE",
    "KRB5CCNAME",
    "*SOCK",
    "*_SOCKET",
};

// The session's own socket folders under /tmp, hidden whole so that one
// made during the run is not there either.
constexpr std::string_view kSessionSocketFolders[] = {"/tmp/.X11-unix",  "/tmp/.ICE-unix",  "/tmp/.XIM-unix",
                                                      "/tmp/.font-unix", "/tmp/.Test-unix", "/run/screen"};

// Where sockets a session or a service left are looked for, how deep.
struct SocketRoot {
  std::string_view path;
  int depth;
};
constexpr SocketRoot kSocketRoots[] = {{"/var/tmp", 3}, {"/run", 4}};
constexpr int kHomeDepth = 3;
// The shared scratch folder is the sandbox's own; what was in it comes
// back entry by entry (at most this many), sockets and session folders
// aside.
constexpr std::string_view kScratch = "/tmp";
constexpr std::size_t kScratchEntries = 2000;
// Entries read per root at most: a folder of millions of files costs a
// bounded time, and what lies past the bound stays as it is.
constexpr std::size_t kScanBudget = 50'000;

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

bool is_session_variable(std::string_view name) {
  std::string upper(name);
  ascii_upper_in_place(upper);
  return in_any_family(upper, kSessionVariables);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescaped_bus_path(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      path.push_back(text[i]);
    }
  }
  return path;
}

// The files a session variable's value names: an absolute path, "unix:" and
// a path (a sound server), or each "path=" of a bus address
// ("unix:path=/run/user/1000/bus;...").
void named_paths(std::string_view value, std::vector<fs::path>& out) {
  if (value.starts_with('/')) out.emplace_back(value);
  if (value.starts_with("unix:/")) out.emplace_back(value.substr(5));
  for (std::size_t start = 0; start < value.size();) {
    const std::size_t end = std::min(value.find_first_of(";,", start), value.size());
    const std::string_view pair = value.substr(start, end - start);
    start = end + 1;
    const std::size_t key = pair.find("path=");
    if (key == std::string_view::npos || (key > 0 && pair[key - 1] != ':')) continue;
    const std::string path = unescaped_bus_path(pair.substr(key + 5));
    if (fs::path(path).is_absolute()) out.emplace_back(path);
  }
}

// Without any capability the command still passes the permission bits as
// its own user and groups: what they keep it from needs no hiding.
class Reach {
 public:
  Reach() : uid_(::geteuid()) {
    groups_.push_back(::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> more(static_cast<std::size_t>(n));
      if (::getgroups(n, more.data()) == n) groups_.insert(groups_.end(), more.begin(), more.end());
    }
  }
  bool allows(const struct stat& st, mode_t user, mode_t group, mode_t other) const {
    if (st.st_uid == uid_) return (st.st_mode & user) != 0;
    if (std::find(groups_.begin(), groups_.end(), st.st_gid) != groups_.end()) return (st.st_mode & group) != 0;
    return (st.st_mode & other) != 0;
  }
  bool enters(const struct stat& st) const { return allows(st, S_IXUSR, S_IXGRP, S_IXOTH); }
  bool connects(const struct stat& st) const { return allows(st, S_IWUSR, S_IWGRP, S_IWOTH); }
  bool reads(const struct stat& st) const { return allows(st, S_IRUSR, S_IRGRP, S_IROTH); }
  // Every folder on the way to `p` can be passed.
  bool reaches(const fs::path& p) const {
    fs::path at = p.root_path();
    for (auto it = p.begin(); it != p.end(); ++it) {
      if (std::next(it) == p.end()) break;
      if (*it == p.root_path()) continue;
      at /= *it;
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0 || !enters(st)) return false;
    }
    return true;
  }

 private:
  uid_t uid_;
  std::vector<gid_t> groups_;
};

bool is_within(const fs::path& p, const fs::path& folder) {
  const auto [a, b] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return a == folder.end();
}

// What the sandbox's mounts are made of, in the order bubblewrap needs:
// the scratch folder and what comes back into it, our folders, emptied
// folders, then /dev/null over single files.
class MountPlan {
 public:
  explicit MountPlan(std::vector<fs::path> ours) : ours_(ours), hidden_(std::move(ours)) {}

  // /tmp as an empty folder into which each of its entries is put back,
  // save sockets and the session's socket folders; a folder below that
  // holds a socket is emptied (or, when the working folder is in it, the
  // socket is covered).
  void private_scratch(const std::optional<std::string>& cwd) {
    DIR* d = ::opendir(std::string(kScratch).c_str());
    if (d == nullptr) return;
    scratch_ = true;
    std::size_t left = kScratchEntries;
    std::vector<fs::path> folders;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (left == 0) break;
      const fs::path p = fs::path(kScratch) / name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || is_session_folder(p)) continue;
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(p, ec);
        if (!ec) links_.emplace_back(target, p);
      } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        kept_.push_back(p);
        if (S_ISDIR(st.st_mode) && reach_.enters(st)) folders.push_back(p);
      } else {
        continue;
      }
      --left;
    }
    ::closedir(d);
    const std::optional<fs::path> work =
        cwd && fs::path(*cwd).is_absolute() ? std::optional(fs::path(*cwd).lexically_normal()) : std::nullopt;
    std::size_t budget = kScanBudget;
    for (const auto& f : folders)
      scan(f, kHomeDepth, budget, [&](const fs::path& socket) {
        const fs::path parent = socket.parent_path();
        if (work && is_within(*work, parent))
          cover(socket);
        else
          empty_folder(parent);
      });
  }

  bool hides(const fs::path& p) const {
    return std::any_of(hidden_.begin(), hidden_.end(), [&](const fs::path& h) { return is_within(p, h); });
  }
  void empty_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || hides(folder)) return;
    hidden_.push_back(folder);
    emptied_.push_back(folder);
  }
  // A socket, or a file that opens the session (an X authority), as
  // /dev/null; one the command could not reach anyway is left.
  void cover(const fs::path& file) {
    struct stat st {};
    if (!file.is_absolute() || ::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return;
    if (hides(file) || !reach_.reaches(file)) return;
    if (S_ISSOCK(st.st_mode) ? !reach_.connects(st) : !reach_.reads(st)) return;
    if (std::find(covered_.begin(), covered_.end(), file) == covered_.end()) covered_.push_back(file);
  }
  // Every socket under `root`, `depth` folders down at most.
  void cover_sockets(const fs::path& root, int depth) {
    std::size_t budget = kScanBudget;
    scan(root, depth, budget, [this](const fs::path& socket) { cover(socket); });
  }
  void append(std::vector<std::string>& args) const {
    if (scratch_) args.insert(args.end(), {"--tmpfs", std::string(kScratch)});
    // Gone since it was seen: nothing is put back.
    for (const auto& f : kept_) args.insert(args.end(), {"--bind-try", f.string(), f.string()});
    for (const auto& [target, link] : links_) args.insert(args.end(), {"--symlink", target.string(), link.string()});
    for (const auto& f : ours_) args.insert(args.end(), {"--tmpfs", f.string()});
    for (const auto& f : emptied_) args.insert(args.end(), {"--tmpfs", f.string()});
    for (const auto& f : covered_) args.insert(args.end(), {"--ro-bind", "/dev/null", f.string()});
  }

 private:
  static bool is_session_folder(const fs::path& p) {
    return std::any_of(std::begin(kSessionSocketFolders), std::end(kSessionSocketFolders),
                       [&](std::string_view f) { return p == fs::path(f); });
  }

  template <class OnSocket>
  void scan(const fs::path& folder, int depth, std::size_t& budget, const OnSocket& on_socket) {
    if (depth < 0 || hides(folder)) return;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    std::vector<fs::path> below;
    while (const dirent* e = ::readdir(d)) {
      if (budget == 0) break;
      --budget;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const fs::path p = folder / name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISSOCK(st.st_mode))
        on_socket(p);
      else if (S_ISDIR(st.st_mode) && reach_.enters(st))
        below.push_back(p);
    }
    ::closedir(d);
    for (const auto& p : below) scan(p, depth - 1, budget, on_socket);
  }

  Reach reach_;
  bool scratch_ = false;
  std::vector<fs::path> kept_;
  std::vector<std::pair<fs::path, fs::path>> links_;
  std::vector<fs::path> ours_;
  std::vector<fs::path> hidden_;
  std::vector<fs::path> emptied_;
  std::vector<fs::path> covered_;
};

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

namespace {

// What the session's variables point at, taken before they are unset.
struct SessionPlaces {
  std::optional<fs::path> runtime;
  std::optional<fs::path> home;
  std::vector<fs::path> named;
};

SessionPlaces session_places(const EnvironmentList& environment) {
  SessionPlaces places;
  const auto runtime = variable(environment, "XDG_RUNTIME_DIR");
  if (runtime && fs::path(*runtime).is_absolute()) places.runtime = fs::path(*runtime).lexically_normal();
  for (const auto& [name, value] : environment)
    if (is_session_variable(name)) named_paths(value, places.named);
  const auto home = variable(environment, "HOME");
  if (home && fs::path(*home).is_absolute() && fs::path(*home).lexically_normal() != "/")
    places.home = fs::path(*home).lexically_normal();
  return places;
}

// Bubblewrap's arguments for `program`, with the mounts as the folders are
// now. Nothing of the running session: /tmp the sandbox's own with the
// person's files put back, the runtime folder empty, the session's socket
// folders gone, every socket it or a service left under the shared folders
// and the home folder turned into /dev/null, and so the files its
// variables name and the X authority files.
std::vector<std::string> sandbox_args(const SessionPlaces& places, const fs::path& data_dir, const SandboxPlan& plan,
                                      const std::optional<std::string>& cwd, const std::string& program,
                                      const std::vector<std::string>& program_args) {
  std::vector<std::string> args = kBaseArgs;
  MountPlan mounts(hidden_folders(data_dir, plan));
  mounts.private_scratch(cwd);
  mounts.empty_folder("/run/user");
  if (places.runtime) mounts.empty_folder(*places.runtime);
  for (const std::string_view folder : kSessionSocketFolders) mounts.empty_folder(folder);
  std::vector<fs::path> named = places.named;
  if (places.home) {
    const fs::path& h = *places.home;
    for (const char* file : {".Xauthority", ".ICEauthority"}) named.push_back(h / file);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h, ec))
      if (e.path().filename().string().starts_with(".serverauth.")) named.push_back(e.path());
    mounts.cover_sockets(h, kHomeDepth);
  }
  for (const auto& p : named) mounts.cover(p.lexically_normal());
  for (const auto& root : kSocketRoots) mounts.cover_sockets(root.path, root.depth);
  if (cwd && fs::path(*cwd).is_absolute()) mounts.cover_sockets(*cwd, kHomeDepth);
  mounts.append(args);

  if (cwd) args.insert(args.end(), {"--chdir", *cwd});
  args.emplace_back("--");
  args.push_back(program);
  args.insert(args.end(), program_args.begin(), program_args.end());
  return args;
}

// Out of bubblewrap's own environment too: its first process is in the
// sandbox, and its /proc/1/environ is readable there. Moved into a list of
// its final size, the places they left zeroed: a short value keeps its
// characters in the object it was moved from.
void unset_session_variables(EnvironmentList& environment) {
  EnvironmentList kept;
  kept.reserve(environment.size());
  for (auto& entry : environment) {
    if (!is_session_variable(entry.first)) kept.push_back(std::move(entry));
    zeroize_string(entry.first);
    zeroize_string(entry.second);
  }
  environment.swap(kept);
}

// How often a start is tried when bubblewrap fails before the command runs.
constexpr int kSandboxStarts = 3;

}  // namespace

Result<void> sandbox_launch(ChildLaunch& launch, const fs::path& data_dir, const SandboxPlan& plan) {
  PDX_TRY_VOID(probe(plan));
  launch.args =
      sandbox_args(session_places(launch.environment), data_dir, plan, launch.cwd, launch.program, launch.args);
  launch.program = plan.bwrap.string();
  unset_session_variables(launch.environment);
  return {};
}

Result<ChildOutcome> run_sandboxed(ChildLaunch& launch, const fs::path& data_dir, const SandboxPlan& plan,
                                   const ExecutionLimits& limits) {
  PDX_TRY_VOID(probe(plan));
  const SessionPlaces places = session_places(launch.environment);
  unset_session_variables(launch.environment);
  const std::string program = std::move(launch.program);
  const std::vector<std::string> program_args = std::move(launch.args);
  launch.program = plan.bwrap.string();
  launch.status_pipe = true;
  for (int start = 1;; ++start) {
    launch.args = {"--json-status-fd", "3"};
    const auto args = sandbox_args(places, data_dir, plan, launch.cwd, program, program_args);
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    auto outcome = PDX_TRY(run_child(launch, limits));
    // Bubblewrap reports the command's exit once it ran; without that
    // report it failed before the command started: a folder it was to
    // mount went away after the mounts were planned (a /tmp entry of
    // another program's, say). Nothing ran, so the start is tried again
    // with the folders as they are then.
    const bool ran = outcome.status.find("\"exit-code\"") != std::string::npos;
    if (ran || outcome.kind != WaitKind::exited || start == kSandboxStarts) {
      read_sandbox_exit(outcome);
      return outcome;
    }
    zeroize_string(outcome.out.bytes);
    zeroize_string(outcome.err.bytes);
  }
}

void read_sandbox_exit(ChildOutcome& outcome) noexcept {
  if (outcome.kind != WaitKind::exited || outcome.exit_code <= 128 || outcome.exit_code > 128 + SIGRTMAX) return;
  outcome.kind = WaitKind::signaled;
  outcome.signal = outcome.exit_code - 128;
  outcome.exit_code = 0;
}

}  // namespace pemberdax::agents
